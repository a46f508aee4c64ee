// The song's own beat, found from its key-on times: a tempo (or a tempo map
// where the song's tempo changes), the phase of its first downbeat and its
// time signature. A driver steps its sequence on timer ticks, so the notes
// fall on a grid of whole sequencer steps; the detector looks for the
// lattice (16ths, 16th triplets, 32nds or 32nd triplets of a beat, each on
// its own) that holds the most onsets, then picks among the beats it allows
// the one whose notes sit plainest and whose beats carry them best.
#pragma once

#include <cstdint>

constexpr double SlowestBeatBpm = 40.0;
constexpr double FastestBeatBpm = 240.0;
constexpr uint32_t TempoOnsetCapacity = 1u << 17;  // distinct onsets looked at; later ones are left out
constexpr uint32_t TempoSegmentCapacity = 80;

// From its first beat on, the beat lasts `beat` seconds. Segment i + 1 starts
// `beats` beats after segment i; beat 0 (segment 0's first beat) is the first
// downbeat of the file, at or just before the first key-on (a first segment
// of one beat may bridge to the grid's downbeat a little after it).
struct TempoSegment {
    double time;    // capture seconds of the segment's first beat
    double beat;    // seconds per beat
    uint32_t beats; // whole beats until the next segment (the last: 0)
};

struct TempoMap {
    TempoSegment segments[TempoSegmentCapacity];
    uint32_t count = 0;      // at least 1 after DetectTempo
    uint8_t beatsPerBar = 4; // 4 or 3
    double gridFit = 0.0;    // fraction of the onsets on the map's grid
    bool found = false;      // false: too few notes, the map is 120 bpm from time 0
};

// Onsets as PlayClock times (64,000 per second), ascending (a time before
// the one before counts as that one), one per key-on (a chord gives the same
// time several times).
void DetectTempo(const uint32_t* keyOnTimes, uint32_t count, TempoMap& map);

// A driver's echo: a voice that replays another's notes (the same sound and
// pitch) a fixed delay later and quieter. Its key-ons fall off the song's
// grid by that delay, and a lattice that holds both the notes and their
// echoes is another tempo's. Of the key-ons (PlayClock times, ascending; each
// with the sound it plays, any number that tells two apart, and its level),
// the echoes are left out where one delay of 30-500 ms repeats at least 16
// of them and a tenth of all: the times kept are moved to the front and
// their number returned (the sounds and levels stay as they are).
uint32_t LeaveOutEchoes(uint32_t* keyOnTimes, const uint16_t* sounds, const uint8_t* levels, uint32_t count);

// The fraction of onsets (seconds, ascending) that lie on the map's grid:
// within min(10 ms, a sixth of the step) of a point of its 16ths, 16th
// triplets, 32nds or 32nd triplets of the beat in force, the division that
// holds the most.
double MapGridFit(const double* onsets, uint32_t count, const TempoMap& map);

// The beat number (fractional) at capture time t, and back.
double BeatAtTime(const TempoMap& map, double t);
double TimeOfBeat(const TempoMap& map, double beat);

// Rounds every segment's beat to whole microseconds (the file's tempo events)
// and moves the later segments' first beats to match.
void RoundToMicroseconds(TempoMap& map);

// "Tempo: 148.9 bpm, 4/4" or "Tempo: 96.0-132.0 bpm, 3/4"; without enough
// notes "Tempo: 120.0 bpm, 4/4 (too few notes to tell)".
void FormatTempo(const TempoMap& map, char* out, uint32_t size);
