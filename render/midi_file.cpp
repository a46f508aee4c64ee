// The Standard MIDI File beside the capture: format 0, one track, 250 ticks
// per quarter note at 500,000 microseconds per quarter note (a tick is 2 ms,
// 128 PlayClock ticks). The export walks the event log forward through
// MidiFileCursor up to the play position and writes the same notes as the
// MIDI outputs send, each with its delta time.
#include "render/midi_file.h"

#include <cstring>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "platform/files.h"
#include "render/cursor.h"
#include "render/midi_translate.h"
#include "render/sound_font.h"
#include "common/console_output.h"

namespace {

constexpr uint32_t BufferLimit = 2048;  // written out once it holds this much
constexpr uint32_t BufferRoom = 128;    // beyond the limit: one key-on of eight voices
constexpr uint32_t TrackLengthOffset = 18;
constexpr uint32_t ClockUnitsPerTick = 128;

constexpr uint8_t Header[22] = {
    'M', 'T', 'h', 'd', 0x00, 0x00, 0x00, 0x06, // header chunk, length 6
    0x00, 0x00,                                 // format 0
    0x00, 0x01,                                 // one track
    0x00, 0xFA,                                 // 250 ticks per quarter note
    'M', 'T', 'r', 'k', 0x00, 0x00, 0x00, 0x00, // track chunk, length filled in at closing
};
constexpr uint8_t TempoEvent[7] = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
constexpr uint8_t EndOfTrack[4] = {0x00, 0xFF, 0x2F, 0x00};

FileHandle MidiFile = InvalidFile;
uint8_t Buffer[BufferLimit + BufferRoom];
uint32_t BufferFill = 0;
uint32_t TrackLength = 0; // track bytes written to the file so far
uint32_t LastTick = 0;    // tick of the last event written

void ReleaseFile() {
    CloseFile(MidiFile);
    MidiFile = InvalidFile;
}

// An empty track: nothing buffered or written, the last event at tick 0 and
// no key, status or program sent on any voice.
void ClearTrack() {
    BufferFill = 0;
    TrackLength = 0;
    LastTick = 0;
    for (uint32_t v = 0; v < 8; ++v) {
        MidiFileNotes.lastKey[v] = 0xFF;
        MidiFileNotes.lastStatus[v] = 0xFF;
        MidiFileNotes.lastProgram[v] = 0xFF;
    }
    ResetPresetSelection(); // sf2
}

void FlushBuffer() {
    if (BufferFill == 0) return;
    WriteFile(MidiFile, Buffer, BufferFill); // write errors are not reported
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

void PutByte(uint8_t byte) { Buffer[BufferFill++] = byte; }

// The delta from the last event to the cursor's time, as a variable-length
// quantity: big-endian 7-bit groups, bit 7 set on all but the last byte.
void PutDelta() {
    const uint32_t tick = MidiFileCursor.time / ClockUnitsPerTick;
    const uint32_t delta = tick > LastTick ? tick - LastTick : 0;
    if (tick > LastTick) LastTick = tick;
    uint8_t groups[5];
    uint32_t count = 0;
    uint32_t rest = delta;
    do {
        groups[count++] = static_cast<uint8_t>(rest & 0x7F);
        rest >>= 7;
    } while (rest != 0);
    while (count > 1) PutByte(static_cast<uint8_t>(groups[--count] | 0x80));
    PutByte(groups[0]);
}

void PutNoteOff(uint8_t voice) {
    PutDelta();
    PutByte(static_cast<uint8_t>(MidiFileNotes.lastStatus[voice] - 0x10));
    PutByte(MidiFileNotes.lastKey[voice]);
    PutByte(NoteOffVelocity);
}

void PutNoteOn(uint8_t voice) {
    const NoteOnMessage message = BuildNoteOn(MidiFileCursor, MidiFileNotes, voice);
    PutDelta();
    if (HasFlags(GlobalFlags, GF::SoundFontFile)) {
        // sf2: the capture's own preset of the note's instrument instead of the GM program.
        BufferFill += PresetSelectionBytes(static_cast<uint8_t>(message.status & 0x0F),
                                           InstrumentOfVoice(MidiFileCursor, voice), Buffer + BufferFill);
    } else if (message.programChange) {
        PutByte(static_cast<uint8_t>(0xC0 + voice));
        PutByte(message.program);
        PutByte(0x00); // the note-on's zero delta
    }
    PutByte(message.status);
    PutByte(message.key);
    PutByte(message.velocity);
}

void ExportKeyOn(uint8_t mask) {
    ReplayCursor& cursor = MidiFileCursor;
    cursor.keyOnState() = static_cast<uint8_t>(cursor.keyOnState() | mask);
    const auto voices = static_cast<uint8_t>(mask & MuteMask.load(std::memory_order_relaxed));
    cursor.sounding = static_cast<uint8_t>(cursor.sounding | voices);
    ComputeNotes(cursor, voices);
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

void PutBigEndian32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

} // namespace

NoteState MidiFileNotes;

bool MidiFileName(const char* capturePath, char* out, uint32_t outSize) {
    const uint32_t limit = outSize < FileNameSize ? outSize : FileNameSize;
    if (capturePath == nullptr || out == nullptr || limit == 0) return false;
    const size_t pathLength = strnlen(capturePath, FileNameSize);
    if (pathLength >= FileNameSize) return false;
    // The name part begins after the last "\", ":" or "/"; the first character
    // of the path never counts as a separator.
    size_t nameStart = 0;
    for (size_t i = 1; i < pathLength; ++i)
        if (capturePath[i] == '\\' || capturePath[i] == ':' || capturePath[i] == '/') nameStart = i + 1;
    size_t stem = pathLength;
    for (size_t i = nameStart; i < pathLength; ++i)
        if (capturePath[i] == '.') {
            stem = i;
            break;
        }
    constexpr char extension[] = ".mid";
    if (stem + sizeof extension > limit) return false; // with the terminating zero
    std::memcpy(out, capturePath, stem);
    std::memcpy(out + stem, extension, sizeof extension);
    return true;
}

void OpenMidiFile() {
    if (!HasFlags(GlobalFlags, GF::MidiFile)) return;
    ClearFlags(GlobalFlags, GF::MidiFile);
    PrintText("Opening MIDI file...");
    char name[FileNameSize];
    char path[FileNameSize];
    std::memcpy(path, FileName, FileNameSize);
    path[FileNameSize - 1] = '\0';
    bool ok = MidiFileName(path, name, sizeof name);
    if (ok) {
        MidiFile = CreateFileForWrite(name);
        ok = MidiFile != InvalidFile && WriteFile(MidiFile, Header, sizeof Header) == sizeof Header;
    }
    if (!ok) {
        ReleaseFile();
        PrintLine("Error creating");
        return;
    }
    ClearTrack();
    AppendBytes(TempoEvent, sizeof TempoEvent);
    PrintLine("Opened");
    SetFlags(GlobalFlags, GF::MidiFile);
}

void ExportStep() {
    if (MidiFile == InvalidFile) return;
    ReplayCursor& cursor = MidiFileCursor;
    const uint32_t playPosition = PlayPosition.load(std::memory_order_acquire);
    while (cursor.position < EventCount.load(std::memory_order_acquire) && cursor.position < EventLogSize) {
        const uint32_t entry = EventLog[cursor.position];
        if (entry < TimeStampLimit) {
            cursor.time = entry;
            if (entry >= playPosition) break; // read again by the next step
            ++cursor.position;
            continue;
        }
        ++cursor.position;
        const auto reg = static_cast<uint8_t>(entry & 0x7F);
        const auto value = static_cast<uint8_t>(entry >> 8);
        if (reg == DSPREG::KON)
            ExportKeyOn(value);
        else if (reg == DSPREG::KOF)
            ExportKeyOff(value);
        else
            cursor.registerImage[reg] = value;
    }
}

void CloseMidiFile() {
    if (!HasFlags(GlobalFlags, GF::MidiFile)) return;
    ClearFlags(GlobalFlags, GF::MidiFile);
    PrintLine("Closing MIDI file");
    if (MidiFile == InvalidFile) return;
    // Notes still sounding end at the last time stamp the export read.
    ReplayCursor& cursor = MidiFileCursor;
    const uint8_t sounding = cursor.sounding;
    cursor.sounding = 0;
    for (uint8_t v = 0; v < 8; ++v)
        if (sounding & (1u << v)) PutNoteOff(v);
    AppendBytes(EndOfTrack, sizeof EndOfTrack);
    FlushBuffer();
    uint8_t length[4];
    PutBigEndian32(length, TrackLength);
    if (SeekFile(MidiFile, TrackLengthOffset)) WriteFile(MidiFile, length, sizeof length);
    ReleaseFile();
    if (HasFlags(GlobalFlags, GF::SoundFontFile)) WriteSoundFontFile(); // sf2: its pair
}

void ResetMidiFile() {
    ReleaseFile();
    ClearTrack();
}
