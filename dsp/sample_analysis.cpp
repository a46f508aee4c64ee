// The analysis of a decoded sample.
//
// Pitch: the cumulative mean normalised difference function, built on the
// level-normalised correlation, of the steady signal (the loop repeated, or a
// one-shot's part from its peak until it has died away). The first dip below
// a threshold is taken, so that a multiple of the period never is, with
// parabolic interpolation between lags. The correlation comes from FFTW: its
// plans are made once over fixed arrays, and every analysis reuses them. For
// a loop that holds a whole number of periods the period is then exactly the
// loop length over that number, or over the higher number that the loop's
// strongest partials share (a loop holding a chord of harmonics).
//
// Drums: no clear dip (noise); a loop whose only period is the loop itself
// while its sound is far brighter than that period allows (a noise loop), or
// whose period does not fit it and is not clear, or whose passes never
// repeat; a one-shot gone within a few tens of milliseconds that does not
// ring, or a click; a one-shot whose pitch track (windows over its sounding
// part) glides, mostly has no period, or drifts with an unclear period. The
// drum key follows the brightness, how fast the sound dies away and the tone
// it carries, as the sound is heard at the pitch a note keys it at.
#include "dsp/sample_analysis.h"

#include <fftw3.h>

#include <algorithm>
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
constexpr double SoundingFloor = 1.0 / 32; // a one-shot sounds until peak/32 (-30 dB)
constexpr double QuietLoopLevel = 1.0 / 16; // a loop below peak/16 is a silent tail
constexpr uint32_t Sustained = 0xFFFFFFFF;
constexpr uint32_t ShortDecayMs = 25;      // a one-shot gone this fast is a hit...
constexpr double ShortRingPeriods = 8.0;   // ...unless it rings this many periods

// A noise loop: its period is its length, yet it is this many times brighter
// than such a period's harmonics could make it, and bright in itself.
// Short loops have room for fewer harmonics: one harmonic in this many
// samples counts.
constexpr double NoiseLoopHarmonic = 24.0;
constexpr double NoiseLoopSamplesPerHarmonic = 4.5;
constexpr double NoiseLoopBrightness = 2500.0;

alignas(64) double Signal[SignalSize];
alignas(64) double Head[SignalSize];
alignas(64) double Correlation[SignalSize];
alignas(64) fftw_complex SignalSpectrum[SpectrumSize];
alignas(64) fftw_complex HeadSpectrum[SpectrumSize];
double Difference[SignalSize / 2 + 1];
double PartialPower[SpectrumSize]; // by partial of a loop stretched over the transform
double Energy[SignalSize + 1]; // prefix sums of the squared signal
double BlockLevel[EnvelopeBlocks];

fftw_plan SignalPlan = nullptr;
fftw_plan HeadPlan = nullptr;
fftw_plan CorrelationPlan = nullptr;
const char* PlanWisdom = nullptr;

// The drum keys of drums without a tone, by brightness (Hz, below) and
// decay (ms, at most), as they sound; the first row that fits is taken.
struct DrumRule {
    double brightnessBelow;
    uint32_t decayAtMost;
    uint8_t key;
};
constexpr DrumRule DrumRules[] = {
    {700.0, Sustained, BassDrumKey},
    {3000.0, Sustained, SnareKey},
    {6500.0, 300, SnareKey},
    {6500.0, Sustained, CrashKey},
    {9000.0, 120, ClosedHiHatKey},
    {9000.0, 600, OpenHiHatKey},
    {9000.0, Sustained, CrashKey},
    {1e9, 120, ClosedHiHatKey},
    {1e9, Sustained, OpenHiHatKey},
};
// A drum with a tone: a kick when it sweeps this far or sounds this low,
// or when it is little more than that tone (its brightness within
// DarkToneRatio of it) and sounds below DarkKickToneBelow; else the tom whose
// band holds the tone (Hz, below), low floor to high.
constexpr double KickSweepCents = 400.0;
constexpr double KickToneBelow = 90.0;
constexpr double DarkToneRatio = 1.5;
constexpr double DarkKickToneBelow = 130.0;
struct TomBand {
    double toneBelow;
    uint8_t key;
};
constexpr TomBand TomBands[] = {
    {100.0, LowFloorTomKey}, {115.0, HighFloorTomKey}, {130.0, LowTomKey},
    {150.0, LowMidTomKey},   {175.0, HighMidTomKey},   {1e9, HighTomKey},
};
constexpr double HighestTomBandSpan = 175.0 / 150.0; // the high tom's band, for its middle

// The pitch track of a one-shot: windows of PitchWindow samples, about half
// overlapping, over its sounding part. Its pitch moving more than GlideCents
// away from the first periodic window, or mostly unperiodic windows, make it
// a drum; a step between neighbours of more than OctaveStepCents is taken
// for a misread octave and left out.
constexpr uint32_t PitchWindow = 1024;
constexpr uint32_t PitchWindows = 8;
constexpr uint32_t ShortestPitchTrack = PitchWindow + PitchWindow / 4;
constexpr double GlideCents = 150.0;
// A one-shot whose period is not clear (a dip above UnclearDip) is noise
// ringing at a resonance when its pitch also drifts, the more the clearer
// it is: by DriftCents at a dip of TonalThreshold, by twice that half-way
// to UnclearDip, and by any amount at UnclearDip itself. So neither a little
// more noise nor a little more vibrato turns a tone into a drum at once.
constexpr double UnclearDip = 0.1;
constexpr double DriftCents = 50.0;
bool DriftsLikeRingingNoise(double depth, double sweepCents) {
    return depth > UnclearDip && (depth - UnclearDip) * sweepCents > (TonalThreshold - UnclearDip) * DriftCents;
}
constexpr double OctaveStepCents = 700.0;
// Samples shorter than this are clicks, however they ring.
constexpr uint32_t ClickSamples = 800;
// A loop whose period does not fit it a whole number of times is a tone
// only when its period is this clear.
constexpr double UnfittedLoopDip = 0.05;
// A loop holding a chord of partials: the fewest strongest partials that
// hold StrongShare of the power, at most StrongPartials, give the
// fundamental by their common divisor when that carries FundamentalShare.
constexpr uint32_t StrongPartials = 8;
constexpr double StrongShare = 0.6;
constexpr double FundamentalShare = 0.5;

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

// The first block before peak whose level is at least floor times the
// peak's (the sound's onset); peak when there is none before it.
uint32_t FirstBlockAbove(uint32_t peak, double floor) {
    for (uint32_t b = 0; b < peak; ++b)
        if (BlockLevel[b] >= floor * BlockLevel[peak]) return b;
    return peak;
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

double Cents(double to, double from) { return 1200.0 * std::log2(to / from); }

struct PitchTrack {
    double tone;       // Hz, the middle window's; 0: none periodic
    double sweepCents; // the farthest the pitch moves from the first periodic window
    uint32_t windows;
    uint32_t periodic;
};

// The pitch of each window over part (PitchWindows at most).
PitchTrack TrackPitch(const int16_t* samples, Part part) {
    PitchTrack track{0, 0, 0, 0};
    if (part.count < ShortestPitchTrack) return track;
    const uint32_t hop = PitchWindow / 2;
    // Two windows at least, overlapping more on a short part, so that a
    // short glide is seen to move.
    uint32_t windows = std::max(2u, 1 + (part.count - PitchWindow) / hop);
    if (windows > PitchWindows) windows = PitchWindows;
    const uint32_t stride = windows > 1 ? (part.count - PitchWindow) / (windows - 1) : 0;
    double last = 0, drift = 0, hz[PitchWindows] = {}; // last: 0 until the first periodic window
    for (uint32_t w = 0; w < windows; ++w) {
        FillSignal(samples, Part{part.start + w * stride, PitchWindow}, PitchWindow);
        const Dip dip = FindPeriod(NormalisedDifference(PitchWindow));
        ++track.windows;
        if (dip.lag <= 0 || dip.depth >= TonalThreshold) continue;
        const double now = SampleRate / dip.lag;
        hz[track.periodic++] = now;
        if (last == 0) {
            last = now;
            continue;
        }
        const double step = Cents(now, last);
        if (std::fabs(step) > OctaveStepCents) continue;
        drift += step;
        last = now;
        if (std::fabs(drift) > track.sweepCents) track.sweepCents = std::fabs(drift);
    }
    if (track.periodic > 0) track.tone = hz[track.periodic / 2];
    return track;
}

uint32_t Gcd(uint32_t a, uint32_t b) {
    while (b != 0) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The loop resampled to SignalSize points, less its mean, and its spectrum.
void TakeLoopSpectrum(const int16_t* loop, uint32_t count) {
    const double step = static_cast<double>(count) / SignalSize;
    double mean = 0;
    for (uint32_t i = 0; i < SignalSize; ++i) {
        const double at = i * step;
        const auto j = static_cast<uint32_t>(at);
        const double f = at - j;
        Signal[i] = (1.0 - f) * loop[j] + f * loop[(j + 1) % count];
        mean += Signal[i];
    }
    mean /= SignalSize;
    for (double& v : Signal) v -= mean;
    fftw_execute(SignalPlan);
}

// The power of partials 1 to `partials`, in PartialPower; returns their sum.
double TakePartialPowers(uint32_t partials) {
    double total = 0;
    for (uint32_t k = 1; k <= partials; ++k) {
        PartialPower[k] = SignalSpectrum[k][0] * SignalSpectrum[k][0] + SignalSpectrum[k][1] * SignalSpectrum[k][1];
        total += PartialPower[k];
    }
    return total;
}

// The strongest partials, at most StrongPartials of them, until they hold
// StrongShare of the power: their numbers in `taken`, their greatest common
// divisor and their power.
struct StrongPartialSet {
    uint32_t divisor;
    double power;
};

StrongPartialSet TakeStrongPartials(uint32_t partials, double total, uint32_t* taken) {
    uint32_t divisor = 0;
    double strong = 0;
    for (uint32_t n = 0; n < StrongPartials && strong < StrongShare * total; ++n) {
        uint32_t best = 0;
        for (uint32_t k = 1; k <= partials; ++k) {
            bool used = false;
            for (uint32_t t = 0; t < n; ++t) used = used || taken[t] == k;
            if (!used && (best == 0 || PartialPower[k] > PartialPower[best])) best = k;
        }
        if (best == 0) break;
        taken[n] = best;
        strong += PartialPower[best];
        divisor = Gcd(divisor, best);
    }
    return {divisor, strong};
}

// The number of periods in a loop of count samples that most of its power
// shares: periods, or a multiple of it when the strongest few partials of
// the loop frequency lie on the multiples of a higher common fundamental.
// One pass of the loop is stretched over the transform, so that bin k holds
// partial k.
uint32_t SharedPeriods(const int16_t* loop, uint32_t count, uint32_t periods) {
    if (count > SignalSize || count < 2 * ShortestLag) return periods;
    TakeLoopSpectrum(loop, count);
    const uint32_t partials = count / 2 < SpectrumSize - 1 ? count / 2 : SpectrumSize - 1;
    const double total = TakePartialPowers(partials);
    if (total <= 0) return periods;
    uint32_t taken[StrongPartials] = {};
    const StrongPartialSet set = TakeStrongPartials(partials, total, taken);
    const uint32_t divisor = set.divisor;
    const double strong = set.power;
    // A lone strong partial, or a fundamental with room for fewer than four
    // harmonics, tells nothing beyond the period found.
    if (strong < StrongShare * total || taken[1] == 0 || divisor > partials / 4 || divisor <= periods ||
        divisor % periods != 0)
        return periods;
    double shared = 0;
    for (uint32_t k = divisor; k <= partials; k += divisor) shared += PartialPower[k];
    return shared >= FundamentalShare * total ? divisor : periods;
}

// The period of a loop of count samples holding `periods` whole periods of
// about `lag`: count / periods, or the shorter period of the common
// fundamental its strongest partials share. Where the difference function
// found a period shorter than the loop, that fundamental must show as a dip
// there too: a tone strongest on its even harmonics is not an octave higher
// while its odd ones still repeat only with the longer period. A loop that
// is its own only period (periods 1) leaves the difference function nothing
// to tell, and its partials decide.
double ConfirmedPeriod(const int16_t* loop, uint32_t count, uint32_t periods, double lag) {
    const uint32_t shared = SharedPeriods(loop, count, periods);
    const double exact = count / static_cast<double>(periods);
    if (shared == periods) return exact;
    const double shorter = count / static_cast<double>(shared);
    const auto below = static_cast<uint32_t>(shorter);
    const bool confirmed = periods == 1 || (below >= 1 && below + 1 < static_cast<uint32_t>(lag) &&
                                            std::min(Difference[below], Difference[below + 1]) < DipThreshold);
    return confirmed ? shorter : exact;
}

uint32_t Frequency16(double hz) {
    const double value = std::round(hz * 65536.0);
    return value < 1.0 ? 0u : value > 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// A drum sound's field: below DrumSustained, which has its own meaning.
uint16_t Field16(double value) {
    return static_cast<uint16_t>(value < 0 ? 0 : value >= DrumSustained ? DrumSustained - 1 : std::lround(value));
}

uint16_t Confidence(double share) {
    const double value = std::round(1000.0 * share);
    return static_cast<uint16_t>(value < 0 ? 0 : value > 1000 ? 1000 : value);
}

} // namespace

uint8_t DrumKeyAt(const DrumSound& sound, uint32_t pitch) {
    const double rate = (pitch != 0 ? pitch : 0x1000) / 4096.0;
    if (sound.tone != 0) {
        const double tone = sound.tone * rate;
        const bool dark = sound.brightness < DarkToneRatio * sound.tone;
        if (sound.sweepCents >= KickSweepCents || tone < KickToneBelow || (dark && tone < DarkKickToneBelow))
            return BassDrumKey;
        for (const TomBand& band : TomBands)
            if (tone < band.toneBelow) return band.key;
    }
    const double brightness = sound.brightness * rate;
    const double decay = sound.decayMs == DrumSustained ? Sustained : sound.decayMs / rate;
    for (const DrumRule& rule : DrumRules)
        if (brightness < rule.brightnessBelow && decay <= rule.decayAtMost) return rule.key;
    return SnareKey;
}

uint32_t PitchOfTomKey(const DrumSound& sound, uint8_t key) {
    if (sound.tone == 0) return 0;
    double low = KickToneBelow;
    for (const TomBand& band : TomBands) {
        const double high = band.toneBelow < 1e9 ? band.toneBelow : low * HighestTomBandSpan;
        if (band.key == key) {
            const double pitch = std::round(4096.0 * std::sqrt(low * high) / sound.tone);
            if (pitch < 1.0 || pitch > 0x3FFF) return 0;
            const auto p = static_cast<uint32_t>(pitch);
            return DrumKeyAt(sound, p) == key ? p : 0;
        }
        low = band.toneBelow;
    }
    return 0;
}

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

SampleAnalysis AnalyseSample(const int16_t* samples, uint32_t length, uint32_t loopStart, bool looped,
                             bool loopRepeats) {
    SampleAnalysis result = NoSampleAnalysis;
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
    // one-shot from its peak until it has died away. A loop that never
    // repeats exactly is taken as its passes are, one after another.
    const uint32_t loopCount = length - loopStart;
    const double loopLevel = looped ? RootMeanSquare(samples + loopStart, loopCount) : 0.0;
    const bool loopSounds = looped && loopLevel >= QuietLoopLevel * peakLevel;
    const bool exactLoop = loopSounds && loopRepeats;
    Part steady{loopStart, loopCount};
    uint32_t count = SignalSize;
    if (loopSounds && !loopRepeats) {
        count = loopCount < SignalSize ? loopCount : SignalSize;
        steady.count = count;
    } else if (!loopSounds) {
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
    if (tonal && exactLoop) {
        // A whole number of periods in the loop fixes the period exactly;
        // a period that does not fit the loop is noise ringing unless it
        // is very clear.
        const double periods = std::round(loopCount / lag);
        bool fitted = false;
        if (periods >= 1.0) {
            const double whole = loopCount / periods;
            fitted = std::fabs(Cents(whole, lag)) < SnapCents;
            if (fitted) lag = ConfirmedPeriod(samples + loopStart, loopCount, static_cast<uint32_t>(periods), lag);
        }
        if (!fitted && dip.depth >= UnfittedLoopDip) tonal = false;
        // A noise loop repeats only as a whole, and sounds far brighter than
        // a tone of that period.
        const double periodHz = SampleRate / lag;
        const double harmonic = std::min(NoiseLoopHarmonic, loopCount / NoiseLoopSamplesPerHarmonic);
        if (lag > loopCount / 2.0 && brightness > harmonic * periodHz && brightness > NoiseLoopBrightness)
            tonal = false;
    }
    // Passes that never repeat: a period far below the brightness is only
    // the cycle the filter's noise runs through.
    if (tonal && loopSounds && !loopRepeats && brightness > NoiseLoopHarmonic * SampleRate / lag &&
        brightness > NoiseLoopBrightness)
        tonal = false;
    PitchTrack track{0, 0, 0, 0};
    if (!loopSounds) {
        // A one-shot that dies away at once is a hit unless it rings clearly
        // for a good number of periods; a click is a hit however it rings.
        if (tonal && decayMs < ShortDecayMs &&
            (dip.depth >= DipThreshold || steady.count < ShortRingPeriods * lag || length < ClickSamples))
            tonal = false;
        // A pitch that glides, or that most of the sound does not hold, is
        // a drum's.
        // The track runs from the peak while the sound lasts long enough for
        // it; a short hit that swells to its peak is tracked from its onset,
        // where a kick's sweep starts.
        const uint32_t soundEnd = std::min(FirstBlockBelow(peak, blocks, SoundingFloor) * EnvelopeBlock, length);
        uint32_t soundStart = peak * EnvelopeBlock;
        if (soundEnd - soundStart < ShortestPitchTrack)
            soundStart = FirstBlockAbove(peak, SoundingFloor) * EnvelopeBlock;
        track = TrackPitch(samples, Part{soundStart, soundEnd - soundStart});
        if (tonal && track.windows > 0 &&
            (track.sweepCents > GlideCents || 2 * track.periodic < track.windows ||
             DriftsLikeRingingNoise(dip.depth, track.sweepCents)))
            tonal = false;
    }
    if (tonal) {
        result.frequency16 = Frequency16(SampleRate / lag);
        result.confidence = Confidence(1.0 - dip.depth);
        return result;
    }
    result.drum = DrumSound{Field16(brightness < 1 ? 1 : brightness),
                            decayMs == Sustained ? DrumSustained : Field16(decayMs), Field16(track.tone),
                            Field16(track.sweepCents)};
    result.tonal = false;
    result.drumKey = DrumKeyAt(result.drum, 0x1000);
    result.confidence = Confidence(dip.depth < TonalThreshold ? 0.75 : dip.depth > 1.0 ? 1.0 : dip.depth);
    return result;
}
