// The analysis of a decoded sample: its fundamental, whether it is a drum and
// which, and how loud it is. Fixed scratch space only: nothing is allocated.
#pragma once

#include <cstdint>

// The GM drum keys the analysis chooses from.
constexpr uint8_t BassDrumKey = 36, SnareKey = 38, ClosedHiHatKey = 42, OpenHiHatKey = 46, CrashKey = 49;
constexpr uint8_t LowFloorTomKey = 41, LowTomKey = 45, LowMidTomKey = 47, HighTomKey = 50;

struct SampleAnalysis {
    uint32_t frequency16; // fundamental at pitch $1000 (32,000 samples a second), Hz in 16.16 fixed point; 0: none
    bool tonal;           // false: noise-like, no stable period (a drum)
    uint8_t drumKey;      // GM drum key (35-81) for a drum, 0 for a tonal sample
    uint16_t confidence;  // 0-1000: how sure the pitch (tonal) or the drum class is
    uint32_t loudness;    // RMS level of the steady part, in 16-bit sample units
};

// samples[0..length) as a voice plays it; samples[loopStart..length) repeats
// when looped.
SampleAnalysis AnalyseSample(const int16_t* samples, uint32_t length, uint32_t loopStart, bool looped);

// Makes the transform plans over the fixed arrays (once; AnalyseSample does
// it on its first call when start-up has not), and frees them at the end.
// Main thread only.
void PrepareSampleAnalysis();
void ReleaseSampleAnalysis();
// FFTW wisdom (its text form) to import before the plans are made, so that
// FFTW need not search for them; null for none. Wisdom that does not fit this
// FFTW or processor is passed over, and the plans are then searched for.
void UseSampleAnalysisWisdom(const char* wisdom);
