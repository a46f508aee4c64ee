// The analysis of a decoded sample: its fundamental, whether it is a drum and
// which, and how loud it is. Fixed scratch space only: nothing is allocated.
#pragma once

#include <cstdint>

// The GM drum keys the analysis chooses from.
constexpr uint8_t BassDrumKey = 36, SnareKey = 38, ClosedHiHatKey = 42, OpenHiHatKey = 46, CrashKey = 49;
constexpr uint8_t LowFloorTomKey = 41, HighFloorTomKey = 43, LowTomKey = 45, LowMidTomKey = 47, HighMidTomKey = 48,
                  HighTomKey = 50;

// How a drum sounds at pitch $1000, enough to choose its key at any pitch.
struct DrumSound {
    uint16_t brightness; // Hz; 0: no drum sound known
    uint16_t decayMs;    // until 20 dB down; DrumSustained: it holds
    uint16_t tone;       // Hz of the pitch it carries (a tom or kick); 0: none
    uint16_t sweepCents; // how far that pitch moves over the sound
};
constexpr uint16_t DrumSustained = 0xFFFF;

// The GM drum key of a drum sound keyed at pitch (the P register; $1000
// plays it as recorded, 0 counts as $1000): its brightness and tone scale
// with the pitch and its decay shortens. A pitched drum that does not sweep
// is a tom by the pitch it sounds at, so that one keyed at several pitches
// (a tom fill) plays the toms from low to high.
uint8_t DrumKeyAt(const DrumSound& sound, uint32_t pitch);
// The pitch (P register) at which a tom's sound plays tom key `key`: the
// middle of that tom's band; 0 when no pitch gives it that key.
uint32_t PitchOfTomKey(const DrumSound& sound, uint8_t key);

struct SampleAnalysis {
    uint32_t frequency16; // fundamental at pitch $1000 (32,000 samples a second), Hz in 16.16 fixed point; 0: none
    bool tonal;           // false: noise-like, no stable period (a drum)
    uint8_t drumKey;      // GM drum key (35-81) for a drum, 0 for a tonal sample
    uint16_t confidence;  // 0-1000: how sure the pitch (tonal) or the drum class is
    uint32_t loudness;    // RMS level of the steady part, in 16-bit sample units
    DrumSound drum;       // a drum's sound (drumKey is its key at $1000); zeros for a tonal sample
};
// What a sample nothing could be told of analyses to: tonal, with no pitch.
constexpr SampleAnalysis NoSampleAnalysis{0, true, 0, 0, 0, DrumSound{0, 0, 0, 0}};

// samples[0..length) as a voice plays it; samples[loopStart..length) repeats
// when looped. A loop whose filter history never lets it repeat exactly
// (loopRepeats false) holds its passes one after another from loopStart on.
SampleAnalysis AnalyseSample(const int16_t* samples, uint32_t length, uint32_t loopStart, bool looped,
                             bool loopRepeats = true);

// Makes the transform plans over the fixed arrays (once; AnalyseSample does
// it on its first call when start-up has not), and frees them at the end.
// Main thread only.
void PrepareSampleAnalysis();
void ReleaseSampleAnalysis();
// FFTW wisdom (its text form) to import before the plans are made, so that
// FFTW need not search for them; null for none. Wisdom that does not fit this
// FFTW or processor is passed over, and the plans are then searched for.
void UseSampleAnalysisWisdom(const char* wisdom);
