// The Standard MIDI File beside the capture: format 0, one track, 250 ticks
// per quarter note at 500,000 microseconds per quarter note (a tick is 2 ms,
// 128 PlayClock ticks). The export walks the event log forward through
// MidiFileCursor up to the play position and writes the same notes as the
// MIDI outputs send, each with its delta time.
//
// With tempo or tracks the file is written in full when it closes: the
// export records its messages with their exact times (render/midi/timed_events.h)
// and the close lays them out (render/midi/midi_tracks.h) through the same checked
// buffer, one track chunk after the other.
#include "render/midi/midi_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file_names.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/program_choice.h"
#include "platform/files.h"
#include "render/cursor.h"
#include "render/midi/midi_tracks.h"
#include "render/midi/note_dynamics.h"
#include "render/midi/note_record.h"
#include "render/midi/note_state.h"
#include "render/midi/smf_events.h"
#include "render/song_length.h"
#include "render/midi/sound_font.h"
#include "render/midi/tempo_map.h"
#include "render/midi/timed_events.h"
#include "common/console_output.h"

namespace {

constexpr uint32_t BufferLimit = 2048;  // written out once it holds this much
constexpr uint32_t BufferRoom = 512;    // beyond the limit: one key-on of eight voices with their extras
constexpr uint32_t FirstTrackStart = 14; // after the header chunk
constexpr uint32_t TrackCountOffset = 10;
constexpr uint32_t DivisionOffset = 12;
constexpr uint32_t TrackChunkHeaderSize = 8;

constexpr uint8_t Header[22] = {
    'M', 'T', 'h', 'd', 0x00, 0x00, 0x00, 0x06, // header chunk, length 6
    0x00, 0x00,                                 // format 0
    0x00, 0x01,                                 // one track
    0x00, 0xFA,                                 // 250 ticks per quarter note
    'M', 'T', 'r', 'k', 0x00, 0x00, 0x00, 0x00, // track chunk, length filled in at closing
};
constexpr uint8_t TempoEvent[7] = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
constexpr uint8_t EndOfTrack[4] = {0x00, 0xFF, 0x2F, 0x00};

OutputFile MidiFile;
uint8_t Buffer[BufferLimit + BufferRoom];
uint32_t BufferFill = 0;
uint32_t TrackLength = 0; // track bytes written to the file so far
uint32_t LastTick = 0;    // tick of the last event written
PitchChanges FilePitchChanges{}; // pitch changes of sounding voices not yet written (bend)
PresetMemory FilePresets{};      // the capture's presets selected on each channel (sf2)
uint8_t FileDynamicsPending = 0;  // sounding voices whose loudness or echo changed since followed (auto)
// The stamp the pending changes were logged after: a stamp the export stops
// at sets the cursor's time before it is passed, and the changes before it
// are followed from here when it is.
uint32_t FileDynamicsFrom = 0;
// The last place in the written track, between two events, that leaves room
// for the end of track before TrackLength: where a file whose next block
// failed can still be ended without growing.
uint32_t RoomyBoundary = 0;
bool Created = false; // OpenMidiFile made the file in this run
bool CreationFailed = false; // OpenMidiFile could not make it
// The file is written in full at its close (tempo, tracks).
bool WholeAtClose = false;
TimedFileLayout Layout{};
uint8_t LoopMarksWritten = 0; // of the loop's marks in the single-track file (below)
bool LoopMarksComplete = false; // both are in it
uint16_t ChannelsWithNotes = 0;
uint32_t TrackStart = FirstTrackStart; // the open track chunk's offset in the file
uint16_t TracksBegun = 1;

// Closes the file unfinished: its temporary goes, the final name stays as it was.
void ReleaseFile() { DiscardOutput(MidiFile); }

void ForgetDrumHits();

// An empty track: nothing buffered or written, the last event at tick 0 and
// no key, status or program sent on any voice.
void ClearTrack() {
    BufferFill = 0;
    TrackLength = 0;
    LastTick = 0;
    RoomyBoundary = 0;
    ClearNoteState(MidiFileNotes);
    ForgetPresets(FilePresets); // sf2
    FilePitchChanges = {};
    ForgetDrumHits();
    FileDynamicsPending = 0;
    FileDynamicsFrom = 0;
    LoopMarksWritten = 0;
    LoopMarksComplete = false;
    ChannelsWithNotes = 0;
    TrackStart = FirstTrackStart;
    TracksBegun = 1;
    ClearTimedMessages();
}

void PutBigEndian32(uint8_t* out, uint32_t value);

// Where the track bytes of the buffer, placed at TrackLength, may be ended
// when only the first `reached` track bytes are in the file.
struct TrackEnding {
    uint32_t last;     // after the last complete event that reached the file
    uint32_t roomy;    // the last such place with room for the end of track
    bool complete;     // the end of track itself reached the file: nothing to add
};

TrackEnding EndingWithin(uint32_t reached) {
    TrackEnding ending{TrackLength, TrackLength + sizeof EndOfTrack <= reached ? TrackLength : RoomyBoundary, false};
    uint32_t at = 0;
    while (at < BufferFill) {
        const uint32_t length = SmfEventLength(Buffer + at, BufferFill - at);
        if (length == 0) break;
        const uint32_t end = TrackLength + at + length;
        if (end > reached) break;
        if (SmfIsEndOfTrack(Buffer + at, length)) {
            ending = {end, end, true};
            break;
        }
        ending.last = end;
        if (end + sizeof EndOfTrack <= reached) ending.roomy = end;
        at += length;
    }
    return ending;
}

void ReportFailure() {
    char message[FailureMessageSize];
    if (TakeOutputFailure(MidiFile, message, sizeof message)) PrintLine(message);
}

// After a failed write: the file is ended after the last complete event that
// reached it, or, when the end of track does not fit there, after the last
// one that leaves room for it; the track length is patched to match, and the
// file closed. Export stops; play goes on. `written`: every track byte, the
// end of track too, reached the file, and only the length patch failed.
void EndFailedFile(bool written) {
    const uint32_t dataStart = TrackStart + TrackChunkHeaderSize;
    const uint32_t reached = MidiFile.end > dataStart ? MidiFile.end - dataStart : 0;
    const TrackEnding ending = written ? TrackEnding{TrackLength, TrackLength, true} : EndingWithin(reached);
    uint32_t length = ending.last;
    if (!ending.complete) {
        length = ending.last + sizeof EndOfTrack;
        if (!PatchOutput(MidiFile, dataStart + ending.last, EndOfTrack, sizeof EndOfTrack)) {
            length = ending.roomy + sizeof EndOfTrack;
            if (!PatchOutput(MidiFile, dataStart + ending.roomy, EndOfTrack, sizeof EndOfTrack)) {
                DiscardOutput(MidiFile); // no end of track fits: nothing readable is left
                BufferFill = 0;
                ClearFlags(GlobalFlags, GF::MidiFile);
                ReportFailure();
                return;
            }
        }
    }
    TruncateOutput(MidiFile, dataStart + length);
    uint8_t field[4];
    PutBigEndian32(field, length);
    PatchOutput(MidiFile, TrackStart + 4, field, sizeof field);
    CloseOutput(MidiFile);
    BufferFill = 0;
    ClearFlags(GlobalFlags, GF::MidiFile);
    ReportFailure();
}

void FlushBuffer() {
    if (BufferFill == 0) return;
    if (!OutputIsOpen(MidiFile)) { // the output has stopped
        BufferFill = 0;
        return;
    }
    if (!WriteOutput(MidiFile, Buffer, BufferFill)) {
        EndFailedFile(false);
        return;
    }
    RoomyBoundary = EndingWithin(TrackLength + BufferFill).roomy;
    TrackLength += BufferFill;
    BufferFill = 0;
}

void FlushIfFull() {
    if (BufferFill >= BufferLimit) FlushBuffer();
}

void AppendBytes(const uint8_t* bytes, uint32_t count) {
    if (BufferFill + count > BufferLimit) FlushBuffer();
    std::memcpy(Buffer + BufferFill, bytes, count);
    BufferFill += count;
}

// A message's bytes; written in full at the close, they are recorded.
void PutByte(uint8_t byte) {
    if (WholeAtClose) AddTimedByte(byte);
    else Buffer[BufferFill++] = byte;
}

// The delta from the last event to the cursor's time, as a variable-length
// quantity: big-endian 7-bit groups, bit 7 set on all but the last byte.
// Written in full at the close, the message is recorded at that time.
void PutDeltaAt(uint32_t time) {
    if (WholeAtClose) {
        BeginTimedMessage(time);
        return;
    }
    const uint32_t tick = time / ClockUnitsPerTick;
    const uint32_t delta = tick > LastTick ? tick - LastTick : 0;
    if (tick > LastTick) LastTick = tick;
    uint8_t bytes[5];
    const uint32_t count = PutVariableLength(bytes, delta);
    for (uint32_t i = 0; i < count; ++i) PutByte(bytes[i]);
}

void PutDelta() { PutDeltaAt(MidiFileCursor.time); }

void PutNoteOff(uint8_t voice) {
    PutDelta();
    PutByte(static_cast<uint8_t>(MidiFileNotes.lastStatus[voice] - 0x10));
    PutByte(MidiFileNotes.lastKey[voice]);
    PutByte(NoteOffVelocity);
}

// The notes still sounding end at the cursor's time.
void PutSoundingNoteOffs() {
    const uint8_t sounding = MidiFileCursor.sounding;
    MidiFileCursor.sounding = 0;
    for (uint8_t v = 0; v < 8; ++v)
        if (sounding & (1u << v)) PutNoteOff(v);
}

// One channel message with its delta; a program change has one data byte.
void PutMessage(void*, uint8_t status, uint8_t data1, uint8_t data2) {
    PutDelta();
    PutByte(status);
    PutByte(data1);
    if ((status & 0xF0) != 0xC0) PutByte(data2);
}
constexpr MidiSink FileSink{PutMessage, nullptr};

// Drum hits (auto): another voice keying a drum key within DrumHitMergeTicks
// of the last hit on that key is the same hit, doubled by the driver; it
// makes no note of its own, and the hit takes the louder velocity.
constexpr uint32_t DrumHitMergeTicks = 128; // 2 ms
constexpr uint8_t DrumNoteOn = 0x99;
struct DrumHit {
    bool set;
    uint8_t voice;
    uint8_t velocity;
    uint32_t time;
    uint32_t where; // the velocity byte's offset in the track, or the recorded message (WholeAtClose)
};
DrumHit LastDrumHits[128];

void ForgetDrumHits() {
    for (DrumHit& hit : LastDrumHits) hit = DrumHit{};
}

void RaiseDrumHitVelocity(DrumHit& hit, uint8_t velocity) {
    hit.velocity = velocity;
    if (WholeAtClose) {
        SetTimedMessageByte(hit.where, 2, velocity);
    } else if (hit.where >= TrackLength) {
        Buffer[hit.where - TrackLength] = velocity; // not written out yet
    } else if (OutputIsOpen(MidiFile)) {
        PatchOutput(MidiFile, TrackStart + TrackChunkHeaderSize + hit.where, &velocity, 1);
    }
}

// True when the note is a hit already written: it is merged into it.
bool MergeDrumHit(const NoteRecord& note) {
    if (!HasFlags(GlobalFlags, GF::AutoInstruments) || !note.drum) return false;
    DrumHit& hit = LastDrumHits[note.key & 0x7F];
    const uint32_t time = MidiFileCursor.time;
    if (!hit.set || hit.voice == note.voice || time - hit.time > DrumHitMergeTicks) return false;
    if (note.velocity > hit.velocity) RaiseDrumHitVelocity(hit, note.velocity);
    return true;
}

// Where the drum note-on just put lies, for a merge with a hit to come.
void NoteDrumHit(const NoteRecord& note) {
    if (!note.drum) return;
    DrumHit& hit = LastDrumHits[note.key & 0x7F];
    hit = DrumHit{true, note.voice, note.velocity, MidiFileCursor.time, 0};
    if (WholeAtClose) {
        const uint32_t count = TimedMessageCount();
        const bool recorded = count != 0 && TimedMessageAt(count - 1).bytes[0] == DrumNoteOn;
        hit.set = recorded; // a message beyond the capacity was not recorded
        hit.where = recorded ? count - 1 : 0;
    } else {
        hit.where = TrackLength + BufferFill - 1;
    }
}

// One channel message at the PlayClock time its context points to.
void PutMessageAt(void* time, uint8_t status, uint8_t data1, uint8_t data2) {
    PutDeltaAt(*static_cast<const uint32_t*>(time));
    PutByte(status);
    PutByte(data1);
    if ((status & 0xF0) != 0xC0) PutByte(data2);
}

// Loudness and echo changes of the sounding voices (auto): a logged write of
// register reg, past the note's settling, marks the voices it concerns.
void NoteFileDynamics(uint8_t reg) {
    const ReplayCursor& cursor = MidiFileCursor;
    if (reg == DspRegister::EchoEnable || reg == DspRegister::EchoVolumeLeft || reg == DspRegister::EchoVolumeRight || reg == DspRegister::EchoFeedback) {
        FileDynamicsPending = static_cast<uint8_t>(FileDynamicsPending | cursor.sounding);
        return;
    }
    const uint8_t low = reg & 0x0F;
    const auto voice = static_cast<uint8_t>(reg >> 4);
    const bool loudness = low == DspRegister::VoiceVolumeLeft || low == DspRegister::VoiceVolumeRight ||
                          low == DspRegister::VoiceAdsr1 || low == DspRegister::VoiceGain;
    if (voice >= 8 || !loudness) return;
    if ((cursor.sounding & (1u << voice)) == 0 || cursor.time < cursor.settleEnd[voice]) return;
    FileDynamicsPending = static_cast<uint8_t>(FileDynamicsPending | 1u << voice);
}

// Before the entries stamped next: the changes logged so far, written at
// their time, or once the gap after the channel's last expression has
// passed, when that comes before next; the rest wait for a later stamp.
void FollowFileDynamics(uint32_t next) {
    ReplayCursor& cursor = MidiFileCursor;
    const auto pending = static_cast<uint8_t>(FileDynamicsPending & cursor.sounding);
    FileDynamicsPending = 0;
    for (uint8_t v = 0; v < 8; ++v) {
        const auto bit = static_cast<uint8_t>(1u << v);
        if ((pending & bit) == 0) continue;
        // A GAIN mode steps the level by itself: followed every gap up to next.
        bool keep = false;
        for (uint32_t time = FileDynamicsFrom; time < next;) {
            const bool held = FollowVoiceDynamics(cursor, MidiFileNotes, v, time, MidiSink{PutMessageAt, &time});
            FlushIfFull(); // a long gap between stamps may hold many steps
            keep = held || (cursor.gainModeRunning & bit) != 0;
            if (!keep) break;
            const uint8_t channel = MidiFileNotes.lastStatus[v] & 0x0F;
            time = held ? MidiFileNotes.expressionTime[channel] + ExpressionGapTicks : time + ExpressionGapTicks;
        }
        if (keep) FileDynamicsPending = static_cast<uint8_t>(FileDynamicsPending | bit);
    }
    FlushIfFull();
}

// The song's loop, where it is known (render/song_length.h), marked as the
// export reaches it: a marker "loopStart" and controller 111 (on the lowest
// channel that has had notes) at its start, a marker "loopEnd" at its end. A
// loop found only after the export has passed its start is not marked: the
// events before are written. Written in full at its close, the file has them
// from its layout (render/midi/midi_tracks.h), which knows the loop by then.
void PutMarker(uint32_t time, const char* text) {
    const auto length = static_cast<uint8_t>(std::strlen(text));
    PutDeltaAt(time);
    PutByte(0xFF);
    PutByte(0x06);
    PutByte(length);
    for (uint8_t i = 0; i < length; ++i) PutByte(static_cast<uint8_t>(text[i]));
}

void PutLoopMarksUpTo(uint32_t time) {
    uint32_t start = 0, end = 0;
    if (WholeAtClose || LoopMarksWritten >= 2 || !SongLoopKnown(start, end)) return;
    if (LoopMarksWritten == 0) {
        if (start > time) return;
        if (start < MidiFileCursor.time) {
            LoopMarksWritten = 2; // passed already
            return;
        }
        uint8_t channel = 0;
        while (channel < 15 && (ChannelsWithNotes >> channel & 1u) == 0) ++channel;
        if (ChannelsWithNotes == 0) channel = 0;
        PutMarker(start, "loopStart");
        PutDeltaAt(start);
        PutByte(static_cast<uint8_t>(0xB0 + channel));
        PutByte(111);
        PutByte(0);
        LoopMarksWritten = 1;
    }
    if (end > time) return;
    PutMarker(end, "loopEnd");
    LoopMarksWritten = 2;
    LoopMarksComplete = true;
}

void PutNoteOn(uint8_t voice) {
    const NoteRecord note = BuildNoteRecord(MidiFileCursor, voice);
    if (MergeDrumHit(note)) {
        MidiFileCursor.sounding = static_cast<uint8_t>(MidiFileCursor.sounding & ~(1u << voice));
        return;
    }
    // sf2: the capture's own preset of the note's instrument instead of the GM program.
    const bool soundFont = HasFlags(GlobalFlags, GF::SoundFontFile);
    SendNoteRecord(note, MidiFileNotes, soundFont ? &FilePresets : nullptr, FileSink);
    NoteDrumHit(note);
    const auto channel = static_cast<uint8_t>(note.status() & 0x0F);
    ChannelsWithNotes = static_cast<uint16_t>(ChannelsWithNotes | 1u << channel);
    if (!WholeAtClose) return;
    // What plays on the channel, for its track's name.
    const uint32_t program = soundFont ? note.instrument : MidiFileNotes.lastProgram[channel];
    NoteChannelInstrument(channel, program, MidiFileCursor.registerImage[VoiceRegister(voice, DspRegister::VoiceSource)]);
}

void ExportKeyOn(uint8_t mask) {
    ReplayCursor& cursor = MidiFileCursor;
    cursor.keyOnState() = static_cast<uint8_t>(cursor.keyOnState() | mask);
    const auto voices = static_cast<uint8_t>(mask & MuteMask.load(std::memory_order_relaxed));
    cursor.sounding = static_cast<uint8_t>(cursor.sounding | voices);
    ComputeKeyOnNotes(cursor, voices, cursor.position, cursor.time);
    FileDynamicsPending = static_cast<uint8_t>(FileDynamicsPending & ~voices); // a new note
    for (uint8_t v = 0; v < 8; ++v)
        if (voices & (1u << v)) PutNoteOn(v);
    FlushIfFull();
}

void ExportKeyOff(uint8_t mask) {
    ReplayCursor& cursor = MidiFileCursor;
    const auto voices = static_cast<uint8_t>(mask & cursor.sounding);
    cursor.keyOnState() = static_cast<uint8_t>(cursor.keyOnState() & ~mask);
    cursor.sounding = static_cast<uint8_t>(cursor.sounding & ~voices);
    for (uint8_t v = 0; v < 8; ++v)
        if (voices & (1u << v)) PutNoteOff(v);
    FlushIfFull();
}

// The song's length (render/song_length.h): the fade's expression steps on
// every channel, then at the song's end note-offs, all notes off and the end
// of track.
constexpr uint8_t MidiChannels = 16;
constexpr uint8_t AllNotesOff = 123;

void PutControllerOnEveryChannel(uint32_t time, uint8_t controller, uint8_t value) {
    for (uint8_t channel = 0; channel < MidiChannels; ++channel) {
        PutDeltaAt(time); // 0 after the first
        PutByte(static_cast<uint8_t>(0xB0 + channel));
        PutByte(controller);
        PutByte(value);
    }
    FlushIfFull();
}

// With auto the fade scales each channel's own expression.
void PutFadeStep(const FadeStep& step) {
    if (!HasFlags(GlobalFlags, GF::AutoInstruments)) {
        PutControllerOnEveryChannel(step.time, FadeController, step.value);
        return;
    }
    NoteState& notes = MidiFileNotes;
    notes.fadeLevel = step.value;
    for (uint8_t channel = 0; channel < MidiChannels; ++channel) {
        const uint8_t own = notes.noteExpression[channel] == 0xFF ? 127 : notes.noteExpression[channel];
        const uint8_t value = ExpressionWithFade(own, step.value);
        notes.lastExpression[channel] = value;
        PutDeltaAt(step.time);
        PutByte(static_cast<uint8_t>(0xB0 + channel));
        PutByte(FadeController);
        PutByte(value);
    }
    FlushIfFull();
}

void PutFadeStepsBefore(uint32_t time) {
    FadeStep step{};
    while (TakeFadeStep(time, step)) PutFadeStep(step);
}

void FinishSong() {
    const uint32_t end = SongEndTime();
    PutLoopMarksUpTo(end);
    PutFadeStepsBefore(end + 1);
    MidiFileCursor.time = end;
    PutSoundingNoteOffs();
    PutControllerOnEveryChannel(end, AllNotesOff, 0);
    MarkSongWritten();
    CloseMidiFile();
}

// Before the entries stamped `time` (or, at the log's end, before the time
// up to which nothing more can be logged): the fade steps due, and the song's
// end once the export has reached it. True when the file is complete.
bool SongEndBefore(uint32_t time, uint32_t playPosition) {
    if (CurrentSongEndRule() != SongEndRule::Length) return false;
    PutFadeStepsBefore(time < playPosition ? time : playPosition);
    if (time < SongEndTime() || playPosition < SongEndTime()) return false;
    FinishSong();
    return true;
}

void PutBigEndian32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// Bends of the sounding voices whose pitch changed (bend): written once the
// driver has written both pitch bytes, that is before the next key-on or
// key-off and at a time stamp that leaves a gap after the latest change.
void FollowFilePitch() {
    if (FilePitchChanges.pending == 0) return;
    FollowPitchChanges(FilePitchChanges, MidiFileCursor, MidiFileNotes, FileSink);
    FlushIfFull();
}

// ----- Opening the file.

// Written as it goes, or in full at its close (tempo, tracks).
void ChooseFileLayout() {
    Layout = TimedFileLayout{HasFlags(GlobalFlags, GF::SongTempo), HasFlags(GlobalFlags, GF::ChannelTracks)};
    WholeAtClose = Layout.tempo || Layout.tracks;
}

// The header chunk and the first track chunk's header, with the format and
// division of a file written in full at its close.
bool WriteFileHeader() {
    uint8_t header[sizeof Header];
    std::memcpy(header, Header, sizeof header);
    if (WholeAtClose) {
        header[TrackCountOffset - 1] = static_cast<uint8_t>(TimedFileFormat(Layout));
        header[DivisionOffset] = static_cast<uint8_t>(TimedFileDivision(Layout) >> 8);
        header[DivisionOffset + 1] = static_cast<uint8_t>(TimedFileDivision(Layout));
    }
    return WriteOutput(MidiFile, header, sizeof header);
}

// Nothing readable can be made without the header.
void ReportHeaderFailure(const char* name) {
    DiscardOutput(MidiFile);
    char line[FileNameSize + 32];
    std::snprintf(line, sizeof line, "Error creating %s", name);
    PrintLine(line);
    ReportFailure();
    CreationFailed = true;
}

// The file could not be created, or its name beside the capture does not fit.
void ReportCreateFailure(bool named, const char* path) {
    ReleaseFile();
    char line[FailureMessageSize];
    if (!named) {
        std::snprintf(MidiFile.name, sizeof MidiFile.name, "%s", path);
        MidiFile.createError = ENAMETOOLONG;
    }
    FormatCreateFailure(MidiFile, line, sizeof line);
    PrintLine(line);
    CreationFailed = true;
}

// The tempo and the tag's texts that open a file written as it goes.
void PutOpeningEvents() {
    AppendBytes(TempoEvent, sizeof TempoEvent);
    uint8_t tagEvents[TagEventsCapacity];
    AppendBytes(tagEvents, BuildTagEvents(tagEvents, sizeof tagEvents));
}

// ----- The export's steps.

// How far the export may go: the play position, not past the first note of
// an instrument whose program is still to be chosen (auto), within the
// export's limit (render/song_length.h).
uint32_t ExportPosition(uint32_t chosenBefore) {
    const uint32_t played = PlayPosition.load(std::memory_order_acquire);
    return ExportLimit(played < chosenBefore ? played : chosenBefore);
}

enum class StampOutcome : uint8_t {
    Passed,    // the export goes on past the stamp
    Reached,   // the stamp is at or past the play position: the step ends before it
    SongEnded, // the song's end came before it, and the file is complete
};

// Before the entries stamped `stamp`: the song's end or fade, the bends and
// loudness changes gathered, the loop's marks, each due by then.
StampOutcome ExportStamp(uint32_t stamp, uint32_t playPosition) {
    ReplayCursor& cursor = MidiFileCursor;
    if (SongEndBefore(stamp, playPosition)) return StampOutcome::SongEnded;
    if (stamp - FilePitchChanges.latestTime >= PitchGatherTicks) FollowFilePitch();
    if (FileDynamicsPending != 0 && stamp < playPosition) FollowFileDynamics(stamp);
    if (stamp < playPosition) PutLoopMarksUpTo(stamp);
    cursor.time = stamp;
    if (stamp >= playPosition) return StampOutcome::Reached;
    FileDynamicsFrom = stamp;
    return StampOutcome::Passed;
}

// A key-on at the cursor's time may be exported: with auto the log holds
// what its voices settle to and what its velocity is set against (the
// song's loudest note up to a while after it); and the program hold does not
// stop it (key-ons at time 0 come before any time stamp).
bool KeyOnExportable(uint32_t chosenBefore, bool settling) {
    const uint32_t time = MidiFileCursor.time;
    if (settling && (!SettleWindowLogged(time) || !LoudestNoteLogged(time))) return false;
    return time < chosenBefore;
}

// One register entry of the log: a key-on or key-off exported, any other
// register into the cursor's image, where bends (bend) and loudness changes
// (auto, settling) are gathered from it.
void ExportRegisterEntry(uint8_t reg, uint8_t value, bool settling, bool bends) {
    ReplayCursor& cursor = MidiFileCursor;
    if (reg == DspRegister::KeyOn || reg == DspRegister::KeyOff) {
        // A pitch written while the gather is open before a voice's key-on
        // or key-off is the next note's, not a bend of the note it ends.
        FilePitchChanges.pending = static_cast<uint8_t>(FilePitchChanges.pending & ~value);
        FollowFilePitch();
    }
    if (reg == DspRegister::KeyOn) {
        ExportKeyOn(value);
    } else if (reg == DspRegister::KeyOff) {
        ExportKeyOff(value);
    } else {
        cursor.registerImage[reg] = value;
        if (bends) NotePitchChange(FilePitchChanges, cursor, MidiFileNotes, reg, cursor.time);
        if (settling) NoteFileDynamics(reg);
    }
}

} // namespace

NoteState MidiFileNotes;

bool MidiFileName(const char* capturePath, char* out, uint32_t outSize) {
    return NameBesideCapture(capturePath, ".mid", out, outSize < FileNameSize ? outSize : FileNameSize);
}

void OpenMidiFile() {
    if (!HasFlags(GlobalFlags, GF::MidiFile)) return;
    ClearFlags(GlobalFlags, GF::MidiFile);
    PrintText("Opening MIDI file...");
    char name[FileNameSize];
    char path[FileNameSize];
    std::memcpy(path, FileName, FileNameSize);
    path[FileNameSize - 1] = '\0';
    const bool named = MidiFileName(path, name, sizeof name);
    const bool created = named && CreateOutput(MidiFile, name);
    ChooseFileLayout();
    if (created && !WriteFileHeader()) {
        ReportHeaderFailure(name);
        return;
    }
    if (!created) {
        ReportCreateFailure(named, path);
        return;
    }
    ClearTrack();
    if (!WholeAtClose) PutOpeningEvents(); // written in full, the file gets these at its close
    ChooseSongLength();
    PrintLine("Opened");
    SetFlags(GlobalFlags, GF::MidiFile);
    Created = true;
}

bool MidiFileCreated() { return Created; }
bool MidiFileCreationFailed() { return CreationFailed; }

void ExportStep() {
    if (!OutputIsOpen(MidiFile)) return;
    ReplayCursor& cursor = MidiFileCursor;
    FollowSongLength();
    const uint32_t chosenBefore = ProgramsChosenBefore();
    const uint32_t playPosition = ExportPosition(chosenBefore);
    const bool settling = HasFlags(GlobalFlags, GF::AutoInstruments);
    const bool bends = HasFlags(GlobalFlags, GF::PitchBends);
    while (cursor.position < EventCount.load(std::memory_order_acquire) && cursor.position < EventLogSize) {
        const uint32_t entry = EventLog[cursor.position];
        if (entry < TimeStampLimit) {
            const StampOutcome outcome = ExportStamp(entry, playPosition);
            if (outcome == StampOutcome::SongEnded) return;
            if (outcome == StampOutcome::Reached) break; // read again by the next step
            ++cursor.position;
            continue;
        }
        const auto reg = static_cast<uint8_t>(entry & 0x7F);
        if (reg == DspRegister::KeyOn && !KeyOnExportable(chosenBefore, settling)) break;
        ++cursor.position;
        ExportRegisterEntry(reg, static_cast<uint8_t>(entry >> 8), settling, bends);
    }
    // Nothing can be logged any more before the emulated time.
    if (cursor.position >= EventCount.load(std::memory_order_acquire))
        SongEndBefore(PlayClock.load(std::memory_order_acquire), playPosition);
}

namespace {

// The open track's end of track, the buffer's flush and the track length
// patch; false when a failure has ended and closed the file.
bool FinishTrackChunk() {
    AppendBytes(EndOfTrack, sizeof EndOfTrack);
    FlushBuffer(); // a failure here has ended and closed the file
    if (!OutputIsOpen(MidiFile)) return false;
    uint8_t length[4];
    PutBigEndian32(length, TrackLength);
    if (!PatchOutput(MidiFile, TrackStart + 4, length, sizeof length)) {
        EndFailedFile(true); // the length is patched again
        return false;
    }
    return true;
}

// The next track chunk of a format 1 file; when its header does not reach
// the file, the file is cut back to the tracks before it and closed.
bool BeginNextTrack() {
    constexpr uint8_t Chunk[TrackChunkHeaderSize] = {'M', 'T', 'r', 'k', 0, 0, 0, 0};
    TrackStart = MidiFile.position;
    TrackLength = 0;
    RoomyBoundary = 0;
    if (!WriteOutput(MidiFile, Chunk, sizeof Chunk)) {
        TruncateOutput(MidiFile, TrackStart);
        CloseOutput(MidiFile);
        ReportFailure();
        return false;
    }
    ++TracksBegun;
    const uint8_t count[2] = {static_cast<uint8_t>(TracksBegun >> 8), static_cast<uint8_t>(TracksBegun)};
    if (!PatchOutput(MidiFile, TrackCountOffset, count, sizeof count)) {
        EndFailedFile(false);
        return false;
    }
    return true;
}

// The file written in full from the recorded messages: each planned track
// through the buffer, then the close.
void WriteWholeFile() {
    PlanTimedFile(Layout, HasFlags(GlobalFlags, GF::SoundFontFile));
    for (uint32_t track = 0; track < PlannedTrackCount(); ++track) {
        if (track > 0 && !BeginNextTrack()) return;
        StartTrack(track);
        uint8_t events[TimedEventCapacity];
        for (uint32_t length = NextTrackEvents(events, sizeof events); length != 0;
             length = NextTrackEvents(events, sizeof events)) {
            AppendBytes(events, length);
            if (!OutputIsOpen(MidiFile)) return; // a failure has ended the file
        }
        if (!FinishTrackChunk()) return;
    }
    CloseOutput(MidiFile);
    ReportFailure();
}

// "Loop: 0:12.4 - 1:28.0": the song's loop, where the file marks it.
void PrintSongLoop() {
    uint32_t start = 0, end = 0;
    if (!SongLoopKnown(start, end) || (!WholeAtClose && !LoopMarksComplete)) return;
    const auto tenths = [](uint32_t time) { return static_cast<uint32_t>((uint64_t{time} * 10 + TicksPerSecond / 2) / TicksPerSecond); };
    const uint32_t from = tenths(start), to = tenths(end);
    char line[64];
    std::snprintf(line, sizeof line, "Loop: %u:%02u.%u - %u:%02u.%u", from / 600, from / 10 % 60, from % 10, to / 600,
                  to / 10 % 60, to % 10);
    PrintLine(line);
}

// Ends the open track: notes still sounding end at the last time stamp the
// export read, then the end of track, the length patch and the close.
void EndTrack() {
    PutSoundingNoteOffs();
    if (WholeAtClose) {
        WriteWholeFile();
        return;
    }
    if (!FinishTrackChunk()) return;
    CloseOutput(MidiFile);
    ReportFailure();
}

} // namespace

void CloseMidiFile() {
    if (!HasFlags(GlobalFlags, GF::MidiFile)) return;
    // Closed while the song's loop was still looked for: what the search held
    // back is exported too.
    const bool loopHeld = ReleaseExportHold();
    const bool programsHeld = ProgramsChosenBefore() != 0xFFFFFFFFu;
    ChooseDuePrograms(PlayClock.load(std::memory_order_acquire), true); // what has been heard decides
    if (loopHeld || programsHeld) ExportStep();
    ReportSongCutShort(MidiFileCursor.time);
    ClearFlags(GlobalFlags, GF::MidiFile);
    PrintLine("Closing MIDI file");
    if (!OutputIsOpen(MidiFile)) return;
    EndTrack();
    if (WholeAtClose && TimedMessagesOverflowed()) PrintLine("The MIDI file ends early: too many events");
    if (Layout.tempo) {
        char tempo[64];
        FormatTempo(PlannedTempo(), tempo, sizeof tempo);
        PrintLine(tempo);
    }
    if (HasFlags(GlobalFlags, GF::SoundFontFile)) WriteSoundFontFile(); // sf2: its pair
    PrintSongLoop();
}

void ResetMidiFile() {
    Created = false;
    CreationFailed = false;
    ReleaseFile();
    ClearTrack();
    WholeAtClose = false;
    Layout = TimedFileLayout{};
}
