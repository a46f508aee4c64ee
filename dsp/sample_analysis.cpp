// The analysis of a decoded sample.
//
// Pitch: the cumulative mean normalised difference function, built on the
// level-normalised correlation, of the steady signal (the loop repeated, or a
// one-shot's part from its peak until it has died away). The first dip below
// a threshold is taken, so that a multiple of the period never is, with
// parabolic interpolation between lags. The correlation comes from FFTW: its
// plans are made once over fixed arrays, and every analysis reuses them. For
// a loop that holds a whole number of periods the period is then exactly the
// loop length over that number.
//
// Drums: no clear dip (noise), or a loop whose only period is the loop itself
// while its sound is far brighter than that period allows (a noise loop), or
// a one-shot gone within a few tens of milliseconds that does not ring. The
// drum key follows the brightness and how fast the sound dies away.
#include "dsp/sample_analysis.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "dsp/samples.h"

namespace {

constexpr double SampleRate = 32000.0; // samples a second at pitch $1000
constexpr uint32_t SignalSize = 4096;  // samples analysed; also the transform size
constexpr uint32_t SpectrumSize = SignalSize / 2 + 1;
constexpr uint32_t ShortestLag = 4;    // 8,000 Hz
constexpr uint32_t ShortestSignal = 64;
constexpr double DipThreshold = 0.15;  // the first dip below this is the period
constexpr double TonalThreshold = 0.3; // a best dip above this: no stable period
constexpr double SnapCents = 8.0;      // a loop holding a whole number of periods

// The level envelope, in blocks of EnvelopeBlock samples.
constexpr uint32_t EnvelopeBlock = 64;
constexpr uint32_t EnvelopeBlocks = VoiceSampleLimit / EnvelopeBlock + 1;
constexpr double SteadyFloor = 1.0 / 8;   // a one-shot's steady part ends below peak/8 (-18 dB)
constexpr double DecayFloor = 1.0 / 10;   // the decay time counts until peak/10 (-20 dB)
constexpr double QuietLoopLevel = 1.0 / 16; // a loop below peak/16 is a silent tail
constexpr uint32_t Sustained = 0xFFFFFFFF;
constexpr uint32_t ShortDecayMs = 25;      // a one-shot gone this fast is a hit...
constexpr double ShortRingPeriods = 8.0;   // ...unless it rings this many periods

// A noise loop: its period is its length, yet it is this many times brighter
// than such a period's harmonics could make it, and bright in itself.
constexpr double NoiseLoopHarmonic = 24.0;
constexpr double NoiseLoopBrightness = 2500.0;

alignas(64) double Signal[SignalSize];
alignas(64) double Head[SignalSize];
alignas(64) double Correlation[SignalSize];
alignas(64) fftw_complex SignalSpectrum[SpectrumSize];
alignas(64) fftw_complex HeadSpectrum[SpectrumSize];
double Difference[SignalSize / 2 + 1];
double Energy[SignalSize + 1]; // prefix sums of the squared signal
double BlockLevel[EnvelopeBlocks];

fftw_plan SignalPlan = nullptr;
fftw_plan HeadPlan = nullptr;
fftw_plan CorrelationPlan = nullptr;
const char* PlanWisdom = nullptr;

// The drum keys, by brightness (Hz, below), decay (ms, at most) and whether a
// trace of pitch is heard; the first row that fits is taken.
struct DrumRule {
    double brightnessBelow;
    uint32_t decayAtMost;
    bool needsPitch;
    uint8_t key;
};
constexpr DrumRule DrumRules[] = {
    {700.0, Sustained, false, BassDrumKey},
    {1200.0, Sustained, true, LowFloorTomKey},
    {1800.0, Sustained, true, LowTomKey},
    {2400.0, Sustained, true, LowMidTomKey},
    {3000.0, Sustained, true, HighTomKey},
    {3000.0, Sustained, false, SnareKey},
    {6500.0, 300, false, SnareKey},
    {6500.0, Sustained, false, CrashKey},
    {9000.0, 120, false, ClosedHiHatKey},
    {9000.0, 600, false, OpenHiHatKey},
    {9000.0, Sustained, false, CrashKey},
    {1e9, 120, false, ClosedHiHatKey},
    {1e9, Sustained, false, OpenHiHatKey},
};
constexpr double PitchTrace = 0.6; // a best dip below this: a drum with some pitch (a tom)

struct Part {
    uint32_t start;
    uint32_t count;
};

// The mean level of each envelope block of samples[0..length); returns the
// block count.
uint32_t MeasureEnvelope(const int16_t* samples, uint32_t length) {
    const uint32_t blocks = (length + EnvelopeBlock - 1) / EnvelopeBlock;
    for (uint32_t b = 0; b < blocks && b < EnvelopeBlocks; ++b) {
        const uint32_t end = (b + 1) * EnvelopeBlock < length ? (b + 1) * EnvelopeBlock : length;
        double sum = 0;
        for (uint32_t i = b * EnvelopeBlock; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        BlockLevel[b] = std::sqrt(sum / (end - b * EnvelopeBlock));
    }
    return blocks < EnvelopeBlocks ? blocks : EnvelopeBlocks;
}

uint32_t PeakBlock(uint32_t blocks) {
    uint32_t peak = 0;
    for (uint32_t b = 1; b < blocks; ++b)
        if (BlockLevel[b] > BlockLevel[peak]) peak = b;
    return peak;
}

// The first block after peak whose level is below floor times the peak's;
// blocks when there is none.
uint32_t FirstBlockBelow(uint32_t peak, uint32_t blocks, double floor) {
    for (uint32_t b = peak + 1; b < blocks; ++b)
        if (BlockLevel[b] < floor * BlockLevel[peak]) return b;
    return blocks;
}

double RootMeanSquare(const int16_t* samples, uint32_t count) {
    if (count == 0) return 0;
    double sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / count);
}

// Copies count samples into Signal, repeating part; the mean is removed.
void FillSignal(const int16_t* samples, Part part, uint32_t count) {
    double mean = 0;
    for (uint32_t i = 0; i < count; ++i) {
        Signal[i] = samples[part.start + i % part.count];
        mean += Signal[i];
    }
    mean /= count;
    for (uint32_t i = 0; i < count; ++i) Signal[i] -= mean;
    for (uint32_t i = count; i < SignalSize; ++i) Signal[i] = 0;
}

// Brightness in Hz: the frequency of the sine whose sample-to-sample change
// has the same size against its level as the signal's.
double Brightness(uint32_t count) {
    double level = 0;
    double change = 0;
    for (uint32_t i = 0; i < count; ++i) level += Signal[i] * Signal[i];
    for (uint32_t i = 1; i < count; ++i) change += (Signal[i] - Signal[i - 1]) * (Signal[i] - Signal[i - 1]);
    if (level <= 0) return 0;
    const double ratio = change / level; // 2 - 2 cos(w) for a sine
    const double half = 1.0 - ratio / 2.0;
    const double w = std::acos(half < -1.0 ? -1.0 : half > 1.0 ? 1.0 : half);
    return w * SampleRate / (2.0 * std::numbers::pi);
}

// The difference function of Signal[0..count) into Difference[0..lags], made
// cumulative-mean normalised; returns the highest lag.
uint32_t NormalisedDifference(uint32_t count) {
    const uint32_t window = count / 2;
    const uint32_t lags = count - window;
    for (uint32_t i = 0; i < SignalSize; ++i) Head[i] = i < window ? Signal[i] : 0.0;
    fftw_execute(SignalPlan);
    fftw_execute(HeadPlan);
    // conj(head) * signal gives sum over j of head[j] * signal[j + lag]; the
    // window is short enough that no lag wraps round.
    for (uint32_t k = 0; k < SpectrumSize; ++k) {
        const double re = HeadSpectrum[k][0] * SignalSpectrum[k][0] + HeadSpectrum[k][1] * SignalSpectrum[k][1];
        const double im = HeadSpectrum[k][0] * SignalSpectrum[k][1] - HeadSpectrum[k][1] * SignalSpectrum[k][0];
        SignalSpectrum[k][0] = re;
        SignalSpectrum[k][1] = im;
    }
    fftw_execute(CorrelationPlan);
    Energy[0] = 0;
    for (uint32_t i = 0; i < count; ++i) Energy[i + 1] = Energy[i] + Signal[i] * Signal[i];
    Difference[0] = 1.0;
    double running = 0;
    for (uint32_t lag = 1; lag <= lags; ++lag) {
        // One minus the normalised correlation: a window and the one a lag
        // later that differ only in level (a decaying tone) still match.
        const double correlation = Correlation[lag] / SignalSize;
        const double levels = Energy[window] * (Energy[lag + window] - Energy[lag]);
        double d = levels > 0 ? 1.0 - correlation / std::sqrt(levels) : 1.0;
        if (d < 0) d = 0;
        running += d;
        Difference[lag] = running > 0 ? d * lag / running : 1.0;
    }
    return lags;
}

struct Dip {
    double lag; // interpolated; 0: none
    double depth;
};

// The first dip below DipThreshold (its local minimum), else the deepest one.
Dip FindPeriod(uint32_t lags) {
    if (lags < ShortestLag + 1) return {0, 1.0};
    uint32_t best = ShortestLag;
    for (uint32_t lag = ShortestLag; lag <= lags; ++lag) {
        if (Difference[lag] < DipThreshold) {
            while (lag < lags && Difference[lag + 1] < Difference[lag]) ++lag;
            best = lag;
            break;
        }
        if (Difference[lag] < Difference[best]) best = lag;
    }
    double lag = best;
    if (best > ShortestLag && best < lags) {
        const double a = Difference[best - 1], b = Difference[best], c = Difference[best + 1];
        const double curve = a - 2.0 * b + c;
        if (curve > 0) {
            const double shift = (a - c) / (2.0 * curve);
            if (shift > -1.0 && shift < 1.0) lag += shift;
        }
    }
    return {lag, Difference[best]};
}

uint8_t DrumKeyOf(double brightness, uint32_t decayMs, bool pitchTrace) {
    for (const DrumRule& rule : DrumRules) {
        if (brightness >= rule.brightnessBelow || decayMs > rule.decayAtMost) continue;
        if (rule.needsPitch && !pitchTrace) continue;
        return rule.key;
    }
    return SnareKey;
}

uint32_t Frequency16(double hz) {
    const double value = std::round(hz * 65536.0);
    return value < 1.0 ? 0u : value > 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

uint16_t Confidence(double share) {
    const double value = std::round(1000.0 * share);
    return static_cast<uint16_t>(value < 0 ? 0 : value > 1000 ? 1000 : value);
}

} // namespace

void UseSampleAnalysisWisdom(const char* wisdom) { PlanWisdom = wisdom; }

void PrepareSampleAnalysis() {
    if (SignalPlan != nullptr) return;
    if (PlanWisdom != nullptr && *PlanWisdom != '\0') (void)fftw_import_wisdom_from_string(PlanWisdom);
    const int size = static_cast<int>(SignalSize);
    SignalPlan = fftw_plan_dft_r2c_1d(size, Signal, SignalSpectrum, FFTW_ESTIMATE);
    HeadPlan = fftw_plan_dft_r2c_1d(size, Head, HeadSpectrum, FFTW_ESTIMATE);
    CorrelationPlan = fftw_plan_dft_c2r_1d(size, SignalSpectrum, Correlation, FFTW_ESTIMATE);
}

void ReleaseSampleAnalysis() {
    if (SignalPlan == nullptr) return;
    fftw_destroy_plan(SignalPlan);
    fftw_destroy_plan(HeadPlan);
    fftw_destroy_plan(CorrelationPlan);
    SignalPlan = HeadPlan = CorrelationPlan = nullptr;
    fftw_cleanup();
}

SampleAnalysis AnalyseSample(const int16_t* samples, uint32_t length, uint32_t loopStart, bool looped) {
    SampleAnalysis result{0, true, 0, 0, 0};
    if (samples == nullptr || length == 0) return result;
    if (length > VoiceSampleLimit) length = VoiceSampleLimit;
    if (loopStart > length) loopStart = length;
    if (loopStart == length) looped = false;
    PrepareSampleAnalysis();

    const uint32_t blocks = MeasureEnvelope(samples, length);
    const uint32_t peak = PeakBlock(blocks);
    const double peakLevel = BlockLevel[peak];
    if (peakLevel < 1.0) return result; // silence: nothing to tell

    // The steady part: the loop unless it is only a quiet tail, else the
    // one-shot from its peak until it has died away.
    const uint32_t loopCount = length - loopStart;
    const double loopLevel = looped ? RootMeanSquare(samples + loopStart, loopCount) : 0.0;
    const bool loopSounds = looped && loopLevel >= QuietLoopLevel * peakLevel;
    Part steady{loopStart, loopCount};
    uint32_t count = SignalSize;
    if (!loopSounds) {
        const uint32_t end = FirstBlockBelow(peak, blocks, SteadyFloor) * EnvelopeBlock;
        steady.start = peak * EnvelopeBlock;
        steady.count = (end < length ? end : length) - steady.start;
        if (steady.count < ShortestSignal) steady.count = length - steady.start;
        if (steady.count < ShortestSignal && length >= ShortestSignal) {
            steady.start = length - ShortestSignal;
            steady.count = ShortestSignal;
        }
        count = steady.count < SignalSize ? steady.count : SignalSize;
    }
    result.loudness = static_cast<uint32_t>(std::lround(RootMeanSquare(samples + steady.start, steady.count)));
    if (count < ShortestSignal) return result; // too short to tell

    FillSignal(samples, steady, count);
    const double brightness = Brightness(count);
    const Dip dip = FindPeriod(NormalisedDifference(count));

    // Decay: how long the sound takes to fall 20 dB from its peak.
    const uint32_t decayBlock = FirstBlockBelow(peak, blocks, DecayFloor);
    const uint32_t decayMs =
        loopSounds && loopLevel >= DecayFloor * peakLevel && decayBlock == blocks
            ? Sustained
            : static_cast<uint32_t>((decayBlock - peak) * EnvelopeBlock * 1000.0 / SampleRate);

    bool tonal = dip.lag > 0 && dip.depth < TonalThreshold;
    double lag = dip.lag;
    if (tonal && loopSounds) {
        // A whole number of periods in the loop fixes the period exactly.
        const double periods = std::round(loopCount / lag);
        if (periods >= 1.0) {
            const double whole = loopCount / periods;
            if (std::fabs(1200.0 * std::log2(whole / lag)) < SnapCents) lag = whole;
        }
        // A noise loop repeats only as a whole, and sounds far brighter than
        // a tone of that period.
        const double periodHz = SampleRate / lag;
        if (lag > loopCount / 2.0 && brightness > NoiseLoopHarmonic * periodHz && brightness > NoiseLoopBrightness)
            tonal = false;
    }
    // A one-shot that dies away at once is a hit unless it rings clearly
    // for a good number of periods.
    if (tonal && !loopSounds && decayMs < ShortDecayMs &&
        (dip.depth >= DipThreshold || steady.count < ShortRingPeriods * lag))
        tonal = false;
    if (tonal) {
        result.frequency16 = Frequency16(SampleRate / lag);
        result.confidence = Confidence(1.0 - dip.depth);
        return result;
    }
    result.tonal = false;
    result.drumKey = DrumKeyOf(brightness, decayMs, dip.depth < PitchTrace);
    result.confidence = Confidence(dip.depth < TonalThreshold ? 0.75 : dip.depth > 1.0 ? 1.0 : dip.depth);
    return result;
}
