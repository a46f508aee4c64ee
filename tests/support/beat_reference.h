// The reference for the beat finder: an exhaustive search over every steady
// beat of 40-240 bpm (steps of 0.02 %) and, for each, the exact best phase,
// of the fraction of onsets on the grid (within min(10 ms, a sixth of the
// step) of a 32nd or a 32nd triplet of the beat). Written apart from the
// program's own grid test, as a sweep over the phases each onset allows.
#pragma once

#include <cstdint>
#include <vector>

struct BeatSearchResult {
    double bpm = 0;
    double phase = 0; // seconds: a point of the grid
    double fit = 0;
};

// Onsets in seconds.
BeatSearchResult ExhaustiveBeatSearch(const std::vector<double>& onsets, double slowestBpm = 40.0,
                                      double fastestBpm = 240.0);
// The fit of one steady beat at the best phase.
double BestPhaseFit(const std::vector<double>& onsets, double beat, double* phase = nullptr);

// Key-on times of a sequencer that steps `stepsPerBeat` times a beat on a
// timer of `timerTicks` PlayClock ticks (64,000 a second): each step lands on
// the timer tick at or after its exact time.
struct SequencedNote {
    double beat;      // beats from the start
    uint32_t voices;  // key-ons at once
};
std::vector<uint32_t> SequencedKeyOns(const std::vector<SequencedNote>& notes, double bpm, uint32_t timerTicks,
                                      double startSeconds = 0.0);
// Distinct onsets in seconds (key-ons within 2 ms are one).
std::vector<double> DistinctOnsets(const std::vector<uint32_t>& keyOnTimes);
