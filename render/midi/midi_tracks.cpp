#include "render/midi/midi_tracks.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "dsp/event_log.h"
#include "render/midi/smf_events.h"
#include "render/song_length.h"
#include "render/midi/timed_events.h"

namespace {

constexpr uint32_t KeyOnCapacity = 1u << 18;
constexpr uint8_t PercussionChannel = 9;
constexpr uint32_t MaxTracks = 17;

TimedFileLayout Layout{};
bool SoundFontNames = false;
TempoMap Map{};
double SegmentFirstBeat[TempoSegmentCapacity];
uint32_t TrackCount = 1;
uint8_t TrackChannel[MaxTracks]; // by track: the channel (0xFF: the first track of format 1)
uint32_t KeyOnTimes[KeyOnCapacity];
uint16_t KeyOnSounds[KeyOnCapacity]; // the note, and whether it is a drum's
uint8_t KeyOnLevels[KeyOnCapacity];  // the velocity

// The walk through one track.
struct TrackWalk {
    uint32_t track = 0;
    bool headDone = false;
    uint32_t message = 0;  // next message looked at
    uint32_t segment = 1;  // next tempo change to write (format 0 and the first track)
    uint32_t lastTick = 0;
    uint32_t tickSegment = 0; // the segment of the last converted time
    uint8_t loopMarks = 0;    // of the loop's marks on this track, those written
} Walk;

// The song's loop, where it is known (render/song_length.h): a marker meta
// event "loopStart" at its start and "loopEnd" at its end on the track that
// carries the tempo, and controller 111 at its start (a convention some
// players loop by) on the first track with channel messages.
enum LoopMark : uint8_t { StartMarker, LoopController, EndMarker, LoopMarkCount };
bool LoopMarked = false;
uint32_t LoopTimes[2]; // start, end
uint8_t LoopControllerChannel = 0;

bool IsNoteOn(const TimedMessage& m) { return m.size == 3 && (m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] != 0; }

uint32_t TickOf(uint32_t time) {
    if (!Layout.tempo) return time / ClockUnitsPerTick;
    // The message's exact time on the song's beat: a tick of 960 a beat is
    // finer than the 2 ms step of the file without tempo.
    const double t = static_cast<double>(time) / TicksPerSecond;
    uint32_t& s = Walk.tickSegment;
    while (s + 1 < Map.count && t >= Map.segments[s + 1].time) ++s;
    while (s > 0 && t < Map.segments[s].time) --s;
    const double beats = SegmentFirstBeat[s] + (t - Map.segments[s].time) / Map.segments[s].beat;
    return beats <= 0 ? 0 : static_cast<uint32_t>(std::lround(beats * BeatTicks));
}

uint32_t TickOfSegment(uint32_t segment) {
    return static_cast<uint32_t>(std::lround(SegmentFirstBeat[segment] * BeatTicks));
}

uint32_t PutDelta(uint8_t* out, uint32_t tick) {
    const uint32_t delta = tick > Walk.lastTick ? tick - Walk.lastTick : 0;
    if (tick > Walk.lastTick) Walk.lastTick = tick;
    return PutVariableLength(out, delta);
}

uint32_t PutTempo(uint8_t* out, uint32_t tick, uint32_t microseconds) {
    uint32_t at = PutDelta(out, tick);
    const uint8_t event[6] = {0xFF, 0x51, 0x03, static_cast<uint8_t>(microseconds >> 16),
                              static_cast<uint8_t>(microseconds >> 8), static_cast<uint8_t>(microseconds)};
    std::memcpy(out + at, event, sizeof event);
    return at + static_cast<uint32_t>(sizeof event);
}

uint32_t SegmentMicroseconds(uint32_t segment) {
    return static_cast<uint32_t>(std::lround(Map.segments[segment].beat * 1e6));
}

uint32_t PutMeta(uint8_t* out, uint8_t type, const char* text, uint32_t length) {
    uint32_t at = PutDelta(out, 0);
    out[at++] = 0xFF;
    out[at++] = type;
    out[at++] = static_cast<uint8_t>(length); // track names are short
    std::memcpy(out + at, text, length);
    return at + length;
}

// The first track's (or format 0's) opening: tempo, time signature, the tag's texts.
uint32_t PutOpening(uint8_t* out, uint32_t capacity) {
    uint32_t at = PutTempo(out, 0, Layout.tempo ? SegmentMicroseconds(0) : 500000);
    if (Layout.tempo) {
        at += PutDelta(out + at, 0);
        const uint8_t signature[7] = {0xFF, 0x58, 0x04, Map.beatsPerBar, 0x02, 0x18, 0x08};
        std::memcpy(out + at, signature, sizeof signature);
        at += static_cast<uint32_t>(sizeof signature);
    }
    return at + BuildTagEvents(out + at, capacity - at);
}

// The next of the loop's marks this track carries, or LoopMarkCount.
uint8_t NextLoopMark(bool carriesTempo, bool carriesMessages) {
    if (!LoopMarked) return LoopMarkCount;
    const bool firstMessageTrack = !Layout.tracks || Walk.track == 1;
    for (uint8_t mark = Walk.loopMarks; mark < LoopMarkCount; ++mark) {
        if (mark == LoopController ? carriesMessages && firstMessageTrack : carriesTempo) return mark;
        Walk.loopMarks = static_cast<uint8_t>(mark + 1);
    }
    return LoopMarkCount;
}

uint32_t LoopMarkTime(uint8_t mark) { return LoopTimes[mark == EndMarker ? 1 : 0]; }

uint32_t PutLoopMark(uint8_t* out, uint8_t mark) {
    ++Walk.loopMarks;
    const uint32_t tick = TickOf(LoopMarkTime(mark));
    if (mark == LoopController) {
        uint32_t at = PutDelta(out, tick);
        out[at++] = static_cast<uint8_t>(0xB0 + LoopControllerChannel);
        out[at++] = 111;
        out[at++] = 0;
        return at;
    }
    const char* text = mark == StartMarker ? "loopStart" : "loopEnd";
    const auto length = static_cast<uint32_t>(std::strlen(text));
    uint32_t at = PutDelta(out, tick);
    out[at++] = 0xFF;
    out[at++] = 0x06; // marker
    out[at++] = static_cast<uint8_t>(length);
    std::memcpy(out + at, text, length);
    return at + length;
}

bool OnTrack(const TimedMessage& m, uint8_t channel) {
    return m.size != 0 && (channel == 0xFF || (m.bytes[0] & 0x0F) == channel);
}

} // namespace

uint16_t TimedFileFormat(const TimedFileLayout& layout) { return layout.tracks ? 1 : 0; }
uint16_t TimedFileDivision(const TimedFileLayout& layout) { return layout.tempo ? BeatTicks : ClockTicks; }

void ChannelTrackName(uint8_t channel, bool soundFont, char* out, uint32_t size) {
    const ChannelInstrument most = MostPlayedOnChannel(channel);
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
    Map.segments[0] = TempoSegment{0, 0.5, 0};
    if (layout.tempo) {
        uint32_t keyOns = 0;
        for (uint32_t i = 0; i < TimedMessageCount() && keyOns < KeyOnCapacity; ++i) {
            const TimedMessage& m = TimedMessageAt(i);
            if (!IsNoteOn(m)) continue;
            // An echo voice plays on a channel of its own: its sound is the
            // note (a drum's key on the percussion channel).
            KeyOnTimes[keyOns] = m.time;
            KeyOnSounds[keyOns] = static_cast<uint16_t>(m.bytes[1] | ((m.bytes[0] & 0x0F) == PercussionChannel ? 0x80 : 0));
            KeyOnLevels[keyOns++] = m.bytes[2];
        }
        keyOns = LeaveOutEchoes(KeyOnTimes, KeyOnSounds, KeyOnLevels, keyOns);
        DetectTempo(KeyOnTimes, keyOns, Map);
        RoundToMicroseconds(Map);
    }
    SegmentFirstBeat[0] = 0;
    for (uint32_t s = 1; s < Map.count; ++s) SegmentFirstBeat[s] = SegmentFirstBeat[s - 1] + Map.segments[s - 1].beats;
    ClampTimedMessageTimes();
    TrackCount = 1;
    TrackChannel[0] = 0xFF;
    bool hasNotes[16] = {};
    for (uint32_t i = 0; i < TimedMessageCount(); ++i)
        if (IsNoteOn(TimedMessageAt(i))) hasNotes[TimedMessageAt(i).bytes[0] & 0x0F] = true;
    if (layout.tracks) {
        for (uint8_t channel = 0; channel < 16; ++channel)
            if (hasNotes[channel]) TrackChannel[TrackCount++] = channel;
    }
    LoopMarked = SongLoopKnown(LoopTimes[0], LoopTimes[1]);
    LoopControllerChannel = 0;
    for (uint8_t channel = 16; channel-- > 0;)
        if (hasNotes[channel]) LoopControllerChannel = channel;
}

uint32_t PlannedTrackCount() { return TrackCount; }
const TempoMap& PlannedTempo() { return Map; }

void StartTrack(uint32_t track) {
    Walk = TrackWalk{};
    Walk.track = track < TrackCount ? track : 0;
}

uint32_t NextTrackEvents(uint8_t* out, uint32_t capacity) {
    const uint8_t channel = TrackChannel[Walk.track];
    const bool carriesTempo = channel == 0xFF;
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
    const uint8_t mark = NextLoopMark(carriesTempo, carriesMessages);
    if (mark != LoopMarkCount &&
        (!haveMessage || LoopMarkTime(mark) <= TimedMessageAt(Walk.message).time) &&
        (!carriesTempo || !Layout.tempo || Walk.segment >= Map.count ||
         TickOfSegment(Walk.segment) > TickOf(LoopMarkTime(mark))))
        return PutLoopMark(out, mark);
    if (carriesTempo && Layout.tempo && Walk.segment < Map.count) {
        const uint32_t tempoTick = TickOfSegment(Walk.segment);
        if (!haveMessage || tempoTick <= TickOf(TimedMessageAt(Walk.message).time)) {
            const uint32_t segment = Walk.segment++;
            return PutTempo(out, tempoTick, SegmentMicroseconds(segment));
        }
    }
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
            time = entry;
            continue;
        }
        if ((entry & 0x7F) != DspRegister::KeyOn) continue;
        for (uint32_t voices = (entry >> 8) & 0xFF; voices != 0 && keyOns < KeyOnCapacity; voices &= voices - 1)
            KeyOnTimes[keyOns++] = time;
    }
    DetectTempo(KeyOnTimes, keyOns, map);
}
