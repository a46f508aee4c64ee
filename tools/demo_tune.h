// The demo tune and its samples, described once. tools/make_demo.cpp turns
// them into the demo capture (driver, song data, samples) and the list of
// expected notes; tests/unit/test_demo_capture.cpp uses the same description
// to check the samples and the timing.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace demo {

// ----- Timing.
// Timer 0 runs at 8,000 steps per second of emulated time (one step per 8
// PlayClock ticks). With target TimerTarget its counter $FD increments once
// every 8 * TimerTarget ticks; the driver advances the song by one step every
// IncrementsPerStep increments.
constexpr uint32_t TicksPerSecond = 64000;
constexpr uint8_t TimerTarget = 250;
constexpr uint32_t TicksPerIncrement = 8u * TimerTarget;                      // 2,000 ticks
constexpr uint8_t IncrementsPerStep = 4;
constexpr uint32_t TicksPerStep = TicksPerIncrement * IncrementsPerStep;     // 8,000 ticks = 125 ms
constexpr uint32_t StepsPerLoop = 64;                                         // 8 seconds
constexpr uint32_t TicksPerLoop = TicksPerStep * StepsPerLoop;               // 512,000 ticks

// ----- Samples (source numbers 0-2).
enum Source : uint8_t { Tone = 0, Reed = 1, Drum = 2, SourceCount = 3 };

struct SampleShape {
    const char* name;
    bool loop;
    uint32_t loopBlock; // block index of the loop point (looping samples)
};
inline constexpr SampleShape Samples[SourceCount] = {
    {"tone", true, 2},  // two blocks of attack, then a looped sine
    {"reed", true, 0},  // a looped band-limited sawtooth, loop point at the start
    {"drum", false, 0}, // a one-shot decaying noise burst
};

// Looped waveforms hold 11 periods in 800 samples (50 blocks), so at pitch
// 0x1000 (32,000 samples per second) they sound at exactly 440 Hz, the base
// frequency the program assumes.
constexpr uint32_t LoopSamples = 800;
constexpr double LoopPeriods = 11.0;

inline std::vector<int16_t> SamplePcm(Source source) {
    std::vector<int16_t> pcm;
    const double w = 2.0 * std::numbers::pi * LoopPeriods / LoopSamples;
    switch (source) {
    case Tone: {
        // 32 samples of attack running into the loop's phase, then the loop.
        for (int i = 0; i < 32; ++i)
            pcm.push_back(static_cast<int16_t>(std::lround(12000.0 * (i + 1) / 33.0 * std::sin(w * (i - 32)))));
        for (uint32_t n = 0; n < LoopSamples; ++n)
            pcm.push_back(static_cast<int16_t>(std::lround(12000.0 * std::sin(w * n))));
        break;
    }
    case Reed:
        for (uint32_t n = 0; n < LoopSamples; ++n) {
            double v = 0;
            for (int k = 1; k <= 5; ++k) v += std::sin(w * k * n) / k;
            pcm.push_back(static_cast<int16_t>(std::lround(8000.0 * v)));
        }
        break;
    case Drum: {
        uint32_t seed = 0x1234567u;
        for (int n = 0; n < 384; ++n) {
            seed = seed * 1103515245u + 12345u;
            const double noise = static_cast<double>(static_cast<int32_t>(seed >> 16 & 0x7FFF) - 0x4000) / 0x4000;
            const double decay = std::exp(-n / 70.0);
            const double thump = std::sin(2.0 * std::numbers::pi * n / 40.0);
            pcm.push_back(static_cast<int16_t>(std::lround(decay * (9000.0 * noise + 9000.0 * thump))));
        }
        break;
    }
    default: break;
    }
    return pcm;
}

// ----- The tune.
// A note: the voice it plays on, its MIDI key, its sample, its start step and
// length in steps, its volume (both channels), and an optional pitch slide:
// slide is added to the pitch once per timer increment, starting at the
// note's key-on, 4 * length times.
struct Note {
    uint8_t voice;
    uint8_t key;
    Source sample;
    uint16_t start;
    uint16_t length;
    int8_t volume;
    int16_t slide = 0;
};

// Notes of one voice may follow each other without a gap only on the same key
// and after a note without a slide (the driver then retriggers the sounding
// voice); otherwise one step lies between them. Only voice 0 starts at step 0:
// the capture image has it keyed on already.
inline const std::vector<Note> Tune = {
    // Voice 0: the melody on the tone sample, louder and softer.
    {0, 72, Tone, 0, 3, 96}, {0, 76, Tone, 4, 3, 88}, {0, 79, Tone, 8, 3, 80}, {0, 76, Tone, 12, 3, 88},
    {0, 74, Tone, 16, 7, 96}, {0, 72, Tone, 24, 3, 96}, {0, 71, Tone, 28, 3, 88}, {0, 72, Tone, 32, 3, 80},
    {0, 76, Tone, 36, 3, 72}, {0, 79, Tone, 40, 3, 64}, {0, 84, Tone, 44, 3, 72}, {0, 83, Tone, 48, 7, 96},
    {0, 79, Tone, 56, 7, 88},
    // Voice 1: the bass on the reed sample; the notes at 4, 20 and 60 retrigger
    // the sounding voice with a new volume.
    {1, 48, Reed, 2, 2, 80}, {1, 48, Reed, 4, 3, 112}, {1, 43, Reed, 8, 6, 96}, {1, 45, Reed, 16, 4, 96},
    {1, 45, Reed, 20, 3, 64}, {1, 41, Reed, 24, 6, 96}, {1, 48, Reed, 32, 6, 96}, {1, 43, Reed, 40, 6, 96},
    {1, 45, Reed, 48, 6, 96}, {1, 43, Reed, 56, 4, 80}, {1, 43, Reed, 60, 3, 112},
    // Voice 2: the drum on every fourth step, the last two bars accented.
    {2, 60, Drum, 1, 2, 100}, {2, 60, Drum, 5, 2, 80}, {2, 60, Drum, 9, 2, 100}, {2, 60, Drum, 13, 2, 80},
    {2, 60, Drum, 17, 2, 100}, {2, 60, Drum, 21, 2, 80}, {2, 60, Drum, 25, 2, 100}, {2, 60, Drum, 29, 2, 80},
    {2, 60, Drum, 33, 2, 100}, {2, 60, Drum, 37, 2, 80}, {2, 60, Drum, 41, 2, 100}, {2, 60, Drum, 45, 2, 80},
    {2, 64, Drum, 49, 2, 120}, {2, 64, Drum, 53, 2, 120}, {2, 64, Drum, 57, 2, 120}, {2, 64, Drum, 61, 2, 120},
    // Voice 3: a pad on the reed sample, sliding up about two semitones, then
    // down about one.
    {3, 67, Reed, 8, 7, 56, 16}, {3, 60, Reed, 32, 15, 48}, {3, 64, Reed, 48, 8, 56, -6},
};

// The 14-bit DSP pitch that plays a 440 Hz sample at key.
inline uint16_t PitchOfKey(unsigned key) {
    return static_cast<uint16_t>(std::lround(4096.0 * std::pow(2.0, (static_cast<double>(key) - 69.0) / 12.0)));
}

// The MIDI key the program gives a pitch on a 440 Hz instrument: the note
// nearest (pitch * 440 >> 11) / 2 Hz.
inline int KeyOfPitch(uint32_t pitch) {
    const uint32_t index = pitch * 440u >> 11;
    if (index == 0) return 0;
    const double key = 69.0 + 12.0 * std::log2(index / 2.0 / 440.0);
    return static_cast<int>(std::lround(key < 0 ? 0 : key > 127 ? 127 : key));
}

} // namespace demo
