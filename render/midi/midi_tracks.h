// The MIDI file written in full at its close (the options tempo and tracks),
// from the messages recorded with their exact times (render/midi/timed_events.h).
// With tempo the ticks follow the song's own beat (render/midi/tempo_map.h) at
// 960 ticks per beat, with its tempo map and time signature; without it they
// stay the 2 ms ticks of 250 per quarter note at 120 bpm. With tracks the file
// is format 1: a first track with the tempo map, the time signature, the
// song title as its name and the tag's texts, then one track per channel that
// has notes, in channel order, named after what plays on it.
#pragma once

#include <cstdint>

#include "dsp/gm_programs.h"
#include "render/midi/tempo_map.h"

struct TimedFileLayout {
    bool tempo;   // the song's own beat
    bool tracks;  // format 1
};

constexpr uint16_t BeatTicks = 960;  // ticks per beat with tempo
constexpr uint16_t ClockTicks = 250; // ticks per quarter note without
constexpr uint32_t ClockUnitsPerTick = 128; // PlayClock units a tick without tempo: 2 ms
constexpr uint32_t TimedEventCapacity = 4 * (256 + 8) + 64; // the largest piece NextTrackEvents gives

// The header's format and division for a layout.
uint16_t TimedFileFormat(const TimedFileLayout& layout);
uint16_t TimedFileDivision(const TimedFileLayout& layout);

// Decides the beat (with tempo) and the tracks from the recorded messages.
void PlanTimedFile(const TimedFileLayout& layout, bool soundFont);
uint32_t PlannedTrackCount();
const TempoMap& PlannedTempo(); // with tempo

// Walks one planned track: whole events with their deltas, some at a time
// (at most TimedEventCapacity bytes); 0 once the track has nothing more
// before its end of track.
void StartTrack(uint32_t track);
uint32_t NextTrackEvents(uint8_t* out, uint32_t capacity);

// "Ch 3: Strings (source 12)", "Ch 10: Drums (source 4)"; with sf2 the
// SoundFont preset's name in place of the program's.
void ChannelTrackName(uint8_t channel, bool soundFont, char* out, uint32_t size);

// The tempo of the key-ons in the event log (-info -auto, before any play).
void DetectLoggedTempo(TempoMap& map);
