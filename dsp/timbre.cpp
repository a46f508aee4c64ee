// The sound of an instrument as the song plays it, and the GM program of its family.
#include "dsp/timbre.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sdsp/tables.h"

namespace {

constexpr double FullScale = 32768.0;
constexpr double ChipRate = 32000.0;     // samples a second at pitch $1000, and the envelope's clock
constexpr uint32_t HarmonicWindow = 2048; // samples of the steady part the harmonics are measured over
constexpr uint32_t FullEnvelope = 0x7FF;
constexpr uint32_t SamplesPerMs = 32;
constexpr uint32_t JudgedMs = 1000;       // the first second after a key-on
constexpr float AudibleFloor = 1e-5f;     // -100 dB: silence, for the fall

// A sample as the voice reads it: its head, then the loop over and over, or
// silence after a one-shot.
struct SampleReader {
    const int16_t* samples;
    uint32_t length, loopStart;
    bool looped;
    double At(uint64_t index) const {
        if (index < length) return samples[index] / FullScale;
        if (!looped || loopStart >= length) return 0.0;
        return samples[loopStart + (index - loopStart) % (length - loopStart)] / FullScale;
    }
};

float Rms(const SampleReader& reader, uint64_t from, uint32_t count) {
    double sum = 0.0;
    for (uint32_t i = 0; i < count; ++i) {
        const double v = reader.At(from + i);
        sum += v * v;
    }
    return count == 0 ? 0.0f : static_cast<float>(std::sqrt(sum / count));
}

// The amplitude of the frequency `cycles` (per sample) in a Hann-windowed
// stretch of the sample (Goertzel's recurrence).
struct HannWindow {
    float weight[HarmonicWindow];
    HannWindow() {
        for (uint32_t n = 0; n < HarmonicWindow; ++n)
            weight[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (HarmonicWindow - 1)));
    }
};
const HannWindow Hann;

// The steady stretch, windowed once for all the harmonics.
float Windowed[HarmonicWindow]; // main thread only

float AmplitudeAt(double cycles) {
    const double w = 2.0 * std::numbers::pi * cycles;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (uint32_t n = 0; n < HarmonicWindow; ++n) {
        const double s0 = Windowed[n] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return static_cast<float>(std::sqrt(std::max(power, 0.0)) * 4.0 / HarmonicWindow); // a full-scale sine gives 1
}

enum class EnvelopePhase : uint8_t { Attack, Decay, Sustain };

float Db(float amplitude) { return 20.0f * std::log10(std::max(amplitude, AudibleFloor)); }

} // namespace

SampleTimbre MeasureSampleTimbre(const int16_t* samples, uint32_t length, uint32_t loopStart, bool looped,
                                 bool loopRepeats, uint32_t frequency16) {
    SampleTimbre timbre{};
    if (samples == nullptr || length == 0) return timbre;
    const bool repeating = looped && loopStart < length;
    const SampleReader reader{samples, length, loopStart, repeating && loopRepeats};
    timbre.measured = true;
    timbre.looped = repeating;
    timbre.loopPoints = repeating && loopRepeats ? length - loopStart : 0;
    const uint32_t headBlocks = (length + TimbreBlockSamples - 1) / TimbreBlockSamples;
    // A loop sounds at its own level after the first pass (loopLevel).
    timbre.blocks = std::min(headBlocks, TimbreBlockCount);
    uint32_t loudest = 0;
    for (uint32_t b = 0; b < timbre.blocks; ++b) {
        timbre.blockLevel[b] = Rms(reader, uint64_t{b} * TimbreBlockSamples, TimbreBlockSamples);
        if (timbre.blockLevel[b] > timbre.blockLevel[loudest]) loudest = b;
    }
    // Passes that never repeat hold as their last stretch sounds.
    if (repeating) {
        const uint32_t loop = length - loopStart;
        const uint32_t tail = std::min(loop, HarmonicWindow);
        timbre.loopLevel = reader.looped ? Rms(reader, loopStart, loop) : Rms(reader, length - tail, tail);
    }
    const double cycles = frequency16 / 65536.0 / ChipRate; // of the fundamental, per sample
    if (cycles <= 0.0) return timbre;
    // The steady part: the loop, or a one-shot from its loudest block on.
    const uint64_t from = repeating ? loopStart : uint64_t{loudest} * TimbreBlockSamples;
    for (uint32_t n = 0; n < HarmonicWindow; ++n) Windowed[n] = static_cast<float>(reader.At(from + n)) * Hann.weight[n];
    for (uint32_t k = 1; k <= TimbreHarmonicCount && k * cycles < 0.5; ++k) timbre.harmonic[k - 1] = AmplitudeAt(k * cycles);
    return timbre;
}

namespace {

// The level the envelope would step to from e, and the rate of its steps.
struct EnvelopeStep {
    int32_t candidate;
    uint32_t rate;
};

int32_t ExponentialFall(int32_t e) { return e - 1 - ((e - 1) >> 8); }

EnvelopeStep AdsrStep(EnvelopePhase phase, uint8_t adsr1, uint8_t adsr2, int32_t e) {
    if (phase == EnvelopePhase::Attack) {
        const uint32_t ar = adsr1 & 0x0F;
        return {ar == 15 ? e + 1024 : e + 32, ar == 15 ? 31 : 2 * ar + 1};
    }
    if (phase == EnvelopePhase::Decay) return {ExponentialFall(e), 2u * ((adsr1 >> 4) & 7u) + 16};
    return {ExponentialFall(e), adsr2 & 0x1Fu};
}

// GAIN: direct (bit 7 clear), or one of its four slopes.
EnvelopeStep GainStep(uint8_t gain, int32_t e) {
    if ((gain & 0x80) == 0) return {(gain & 0x7F) * 16, 31};
    const uint32_t rate = gain & 0x1Fu;
    switch ((gain >> 5) & 3) {
    case 0: return {e - 32, rate};
    case 1: return {ExponentialFall(e), rate};
    case 2: return {e + 32, rate};
    default: return {e < 0x600 ? e + 32 : e + 8, rate};
    }
}

} // namespace

void EnvelopeCurve(uint8_t adsr1, uint8_t adsr2, uint8_t gain, uint16_t* level, uint32_t samples) {
    const bool adsr = (adsr1 & 0x80) != 0;
    EnvelopePhase phase = EnvelopePhase::Attack;
    int32_t e = 0;
    for (uint32_t t = 0; t < samples; ++t) {
        const EnvelopeStep step = adsr ? AdsrStep(phase, adsr1, adsr2, e) : GainStep(gain, e);
        int32_t candidate = step.candidate;
        const uint32_t rate = step.rate;
        const uint32_t sustainLevel = (adsr ? adsr2 : gain) >> 5;
        if (phase == EnvelopePhase::Decay && static_cast<uint32_t>(std::max(candidate, 0) >> 8) == sustainLevel)
            phase = EnvelopePhase::Sustain;
        if (candidate < 0 || candidate > static_cast<int32_t>(FullEnvelope)) {
            candidate = std::clamp(candidate, 0, static_cast<int32_t>(FullEnvelope));
            if (phase == EnvelopePhase::Attack) phase = EnvelopePhase::Decay;
        }
        if (rate != 0 && (t + 1) % EnvelopeRates[rate].period == 0) e = candidate;
        level[t] = static_cast<uint16_t>(e);
    }
}

namespace {

// The sample's loudness over its first JudgedMs as played (its level times
// its envelope, at the rate of its median key): the attack, the fall, the
// envelope points and the time held.
void JudgeLoudness(const SampleTimbre& timbre, const PlayedStyle& style, uint32_t frequency16, TimbreFacts& facts) {
    const double hz = frequency16 / 65536.0;
    const double ownKey = hz > 0.0 ? 69.0 + 12.0 * std::log2(hz / 440.0) : 69.0;
    const double key = style.notes != 0 ? style.medianKey : ownKey;
    facts.medianKey = static_cast<uint8_t>(std::clamp(std::lround(key), 0L, 127L));
    // The rate the sample is read at for that key: pitch / $1000, which the
    // 14-bit pitch register keeps below 4.
    const double speed = hz > 0.0 ? std::clamp(std::exp2((key - ownKey) / 12.0), 1.0 / 64.0, 4.0) : 1.0;
    static uint16_t envelope[JudgedMs * SamplesPerMs + 1];
    const bool played = style.notes != 0;
    // Unseen, the envelope counts as full at once (GAIN direct $7F).
    EnvelopeCurve(played ? style.adsr1 : 0, played ? style.adsr2 : 0, played ? style.gain : 0x7F, envelope,
                  JudgedMs * SamplesPerMs + 1);
    float amplitude[JudgedMs + 1];
    float loudest = 0.0f;
    for (uint32_t ms = 0; ms <= JudgedMs; ++ms) {
        const auto position = static_cast<uint64_t>(ms * SamplesPerMs * speed);
        const uint64_t block = position / TimbreBlockSamples;
        const float sample = block < timbre.blocks ? timbre.blockLevel[block] : timbre.loopLevel;
        amplitude[ms] = sample * envelope[ms * SamplesPerMs] / static_cast<float>(FullEnvelope);
        loudest = std::max(loudest, amplitude[ms]);
    }
    uint32_t attack = 0;
    while (attack < JudgedMs && amplitude[attack] < loudest * 0.708f) ++attack;
    facts.attackMs = static_cast<float>(attack);
    facts.fallDb = loudest > 0.0f ? Db(loudest) - Db(amplitude[JudgedMs]) : 0.0f;
    for (uint32_t p = 0; p < EnvelopePointCount; ++p)
        facts.levelDb[p] = loudest > 0.0f ? std::max(Db(amplitude[EnvelopePointMs[p]]) - Db(loudest), EnvelopeFloorDb)
                                          : EnvelopeFloorDb;
    facts.heldMs = played ? static_cast<float>(style.heldTicks) / 64.0f : static_cast<float>(JudgedMs);
}

// The harmonics' centroid and the odd ones' share of the overtones, and
// whether the loop is short.
void JudgeSpectrum(const SampleTimbre& timbre, TimbreFacts& facts) {
    double power = 0.0, weighted = 0.0, above = 0.0, odd = 0.0;
    for (uint32_t k = 1; k <= TimbreHarmonicCount; ++k) {
        const double p = double{timbre.harmonic[k - 1]} * timbre.harmonic[k - 1];
        power += p;
        weighted += k * p;
        if (k >= 2) above += p;
        if (k >= 3 && k % 2 == 1) odd += p;
    }
    facts.centroid = power > 0.0 ? static_cast<float>(weighted / power) : 0.0f;
    facts.oddShare = above > 0.0 ? static_cast<float>(odd / above) : 0.0f;
    facts.shortLoop = timbre.loopPoints != 0 && timbre.loopPoints <= ShortLoopPoints;
}

} // namespace

TimbreFacts JudgeTimbre(const SampleTimbre& timbre, const PlayedStyle& style, uint32_t frequency16) {
    TimbreFacts facts{};
    JudgeLoudness(timbre, style, frequency16, facts);
    JudgeSpectrum(timbre, facts);
    return facts;
}

ProgramFamily FamilyOfProgram(uint8_t program) { return static_cast<ProgramFamily>((program & 0x7F) / 8); }

namespace GmProgram {
constexpr uint8_t AcousticGrandPiano = 0, Glockenspiel = 9, Vibraphone = 11, Marimba = 12, DrawbarOrgan = 16,
                  NylonGuitar = 24, CleanGuitar = 27, FingerBass = 33, FretlessBass = 35, SynthBass1 = 38,
                  SynthBass2 = 39, PizzicatoStrings = 45, OrchestralHarp = 46, StringEnsemble1 = 48,
                  SlowStrings = 49, SynthStrings1 = 50, Trumpet = 56, BrassSection = 61, Oboe = 68, Clarinet = 71,
                  Flute = 73, SquareLead = 80, SawtoothLead = 81, CalliopeLead = 82, WarmPad = 89, PolysynthPad = 90,
                  SynthDrum = 118, Seashore = 122;
} // namespace GmProgram

uint8_t ProgramOfTimbre(const TimbreFacts& facts, bool tonal) {
    using namespace GmProgram;
    const bool plucked = facts.fallDb >= PluckedFallDb;
    const bool slow = facts.attackMs >= SlowAttackMs;
    const bool known = facts.centroid > 0.0f; // a pitch to measure harmonics at
    const bool dull = known && facts.centroid < 1.6f;
    const bool bright = known && facts.centroid >= 3.0f;
    const bool hollow = known && facts.centroid >= 1.3f && facts.oddShare >= 0.8f; // odd harmonics: square, clarinet
    if (!tonal) return plucked ? SynthDrum : Seashore;
    if (facts.medianKey < BassKeyBelow) {
        if (plucked) return FingerBass;
        if (facts.shortLoop) return bright ? SynthBass1 : SynthBass2;
        return FretlessBass;
    }
    if (plucked) {
        const bool quick = facts.fallDb >= 2.0f * PluckedFallDb; // 40 dB within the second: a short ring
        if (facts.medianKey >= 79) return bright ? Glockenspiel : Vibraphone;
        if (quick) return bright ? CleanGuitar : dull ? Marimba : PizzicatoStrings;
        if (facts.shortLoop) return NylonGuitar;
        return bright || !known ? AcousticGrandPiano : OrchestralHarp;
    }
    if (slow) {
        if (facts.shortLoop) return bright ? PolysynthPad : WarmPad;
        return facts.attackMs >= 5.0f * SlowAttackMs ? SlowStrings : dull ? SynthStrings1 : StringEnsemble1;
    }
    if (facts.shortLoop) {
        if (dull) return CalliopeLead;
        return hollow ? SquareLead : SawtoothLead;
    }
    if (!known) return DrawbarOrgan;
    if (dull) return Flute;
    if (hollow) return Clarinet;
    if (bright) return facts.centroid >= 5.0f ? BrassSection : Trumpet;
    return Oboe;
}

RuleFamily RuleFamilyOf(uint8_t program) {
    program &= 0x7F;
    if (program >= 32 && program <= 39) return RuleFamily::Bass;
    if (program <= 15 || (program >= 24 && program <= 31) || program == 45 || program == 46)
        return RuleFamily::PluckedOrMallet;
    if ((program >= 40 && program <= 44) || (program >= 48 && program <= 55) || (program >= 88 && program <= 95))
        return RuleFamily::StringsOrPads;
    if (program >= 80 && program <= 87) return RuleFamily::SynthLead;
    if ((program >= 16 && program <= 23) || (program >= 56 && program <= 79)) return RuleFamily::Winds;
    if (program >= 112) return RuleFamily::SoundEffects;
    return RuleFamily::None;
}

namespace {

constexpr double LowestBandHz = 60.0, HighestBandHz = 12000.0;

double Mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }

} // namespace

int32_t MelBandOf(double hz) {
    if (hz < LowestBandHz || hz >= HighestBandHz) return -1;
    const double low = Mel(LowestBandHz), high = Mel(HighestBandHz);
    const auto band = static_cast<int32_t>((Mel(hz) - low) / (high - low) * MelBandCount);
    return std::clamp(band, 0, static_cast<int32_t>(MelBandCount) - 1);
}

void FloorBands(const double* power, float* band) {
    double strongest = 0.0;
    for (uint32_t b = 0; b < MelBandCount; ++b) strongest = std::max(strongest, power[b]);
    for (uint32_t b = 0; b < MelBandCount; ++b) {
        const double db = strongest > 0.0 && power[b] > 0.0 ? 10.0 * std::log10(power[b] / strongest) : BandFloorDb;
        band[b] = std::max(static_cast<float>(db), BandFloorDb);
    }
}

SoundPrint PrintOfTimbre(const SampleTimbre& timbre, const TimbreFacts& facts) {
    SoundPrint print{};
    double power[MelBandCount] = {};
    const double keyHz = 440.0 * std::exp2((facts.medianKey - 69.0) / 12.0);
    for (uint32_t k = 1; k <= TimbreHarmonicCount; ++k) {
        const int32_t band = MelBandOf(k * keyHz);
        if (band >= 0) power[band] += double{timbre.harmonic[k - 1]} * timbre.harmonic[k - 1];
    }
    FloorBands(power, print.band);
    print.attackMs = facts.attackMs;
    print.fallDb = facts.fallDb;
    for (uint32_t p = 0; p < EnvelopePointCount; ++p) print.levelDb[p] = facts.levelDb[p];
    print.heldMs = facts.heldMs;
    return print;
}

float SoundDistance(const SoundPrint& a, const SoundPrint& b) {
    float bands = 0.0f;
    for (uint32_t i = 0; i < MelBandCount; ++i) bands += std::fabs(a.band[i] - b.band[i]);
    bands /= MelBandCount * 10.0f;
    const float attack = std::fabs(std::log2((a.attackMs + 5.0f) / (b.attackMs + 5.0f)));
    float heard = 0.0f;
    uint32_t points = 0;
    // The first point always counts: even a short note is heard to its first 50 ms.
    for (uint32_t p = 0; p < EnvelopePointCount && (p == 0 || EnvelopePointMs[p] <= a.heldMs); ++p, ++points)
        heard += std::fabs(a.levelDb[p] - b.levelDb[p]);
    heard /= static_cast<float>(points) * 20.0f;
    return bands + 0.5f * attack + 0.5f * heard;
}
