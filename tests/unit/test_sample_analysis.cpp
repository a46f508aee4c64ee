// The analysis of decoded samples: pitch to within a few cents on looped and
// one-shot tones, drums told from tones and given a key by their sound, and
// the level of the steady part.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/sample_analysis.h"
#include "fft_wisdom.h" // the program's, made at build time
#include "tests/support/brr_encoder.h"

namespace {

constexpr double Rate = 32000.0;
constexpr double Pi = std::numbers::pi;

// A waveform of the given period (samples, not necessarily whole) from its
// harmonic amplitudes, band-limited below 16 kHz.
double Harmonics(double n, double period, const std::function<double(int)>& amplitude) {
    double v = 0;
    for (int k = 1; k * Rate / period < Rate / 2; ++k) v += amplitude(k) * std::sin(2.0 * Pi * k * n / period);
    return v;
}
double Saw(int k) { return 1.0 / k; }
double Square(int k) { return k % 2 == 1 ? 1.0 / k : 0.0; }
double SineOnly(int k) { return k == 1 ? 1.0 : 0.0; }
double WeakFundamental(int k) { return k == 1 ? 0.08 : k == 2 ? 1.0 : k == 3 ? 0.8 : k == 4 ? 0.5 : 0.0; }

int16_t Sample(double v) { return static_cast<int16_t>(std::lround(v < -32000 ? -32000 : v > 32000 ? 32000 : v)); }

// Noise from a fixed seed in -1..1.
struct Noise {
    uint32_t seed;
    double Next() {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(static_cast<int32_t>(seed >> 8 & 0xFFFF) - 0x8000) / 0x8000;
    }
};

struct SampleCase {
    std::string name;
    std::vector<int16_t> pcm;
    bool loop;
    uint32_t loopBlock;
    double hz;                      // expected fundamental; 0 for a drum
    std::vector<uint8_t> drumKeys;  // acceptable keys for a drum
};

// A looped waveform: `periods` periods in `loopSamples` samples, scaled to peak
// about `level`, after `headBlocks` blocks of the same waveform fading in.
SampleCase Looped(std::string name, std::function<double(int)> amplitude, double periods, uint32_t loopSamples,
                  uint32_t headBlocks = 0, double level = 12000) {
    const double period = loopSamples / periods;
    double peak = 0;
    for (uint32_t n = 0; n < loopSamples; ++n) peak = std::max(peak, std::fabs(Harmonics(n, period, amplitude)));
    const uint32_t head = 16 * headBlocks;
    std::vector<int16_t> pcm;
    for (uint32_t n = 0; n < head + loopSamples; ++n) {
        const double fade = n < head ? (n + 1.0) / (head + 1.0) : 1.0;
        // The head runs into the loop's phase.
        const double phase = static_cast<double>(n) - head;
        pcm.push_back(Sample(level * fade * Harmonics(phase, period, amplitude) / peak));
    }
    return {std::move(name), pcm, true, headBlocks, Rate / period, {}};
}

// A one-shot tone dying away with time constant `decay` samples.
SampleCase OneShot(std::string name, std::function<double(int)> amplitude, double hz, uint32_t length, double decay) {
    const double period = Rate / hz;
    double peak = 0;
    for (uint32_t n = 0; n < 4 * period; ++n) peak = std::max(peak, std::fabs(Harmonics(n, period, amplitude)));
    std::vector<int16_t> pcm;
    for (uint32_t n = 0; n < length; ++n) {
        const double attack = n < 48 ? n / 48.0 : 1.0;
        pcm.push_back(Sample(12000.0 * attack * std::exp(-static_cast<double>(n) / decay) * Harmonics(n, period, amplitude) / peak));
    }
    return {std::move(name), pcm, false, 0, hz, {}};
}

// A noise burst: `colour` 0 white, 1 high-passed (first difference), -1
// low-passed (a running mean of 4), dying away with `decay` samples.
std::vector<int16_t> NoiseBurst(uint32_t seed, int colour, uint32_t length, double decay, double level = 12000) {
    Noise noise{seed};
    std::vector<int16_t> pcm;
    double last = 0, a = 0, b = 0, c = 0;
    for (uint32_t n = 0; n < length; ++n) {
        const double x = noise.Next();
        double v = x;
        if (colour > 0) v = (x - last) / 2;
        if (colour < 0) v = (x + a + b + c) / 2.5;
        c = b;
        b = a;
        a = x;
        last = x;
        pcm.push_back(Sample(level * std::exp(-static_cast<double>(n) / decay) * v));
    }
    return pcm;
}

std::vector<SampleCase> Cases() {
    std::vector<SampleCase> cases;
    cases.push_back(Looped("sine, one period in the loop", SineOnly, 1, 64));
    cases.push_back(Looped("sine, 11 periods in 800 samples after an attack", SineOnly, 11, 800, 2));
    cases.push_back(Looped("saw, full harmonics", Saw, 5, 400));
    cases.push_back(Looped("low saw, full harmonics", Saw, 1, 352));
    cases.push_back(Looped("square, full harmonics", Square, 7, 448));
    cases.push_back(Looped("low square, full harmonics", Square, 3, 1024));
    cases.push_back(Looped("weak fundamental", WeakFundamental, 4, 512));
    cases.push_back(Looped("weak fundamental, one period", WeakFundamental, 1, 96));
    cases.push_back(Looped("loop holding 3 periods", Saw, 3, 160));
    cases.push_back(Looped("loop holding 3 periods of a weak fundamental", WeakFundamental, 3, 304));
    cases.push_back(Looped("detuned loop: 7 periods in 208 samples", Saw, 7, 208));
    cases.push_back(Looped("detuned loop: 13 periods in 1600 samples", Square, 13, 1600, 3));
    cases.push_back(Looped("high sine: 5 periods in 48 samples", SineOnly, 5, 48));
    cases.push_back(OneShot("one-shot decaying sine, C4", SineOnly, 261.63, 6000, 2500));
    cases.push_back(OneShot("one-shot decaying saw, D3", Saw, 146.83, 8000, 3000));
    cases.push_back(OneShot("one-shot short pluck, A5", Square, 880.0, 1600, 500));

    // Drums.
    cases.push_back({"white noise burst", NoiseBurst(1, 0, 1200, 250), false, 0, 0, {ClosedHiHatKey, OpenHiHatKey}});
    cases.push_back({"high-passed noise burst", NoiseBurst(2, 1, 800, 120), false, 0, 0, {ClosedHiHatKey}});
    cases.push_back({"low-passed noise burst", NoiseBurst(3, -1, 3000, 900), false, 0, 0, {SnareKey, CrashKey}});
    {
        // A kick: a falling low sine with a click.
        std::vector<int16_t> pcm;
        double phase = 0;
        for (uint32_t n = 0; n < 4000; ++n) {
            const double hz = 50.0 + 150.0 * std::exp(-static_cast<double>(n) / 400.0);
            phase += 2.0 * Pi * hz / Rate;
            pcm.push_back(Sample(14000.0 * std::exp(-static_cast<double>(n) / 1200.0) * std::sin(phase)));
        }
        cases.push_back({"kick: a falling low sine", pcm, false, 0, 0, {BassDrumKey}});
    }
    {
        // A short hit: noise over a low thump, gone within a few milliseconds.
        Noise noise{6};
        std::vector<int16_t> pcm;
        for (uint32_t n = 0; n < 384; ++n)
            pcm.push_back(Sample(std::exp(-static_cast<double>(n) / 70.0) *
                                 (9000.0 * noise.Next() + 9000.0 * std::sin(2.0 * Pi * n / 40.0))));
        cases.push_back({"short hit: noise over a thump", pcm, false, 0, 0,
                         {BassDrumKey, SnareKey, LowFloorTomKey, LowTomKey, LowMidTomKey, HighTomKey}});
    }
    {
        // A noise-looped hi-hat: a decaying hit, then a quieter noise loop.
        std::vector<int16_t> pcm = NoiseBurst(4, 1, 512, 300);
        const std::vector<int16_t> tail = NoiseBurst(5, 1, 256, 1e9, 4000);
        pcm.insert(pcm.end(), tail.begin(), tail.end());
        cases.push_back({"noise-looped hi-hat", pcm, true, 32, 0, {ClosedHiHatKey, OpenHiHatKey}});
    }
    return cases;
}

double Cents(double hz, double expected) { return 1200.0 * std::log2(hz / expected); }

TEST(SampleAnalysis, PitchAndDrumsOfSyntheticBrrSamples) {
    for (const SampleCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        BrrEncodeOptions options;
        options.loop = c.loop;
        options.loopBlock = c.loopBlock;
        const BrrEncoding brr = EncodeBrr(c.pcm, options);
        const uint32_t length = static_cast<uint32_t>(brr.decoded.size());
        const uint32_t loopStart = c.loop ? 16 * c.loopBlock : length;
        const SampleAnalysis a = AnalyseSample(brr.decoded.data(), length, loopStart, c.loop);
        if (c.hz > 0) {
            ASSERT_TRUE(a.tonal) << "confidence " << a.confidence;
            const double hz = a.frequency16 / 65536.0;
            EXPECT_NEAR(Cents(hz, c.hz), 0.0, 10.0) << "detected " << hz << " Hz, expected " << c.hz;
            EXPECT_EQ(a.drumKey, 0);
            EXPECT_GT(a.confidence, 500);
        } else {
            EXPECT_FALSE(a.tonal) << "detected " << a.frequency16 / 65536.0 << " Hz";
            EXPECT_EQ(a.frequency16, 0u);
            bool accepted = false;
            for (uint8_t key : c.drumKeys) accepted = accepted || a.drumKey == key;
            EXPECT_TRUE(accepted) << "drum key " << int{a.drumKey};
        }
        EXPECT_GT(a.loudness, 0u);
    }
}

// The program imports FFTW's wisdom about the plans before making them; the
// plans, and so every result, are the same to the bit as without it, and as
// with wisdom that does not fit (which is passed over).
TEST(SampleAnalysis, WisdomLeavesEveryResultAsItIs) {
    std::vector<std::vector<SampleAnalysis>> runs;
    for (const char* wisdom : {static_cast<const char*>(nullptr), FftWisdom, "(fftw-3.3.10 fftw_wisdom (no such plan))"}) {
        ReleaseSampleAnalysis(); // forgets the plans and the wisdom
        UseSampleAnalysisWisdom(wisdom);
        std::vector<SampleAnalysis>& results = runs.emplace_back();
        for (const SampleCase& c : Cases()) {
            const uint32_t length = static_cast<uint32_t>(c.pcm.size());
            results.push_back(AnalyseSample(c.pcm.data(), length, c.loop ? 16 * c.loopBlock : length, c.loop));
        }
    }
    UseSampleAnalysisWisdom(nullptr);
    ReleaseSampleAnalysis();
    EXPECT_EQ(fftw_import_wisdom_from_string(FftWisdom), 1) << "the program's wisdom does not fit its FFTW";
    fftw_forget_wisdom();
    const std::vector<SampleCase> cases = Cases();
    for (size_t run = 1; run < runs.size(); ++run) {
        for (size_t k = 0; k < cases.size(); ++k) {
            SCOPED_TRACE(testing::Message() << cases[k].name << ", wisdom " << run);
            const SampleAnalysis& a = runs[0][k];
            const SampleAnalysis& b = runs[run][k];
            EXPECT_EQ(a.frequency16, b.frequency16);
            EXPECT_EQ(a.tonal, b.tonal);
            EXPECT_EQ(a.drumKey, b.drumKey);
            EXPECT_EQ(a.confidence, b.confidence);
            EXPECT_EQ(a.loudness, b.loudness);
        }
    }
}

TEST(SampleAnalysis, LoudnessIsTheLevelOfTheSteadyPart) {
    // A loud attack does not count; the loop does.
    std::vector<int16_t> pcm;
    for (int n = 0; n < 64; ++n) pcm.push_back(static_cast<int16_t>(n % 2 == 0 ? 30000 : -30000));
    for (int n = 0; n < 640; ++n) pcm.push_back(Sample(8000.0 * std::sin(2.0 * Pi * n / 64.0)));
    const SampleAnalysis loud = AnalyseSample(pcm.data(), static_cast<uint32_t>(pcm.size()), 64, true);
    EXPECT_NEAR(loud.loudness, 8000.0 / std::sqrt(2.0), 60.0);
    for (size_t n = 64; n < pcm.size(); ++n) pcm[n] = static_cast<int16_t>(pcm[n] / 2);
    const SampleAnalysis soft = AnalyseSample(pcm.data(), static_cast<uint32_t>(pcm.size()), 64, true);
    EXPECT_NEAR(soft.loudness, 4000.0 / std::sqrt(2.0), 60.0);
}

TEST(SampleAnalysis, QuietLoopIsTreatedAsTheEndOfAOneShot) {
    // A decaying tone followed by a looped block of near silence: the tone counts.
    SampleCase tone = OneShot("tone", Saw, 330.0, 4000, 1500);
    tone.pcm.resize(4000 + 16, 0);
    tone.pcm.back() = 3;
    const SampleAnalysis a = AnalyseSample(tone.pcm.data(), static_cast<uint32_t>(tone.pcm.size()), 4000, true);
    ASSERT_TRUE(a.tonal);
    EXPECT_NEAR(Cents(a.frequency16 / 65536.0, 330.0), 0.0, 10.0);
}

TEST(SampleAnalysis, NothingToTellInSilenceOrTooLittleSound) {
    const std::vector<int16_t> silence(800, 0);
    const std::vector<int16_t> blip = {0, 9000, -9000, 4000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Input {
        const char* name;
        const int16_t* samples;
        uint32_t length;
        uint32_t loopStart;
        bool looped;
    };
    const Input inputs[] = {
        {"empty", nullptr, 0, 0, false},
        {"silence", silence.data(), 800, 800, false},
        {"looped silence", silence.data(), 800, 0, true},
        {"one block", blip.data(), 16, 16, false},
        {"loop start beyond the end", blip.data(), 16, 40, true},
    };
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.name);
        const SampleAnalysis a = AnalyseSample(input.samples, input.length, input.loopStart, input.looped);
        EXPECT_TRUE(a.tonal);
        EXPECT_EQ(a.frequency16, 0u);
        EXPECT_EQ(a.drumKey, 0);
    }
}

} // namespace
