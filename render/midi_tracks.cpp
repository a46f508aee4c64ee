/*
 * Turns the recorded messages into the event bytes of a MIDI file's tracks, either one track with
 * everything or a tempo track followed by one for each channel with notes. PlanTimedFile comes
 * first, once recording is over: it settles the tempo map, the message times and the list of
 * tracks. StartTrack then rewinds the walk, and repeated NextTrackEvents calls give the track's
 * events until one returns 0. The plan and the walk are file-wide state, so one track is written
 * at a time. DetectLoggedTempo stands apart and takes its key-ons from the event log.
 */
#include "render/midi_tracks.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "dsp/event_log.h"
#include "render/smf_events.h"
#include "render/song_length.h"
#include "render/timed_events.h"

namespace {

constexpr uint32_t KeyOnCapacity = 1u << 18;
constexpr uint8_t PercussionChannel = 9;
// The first track and one for each of the 16 channels.
constexpr uint32_t MaxTracks = 17;

constexpr const char* GmNames[128] = {
    "Acoustic Grand Piano", "Bright Acoustic Piano", "Electric Grand Piano", "Honky-tonk Piano",
    "Electric Piano 1", "Electric Piano 2", "Harpsichord", "Clavinet", "Celesta", "Glockenspiel", "Music Box",
    "Vibraphone", "Marimba", "Xylophone", "Tubular Bells", "Dulcimer", "Drawbar Organ", "Percussive Organ",
    "Rock Organ", "Church Organ", "Reed Organ", "Accordion", "Harmonica", "Tango Accordion",
    "Acoustic Guitar (nylon)", "Acoustic Guitar (steel)", "Electric Guitar (jazz)", "Electric Guitar (clean)",
    "Electric Guitar (muted)", "Overdriven Guitar", "Distortion Guitar", "Guitar Harmonics", "Acoustic Bass",
    "Electric Bass (finger)", "Electric Bass (pick)", "Fretless Bass", "Slap Bass 1", "Slap Bass 2",
    "Synth Bass 1", "Synth Bass 2", "Violin", "Viola", "Cello", "Contrabass", "Tremolo Strings",
    "Pizzicato Strings", "Orchestral Harp", "Timpani", "String Ensemble 1", "String Ensemble 2",
    "Synth Strings 1", "Synth Strings 2", "Choir Aahs", "Voice Oohs", "Synth Voice", "Orchestra Hit", "Trumpet",
    "Trombone", "Tuba", "Muted Trumpet", "French Horn", "Brass Section", "Synth Brass 1", "Synth Brass 2",
    "Soprano Sax", "Alto Sax", "Tenor Sax", "Baritone Sax", "Oboe", "English Horn", "Bassoon", "Clarinet",
    "Piccolo", "Flute", "Recorder", "Pan Flute", "Blown Bottle", "Shakuhachi", "Whistle", "Ocarina",
    "Lead 1 (square)", "Lead 2 (sawtooth)", "Lead 3 (calliope)", "Lead 4 (chiff)", "Lead 5 (charang)",
    "Lead 6 (voice)", "Lead 7 (fifths)", "Lead 8 (bass + lead)", "Pad 1 (new age)", "Pad 2 (warm)",
    "Pad 3 (polysynth)", "Pad 4 (choir)", "Pad 5 (bowed)", "Pad 6 (metallic)", "Pad 7 (halo)", "Pad 8 (sweep)",
    "FX 1 (rain)", "FX 2 (soundtrack)", "FX 3 (crystal)", "FX 4 (atmosphere)", "FX 5 (brightness)",
    "FX 6 (goblins)", "FX 7 (echoes)", "FX 8 (sci-fi)", "Sitar", "Banjo", "Shamisen", "Koto", "Kalimba",
    "Bagpipe", "Fiddle", "Shanai", "Tinkle Bell", "Agogo", "Steel Drums", "Woodblock", "Taiko Drum",
    "Melodic Tom", "Synth Drum", "Reverse Cymbal", "Guitar Fret Noise", "Breath Noise", "Seashore",
    "Bird Tweet", "Telephone Ring", "Helicopter", "Applause", "Gunshot",
};

TimedFileLayout Layout{};
bool SoundFontNames = false;
TempoMap Map{};
// By segment: the beats from beat 0 to the segment's start, summed in PlanTimedFile.
double SegmentFirstBeat[TempoSegmentCapacity];
uint32_t TrackCount = 1;
uint8_t TrackChannel[MaxTracks]; // by track: the channel (0xFF: the first track of format 1)
// Filled anew before each detection, by PlanTimedFile as well as DetectLoggedTempo, so the two
// must not run at once.
uint32_t KeyOnTimes[KeyOnCapacity];

// The walk through one track.
struct TrackWalk {
    uint32_t track = 0;
    bool headDone = false;
    uint32_t message = 0;  // next message looked at
    // Starts at 1 because PutOpening has already written segment 0's tempo.
    uint32_t segment = 1;  // next tempo change to write (format 0 and the first track)
    uint32_t lastTick = 0;
    uint32_t tickSegment = 0; // the segment of the last converted time
} Walk;

// A note-on with velocity 0 is a note-off in MIDI, so it counts neither as an onset nor as a
// reason for a track.
bool IsNoteOn(const TimedMessage& m) { return m.size == 3 && (m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] != 0; }

uint32_t TickOf(uint32_t time) {
    if (!Layout.tempo) return time / ClockUnitsPerTick;
    // The message's exact time on the song's beat: a tick of 960 a beat is
    // finer than the 2 ms step of the file without tempo.
    const double t = static_cast<double>(time) / TicksPerSecond;
    // The search goes on from the segment of the last call, which is quick for rising times; the
    // second loop steps back should a time be earlier.
    uint32_t& s = Walk.tickSegment;
    while (s + 1 < Map.count && t >= Map.segments[s + 1].time) ++s;
    while (s > 0 && t < Map.segments[s].time) --s;
    const double beats = SegmentFirstBeat[s] + (t - Map.segments[s].time) / Map.segments[s].beat;
    // A time before beat 0 gets tick 0. With beat 0 at 1.0 s and a beat of 0.5 s, a message at 1.5
    // s is one beat in, tick 960.
    return beats <= 0 ? 0 : static_cast<uint32_t>(std::lround(beats * BeatTicks));
}

uint32_t TickOfSegment(uint32_t segment) {
    return static_cast<uint32_t>(std::lround(SegmentFirstBeat[segment] * BeatTicks));
}

// Must be called once for each event, in the order written, as it moves lastTick on. A tick behind
// the last one gives delta 0 and leaves lastTick alone: ticks 100, 90, 120 give deltas 100, 0, 20.
uint32_t PutDelta(uint8_t* out, uint32_t tick) {
    const uint32_t delta = tick > Walk.lastTick ? tick - Walk.lastTick : 0;
    if (tick > Walk.lastTick) Walk.lastTick = tick;
    return PutVariableLength(out, delta);
}

uint32_t PutTempo(uint8_t* out, uint32_t tick, uint32_t microseconds) {
    uint32_t at = PutDelta(out, tick);
    // The tempo is a 24-bit big-endian number: 500,000 is 07 A1 20.
    const uint8_t event[6] = {0xFF, 0x51, 0x03, static_cast<uint8_t>(microseconds >> 16),
                              static_cast<uint8_t>(microseconds >> 8), static_cast<uint8_t>(microseconds)};
    std::memcpy(out + at, event, sizeof event);
    return at + static_cast<uint32_t>(sizeof event);
}

uint32_t SegmentMicroseconds(uint32_t segment) {
    // The beat is already a whole number of microseconds, but as a double it may lie a hair below
    // it; rounding keeps that from losing one.
    return static_cast<uint32_t>(std::lround(Map.segments[segment].beat * 1e6));
}

uint32_t PutMeta(uint8_t* out, uint8_t type, const char* text, uint32_t length) {
    uint32_t at = PutDelta(out, 0);
    out[at++] = 0xFF;
    out[at++] = type;
    // One length byte is a complete variable-length quantity only up to 127; the names passed in
    // come from a 64-byte buffer.
    out[at++] = static_cast<uint8_t>(length); // track names are short
    std::memcpy(out + at, text, length);
    return at + length;
}

// The first track's (or format 0's) opening: tempo, time signature, the tag's texts.
uint32_t PutOpening(uint8_t* out, uint32_t capacity) {
    uint32_t at = PutTempo(out, 0, Layout.tempo ? SegmentMicroseconds(0) : 500000);
    if (Layout.tempo) {
        at += PutDelta(out + at, 0);
        // The third data byte is the denominator as a power of two (2: quarter notes), so 3 beats
        // per bar reads as 3/4. Then come 24 MIDI clocks per click and eight 32nds per quarter
        // note.
        const uint8_t signature[7] = {0xFF, 0x58, 0x04, Map.beatsPerBar, 0x02, 0x18, 0x08};
        std::memcpy(out + at, signature, sizeof signature);
        at += static_cast<uint32_t>(sizeof signature);
    }
    return at + BuildTagEvents(out + at, capacity - at);
}

bool OnTrack(const TimedMessage& m, uint8_t channel) {
    // A message begun but given no bytes belongs to no track. Channel 0xFF takes all the others.
    return m.size != 0 && (channel == 0xFF || (m.bytes[0] & 0x0F) == channel);
}

} // namespace

const char* GmProgramName(uint8_t program) { return GmNames[program & 0x7F]; }

uint16_t TimedFileFormat(const TimedFileLayout& layout) { return layout.tracks ? 1 : 0; }
// Has to go with the unit TickOf counts in, which hangs on the same tempo option.
uint16_t TimedFileDivision(const TimedFileLayout& layout) { return layout.tempo ? BeatTicks : ClockTicks; }

void ChannelTrackName(uint8_t channel, bool soundFont, char* out, uint32_t size) {
    const ChannelInstrument most = MostPlayedOnChannel(channel);
    // Channels are numbered from 1 in the name, so channel 9 shows as "Ch 10".
    const unsigned number = channel + 1u;
    if (channel == PercussionChannel) {
        std::snprintf(out, size, "Ch %u: Drums (source %u)", number, static_cast<unsigned>(most.source));
    } else if (soundFont) {
        std::snprintf(out, size, "Ch %u: Instrument %u (source %u)", number, static_cast<unsigned>(most.program),
                      static_cast<unsigned>(most.source));
    } else {
        std::snprintf(out, size, "Ch %u: %s (source %u)", number, GmProgramName(static_cast<uint8_t>(most.program)),
                      static_cast<unsigned>(most.source));
    }
}

void PlanTimedFile(const TimedFileLayout& layout, bool soundFont) {
    Layout = layout;
    SoundFontNames = soundFont;
    Map = TempoMap{};
    Map.count = 1;
    // 120 bpm from time 0, which stays in force when the tempo option is off.
    Map.segments[0] = TempoSegment{0, 0.5, 0};
    if (layout.tempo) {
        uint32_t keyOns = 0;
        for (uint32_t i = 0; i < TimedMessageCount() && keyOns < KeyOnCapacity; ++i)
            if (IsNoteOn(TimedMessageAt(i))) KeyOnTimes[keyOns++] = TimedMessageAt(i).time;
        DetectTempo(KeyOnTimes, keyOns, Map);
        // Comes before any tick is computed: the ticks must rest on the same whole-microsecond
        // beats as the tempo events, or the notes would drift from their recorded times as the
        // beats add up.
        RoundToMicroseconds(Map);
    }
    SegmentFirstBeat[0] = 0;
    // Segments of 64 and 32 beats put the next ones at beats 64 and 96.
    for (uint32_t s = 1; s < Map.count; ++s) SegmentFirstBeat[s] = SegmentFirstBeat[s - 1] + Map.segments[s - 1].beats;
    ClampTimedMessageTimes();
    TrackCount = 1;
    // 0xFF marks the track that carries the tempo. In format 0 it is the sole track and through
    // OnTrack also takes every channel's messages.
    TrackChannel[0] = 0xFF;
    if (layout.tracks) {
        // A channel without a note-on gets no track, so in format 1 its other messages, such as
        // program changes, are not written.
        bool hasNotes[16] = {};
        for (uint32_t i = 0; i < TimedMessageCount(); ++i)
            if (IsNoteOn(TimedMessageAt(i))) hasNotes[TimedMessageAt(i).bytes[0] & 0x0F] = true;
        for (uint8_t channel = 0; channel < 16; ++channel)
            if (hasNotes[channel]) TrackChannel[TrackCount++] = channel;
    }
}

uint32_t PlannedTrackCount() { return TrackCount; }
const TempoMap& PlannedTempo() { return Map; }

void StartTrack(uint32_t track) {
    Walk = TrackWalk{};
    // A number beyond the plan falls back to the first track.
    Walk.track = track < TrackCount ? track : 0;
}

uint32_t NextTrackEvents(uint8_t* out, uint32_t capacity) {
    const uint8_t channel = TrackChannel[Walk.track];
    const bool carriesTempo = channel == 0xFF;
    // Format 0 has tempo and messages on one track; in format 1 the first track has the tempo
    // alone and the others only messages.
    const bool carriesMessages = !Layout.tracks || channel != 0xFF;
    if (!Walk.headDone) {
        Walk.headDone = true;
        if (carriesTempo) return PutOpening(out, capacity);
        char name[64];
        ChannelTrackName(channel, SoundFontNames, name, sizeof name);
        return PutMeta(out, 0x03, name, static_cast<uint32_t>(std::strlen(name)));
    }
    // The next message of the track, with the tempo changes due before it.
    while (carriesMessages && Walk.message < TimedMessageCount() && !OnTrack(TimedMessageAt(Walk.message), channel))
        ++Walk.message;
    const bool haveMessage = carriesMessages && Walk.message < TimedMessageCount();
    if (carriesTempo && Layout.tempo && Walk.segment < Map.count) {
        const uint32_t tempoTick = TickOfSegment(Walk.segment);
        // On the same tick the tempo change goes before the message. Changes after the last
        // message are still written, one a call. TickOf may be asked here and again below, since
        // it leaves lastTick untouched.
        if (!haveMessage || tempoTick <= TickOf(TimedMessageAt(Walk.message).time)) {
            const uint32_t segment = Walk.segment++;
            return PutTempo(out, tempoTick, SegmentMicroseconds(segment));
        }
    }
    // Each event has at least its delta byte, so 0 can only mean the end of the track; the
    // end-of-track event itself is not put out here.
    if (!haveMessage) return 0;
    const TimedMessage& m = TimedMessageAt(Walk.message++);
    uint32_t at = PutDelta(out, TickOf(m.time));
    std::memcpy(out + at, m.bytes, m.size);
    return at + m.size;
}

void DetectLoggedTempo(TempoMap& map) {
    const uint32_t count = EventCount.load(std::memory_order_acquire);
    uint32_t time = 0;
    uint32_t keyOns = 0;
    for (uint32_t i = 0; i < count && i < EventLogSize; ++i) {
        const uint32_t entry = EventLog[i];
        if (entry < TimeStampLimit) {
            // A time stamp holds for all register writes after it, up to the next stamp.
            time = entry;
            continue;
        }
        if ((entry & 0x7F) != DSPREG::KON) continue;
        // Clears the lowest set bit each round, giving one onset per voice keyed on, muted or not:
        // mask 0x05 adds the same time twice.
        for (uint32_t voices = (entry >> 8) & 0xFF; voices != 0 && keyOns < KeyOnCapacity; voices &= voices - 1)
            KeyOnTimes[keyOns++] = time;
    }
    // The caller's map is filled without rounding to microseconds, and the file's plan stays as it
    // was.
    DetectTempo(KeyOnTimes, keyOns, map);
}
