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
#include "dsp/samples.h"
#include "spc700/memory.h"
#include "fft_wisdom.h" // the program's, made at build time
#include "tests/support/brr_encoder.h"
#include "tests/support/sample_memory.h"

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
    double cents = 10.0;            // how near the fundamental must come (a vibrato's width)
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

// A one-shot whose pitch follows hz(n), with `harmonics` harmonics of 1/k and
// an envelope dying away with `decay` samples.
std::vector<int16_t> Glide(uint32_t length, const std::function<double(double)>& hz, int harmonics, double decay) {
    std::vector<int16_t> pcm;
    double phase = 0;
    for (uint32_t n = 0; n < length; ++n) {
        phase += 2.0 * Pi * hz(n) / Rate;
        double v = 0;
        for (int k = 1; k <= harmonics; ++k) v += std::sin(k * phase) / k;
        const double attack = n < 32 ? n / 32.0 : 1.0;
        pcm.push_back(Sample(12000.0 * attack * std::exp(-static_cast<double>(n) / decay) * v));
    }
    return pcm;
}

// Noise through a two-pole resonance at hz (pole radius r), dying away with
// `decay` samples, scaled to peak about 12000.
std::vector<int16_t> RingingNoise(uint32_t seed, uint32_t length, double hz, double r, double decay) {
    Noise noise{seed};
    std::vector<double> v(length);
    double y1 = 0, y2 = 0, peak = 0;
    for (uint32_t n = 0; n < length; ++n) {
        const double y = noise.Next() + 2.0 * r * std::cos(2.0 * Pi * hz / Rate) * y1 - r * r * y2;
        y2 = y1;
        y1 = y;
        v[n] = y * std::exp(-static_cast<double>(n) / decay);
        peak = std::max(peak, std::fabs(v[n]));
    }
    std::vector<int16_t> pcm;
    for (double x : v) pcm.push_back(Sample(12000.0 * x / peak));
    return pcm;
}

// A loop of loopSamples after headSamples whose power lies on the given
// partials of the loop frequency (share of the total power each).
SampleCase PartialChord(std::string name, uint32_t headSamples, uint32_t loopSamples,
                        std::vector<std::pair<int, double>> partials, double hz) {
    std::vector<double> v(headSamples + loopSamples);
    double peak = 0;
    for (uint32_t n = 0; n < v.size(); ++n) {
        const double x = static_cast<double>(n) - headSamples;
        for (const auto& [k, share] : partials) v[n] += std::sqrt(share) * std::sin(2.0 * Pi * k * x / loopSamples + k);
        peak = std::max(peak, std::fabs(v[n]));
    }
    std::vector<int16_t> pcm;
    for (double x : v) pcm.push_back(Sample(12000.0 * x / peak));
    return {std::move(name), pcm, true, headSamples / 16, hz, {}};
}

const std::vector<uint8_t> AnyTomOrKick = {BassDrumKey, LowFloorTomKey, HighFloorTomKey, LowTomKey,
                                           LowMidTomKey, HighMidTomKey, HighTomKey};
const std::vector<uint8_t> BrightDrums = {SnareKey, ClosedHiHatKey, OpenHiHatKey, CrashKey};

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
    // Harmonics 2, 3, 4 and 6 of 219.8 Hz hold 65 % of the power, the rest
    // lies on partials that repeat only with the whole loop.
    cases.push_back(PartialChord("loop holding a chord of partials of 219.8 Hz", 16, 1456,
                                 {{20, 0.1625}, {30, 0.1625}, {40, 0.1625}, {60, 0.1625},
                                  {22, 0.0875}, {23, 0.0875}, {38, 0.0875}, {45, 0.0875}},
                                 10.0 * Rate / 1456));
    // Four clean periods of 160 Hz whose power lies mostly on even harmonics
    // (h2 49 %, h6 15 %): the even ones share 320 Hz, but the odd ones (18 %)
    // still repeat only with the whole period, so the pitch is 160 Hz.
    cases.push_back(PartialChord("four periods of 160 Hz, strongest on harmonics 2 and 6", 0, 800,
                                 {{4, 0.07}, {8, 0.49}, {12, 0.02}, {16, 0.02}, {20, 0.03}, {24, 0.15}, {28, 0.02},
                                  {32, 0.03}, {36, 0.01}, {40, 0.08}, {44, 0.02}, {48, 0.03}, {52, 0.01}, {56, 0.02}},
                                 160.0));

    // A noisy pluck with vibrato, tonal on either side of its noise and
    // vibrato: sin p + 0.3 sin(4p + 1) + noise, at 620 Hz with a vibrato of
    // 2,000 samples, dying away over 1,500.
    for (const auto& [noise, cents] : {std::pair{0.5, 30.0}, std::pair{0.4, 30.0}, std::pair{0.5, 20.0}}) {
        Noise uniform{1};
        std::vector<int16_t> pcm;
        double phase = 0;
        for (uint32_t n = 0; n < 3344; ++n) {
            phase += 2.0 * Pi * 620.0 * std::exp2(cents / 1200.0 * std::sin(2.0 * Pi * n / 2000.0)) / Rate;
            const double v = std::sin(phase) + 0.3 * std::sin(4.0 * phase + 1.0) + noise * uniform.Next();
            pcm.push_back(Sample(9000.0 * std::exp(-static_cast<double>(n) / 1500.0) * v));
        }
        cases.push_back({"noisy pluck with vibrato, noise " + std::to_string(noise) + ", +-" + std::to_string(cents) +
                             " cents",
                         pcm, false, 0, 620.0, {}, 30.0});
    }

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
    // Kicks whose pitch sweeps down, and a tom whose pitch glides.
    cases.push_back({"kick sweeping 131 -> 90 -> 76 Hz",
                     Glide(2320, [](double n) { return n < 600 ? 131.0 * std::pow(90.0 / 131.0, n / 600) :
                                                                   90.0 * std::pow(76.0 / 90.0, (n - 600) / 1720); },
                           1, 2400),
                     false, 0, 0, {BassDrumKey}});
    cases.push_back({"kick falling an octave, 122 -> 64 Hz",
                     Glide(4992, [](double n) { return 122.0 * std::pow(64.0 / 122.0, n / 4992); }, 3, 2500), false, 0,
                     0, {BassDrumKey}});
    {
        // A short kick falling 146 -> 76 Hz that swells to its peak over its
        // first 576 samples and is 30 dB down 1,250 samples after it.
        std::vector<int16_t> pcm;
        double phase = 0;
        for (uint32_t n = 0; n < 2320; ++n) {
            phase += 2.0 * Pi * (76.0 + 70.0 * std::exp(-static_cast<double>(n) / 450.0)) / Rate;
            const double envelope = n < 576 ? 0.5 + 0.5 * n / 576.0 : std::exp(-(n - 576.0) / 361.0);
            pcm.push_back(Sample(14000.0 * envelope * std::sin(phase)));
        }
        cases.push_back({"short swelling kick falling 146 -> 76 Hz", pcm, false, 0, 0, {BassDrumKey}});
    }
    cases.push_back({"tom gliding 145 -> 122 Hz",
                     Glide(6496, [](double n) { return 145.0 * std::pow(122.0 / 145.0, n / 6496); }, 4, 3000), false,
                     0, 0, AnyTomOrKick});
    // Noise that a loop repeats: as one block looping onto itself, or a
    // longer loop whose noise rings near 1.9 kHz.
    cases.push_back(
        {"16-sample block of noise looping onto itself", NoiseBurst(7, 0, 16, 1e9), true, 0, 0, BrightDrums});
    cases.push_back({"256-sample noise loop ringing near 1,886 Hz", RingingNoise(8, 256, 1886.0, 0.997, 1e9), true, 0,
                     0, BrightDrums});
    // One-shots with a resonance: noise ringing at 165 Hz, a 4.3 kHz click.
    cases.push_back({"noisy one-shot ringing at 165 Hz", RingingNoise(9, 5216, 165.0, 0.9995, 2400), false, 0, 0,
                     AnyTomOrKick});
    {
        Noise noise{10};
        std::vector<int16_t> pcm;
        for (uint32_t n = 0; n < 288; ++n)
            pcm.push_back(Sample(std::exp(-static_cast<double>(n) / 90.0) *
                                 (12000.0 * std::sin(2.0 * Pi * 4348.0 * n / Rate) +
                                  (n < 8 ? 4000.0 * noise.Next() : 0.0))));
        cases.push_back({"288-sample click at 4,348 Hz", pcm, false, 0, 0, BrightDrums});
    }
    return cases;
}

double Cents(double hz, double expected) { return 1200.0 * std::log2(hz / expected); }

// The analysis of a case as the decoder gives it back from BRR.
SampleAnalysis AnalyseBrr(const SampleCase& c) {
    BrrEncodeOptions options;
    options.loop = c.loop;
    options.loopBlock = c.loopBlock;
    const BrrEncoding brr = EncodeBrr(c.pcm, options);
    const uint32_t length = static_cast<uint32_t>(brr.decoded.size());
    const uint32_t loopStart = c.loop ? 16 * c.loopBlock : length;
    return AnalyseSample(brr.decoded.data(), length, loopStart, c.loop);
}

TEST(SampleAnalysis, PitchAndDrumsOfSyntheticBrrSamples) {
    for (const SampleCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const SampleAnalysis a = AnalyseBrr(c);
        if (c.hz > 0) {
            ASSERT_TRUE(a.tonal) << "confidence " << a.confidence;
            const double hz = a.frequency16 / 65536.0;
            EXPECT_NEAR(Cents(hz, c.hz), 0.0, c.cents) << "detected " << hz << " Hz, expected " << c.hz;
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

// Noise smoothed by a running mean of `taps` samples, dying away with `decay`.
std::vector<int16_t> SmoothedNoise(uint32_t seed, uint32_t taps, uint32_t length, double decay) {
    Noise noise{seed};
    std::vector<double> last(taps, 0.0);
    std::vector<int16_t> pcm;
    for (uint32_t n = 0; n < length; ++n) {
        last[n % taps] = noise.Next();
        double sum = 0;
        for (double x : last) sum += x;
        pcm.push_back(Sample(24000.0 / std::sqrt(taps) * std::exp(-static_cast<double>(n) / decay) * sum));
    }
    return pcm;
}

// The key a drum plays at each pitch it is keyed at: its sound as it is
// heard there, brighter and shorter when keyed higher; a tom's pitch picks
// the tom.
TEST(SampleAnalysis, DrumKeysFollowThePitchTheyAreKeyedAt) {
    struct KeyedDrum {
        SampleCase drum;
        std::vector<std::pair<uint32_t, uint8_t>> keys; // pitch register, key
    };
    const KeyedDrum drums[] = {
        {{"noise one-shot, 150 ms", SmoothedNoise(11, 2, 6000, 2100), false, 0, 0, {}},
         {{0x1000, SnareKey}, {0x2000, ClosedHiHatKey}, {0x23D7, ClosedHiHatKey}}},
        {{"rough one-shot ringing near 1 kHz, 60 ms", RingingNoise(13, 3000, 1000.0, 0.97, 830), false, 0, 0, {}},
         {{0x1000, SnareKey}}},
        {{"tom gliding 145 -> 122 Hz",
          Glide(6496, [](double n) { return 145.0 * std::pow(122.0 / 145.0, n / 6496); }, 4, 3000), false, 0, 0, {}},
         {{0x0B00, LowFloorTomKey}, {0x0D00, HighFloorTomKey}, {0x1000, LowMidTomKey}, {0x1300, HighMidTomKey},
          {0x1600, HighTomKey}}},
        {{"kick sweeping 131 -> 90 -> 76 Hz",
          Glide(2320, [](double n) { return n < 600 ? 131.0 * std::pow(90.0 / 131.0, n / 600) :
                                                      90.0 * std::pow(76.0 / 90.0, (n - 600) / 1720); }, 1, 2400),
          false, 0, 0, {}},
         {{0x0C00, BassDrumKey}, {0x1000, BassDrumKey}, {0x1400, BassDrumKey}}},
    };
    for (const KeyedDrum& d : drums) {
        SCOPED_TRACE(d.drum.name);
        const SampleAnalysis a = AnalyseBrr(d.drum);
        ASSERT_FALSE(a.tonal);
        EXPECT_EQ(a.drumKey, DrumKeyAt(a.drum, 0x1000)) << "the analysis gives the key at $1000";
        for (const auto& [pitch, key] : d.keys)
            EXPECT_EQ(DrumKeyAt(a.drum, pitch), key) << "pitch " << pitch << ", brightness " << a.drum.brightness
                                                     << " Hz, decay " << a.drum.decayMs << " ms, tone " << a.drum.tone;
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

// A 16-sample head and a 16-sample loop block whose filter feeds back on its
// own history: the loop as the voice decodes it pass after pass.
class VoiceLoop : public SampleMemoryTest {
protected:
    VoiceSample Place(uint8_t loopHeader, const std::vector<uint8_t>& loopData) {
        const uint8_t head[9] = {BrrHeader(11, 0, false, false), 0x7F, 0x31, 0xC2, 0x5E, 0x90, 0x1A, 0xE3, 0x47};
        std::copy(std::begin(head), std::end(head), SpcRam + 0x1000);
        SpcRam[0x1009] = loopHeader;
        std::copy(loopData.begin(), loopData.end(), SpcRam + 0x100A);
        SetEntry(0, 0x1000, 0x1009);
        return DecodeVoiceSample(0, decoded_.data(), VoiceSampleLimit);
    }
    std::vector<int16_t> decoded_ = std::vector<int16_t>(VoiceSampleLimit);
};

TEST_F(VoiceLoop, ALoopThatSettlesAfterSomePassesLoopsItsSettledPass) {
    // Its filter's history reaches a pass that repeats with the chip's rounding.
    VoiceSample sample = Place(BrrHeader(9, 1, true, true), {199, 74, 115, 47, 209, 55, 47, 231});
    ASSERT_EQ(sample.loopStart, 32u) << "the chain from the start runs through the loop block once";
    ASSERT_EQ(sample.length, 48u);
    EXPECT_TRUE(SettleVoiceLoop(0, decoded_.data(), VoiceSampleLimit, 4096, sample));
    EXPECT_EQ(sample.loopStart, 48u) << "the third pass is the first that the one after it repeats";
    EXPECT_EQ(sample.length, 64u);
    EXPECT_FALSE(std::equal(decoded_.begin() + 32, decoded_.begin() + 48, decoded_.begin() + 48));

    // A loop block without a filter repeats at once: nothing changes.
    sample = Place(BrrHeader(11, 0, true, true), {199, 74, 115, 47, 209, 55, 47, 231});
    EXPECT_TRUE(SettleVoiceLoop(0, decoded_.data(), VoiceSampleLimit, 4096, sample));
    EXPECT_EQ(sample.loopStart, 32u);
    EXPECT_EQ(sample.length, 48u);
}

TEST_F(VoiceLoop, ALoopWhoseFilterNeverSettlesIsADrum) {
    // Its filter clips and feeds back: each pass differs from the one before
    // by more than its own level.
    VoiceSample sample = Place(BrrHeader(12, 2, true, true), {151, 209, 197, 149, 245, 207, 252, 36});
    EXPECT_FALSE(SettleVoiceLoop(0, decoded_.data(), VoiceSampleLimit, 32 + 4096, sample));
    EXPECT_EQ(sample.loopStart, 32u);
    EXPECT_GE(sample.length, 32u + 4096);
    const SampleAnalysis a = AnalyseSample(decoded_.data(), sample.length, sample.loopStart, true, false);
    EXPECT_FALSE(a.tonal) << "detected " << a.frequency16 / 65536.0 << " Hz";
    EXPECT_NE(a.drumKey, 0);
}

// A block looping onto itself whose filter overshoots: on the chip its
// values fold over to the other sign and the loop never settles into a
// cycle (a 16-bit clamp would hold it in a 16-sample one, a 2 kHz tone).
TEST_F(VoiceLoop, ANoiseLoopThatRestsOnTheChipsArithmeticIsADrum) {
    const uint8_t block[9] = {0xCB, 0xD6, 0x23, 0x7B, 0x2E, 0xD9, 0x1E, 0x3F, 0x72};
    std::copy(std::begin(block), std::end(block), SpcRam + 0x1000);
    SetEntry(0, 0x1000, 0x1000);
    VoiceSample sample = DecodeVoiceSample(0, decoded_.data(), VoiceSampleLimit);
    const bool repeats = SettleVoiceLoop(0, decoded_.data(), VoiceSampleLimit, sample.loopStart + 4096, sample);
    const SampleAnalysis a = AnalyseSample(decoded_.data(), sample.length, sample.loopStart, sample.looped, repeats);
    EXPECT_FALSE(a.tonal) << "detected " << a.frequency16 / 65536.0 << " Hz";
    EXPECT_NE(a.drumKey, 0);
}

} // namespace
