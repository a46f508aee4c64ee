// The S-DSP as a sequence of small steps at the clocks of its 32-clock sample
// period (RunClock), in the chip's own order; a period that no write splits
// runs whole in an order of its own with the same result (RunWholePeriod).
// Offsets below are clocks within the period that emits output sample n at
// offset 27; the voice work for that sample starts in the period before
// (voice 0's step at offset 30, its directory read at 21).
#include "sdsp/sdsp.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "sdsp/tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace DspRegister;

namespace {

struct Run {
    SDsp& dsp;
    uint8_t* ram;
    int16_t* out;
    int emitted;
};

// Rare in every use: a branch keeps the clamp off the chain of additions.
int Clamp16(int x) {
    if (x != static_cast<int16_t>(x)) [[unlikely]] return x < 0 ? -32768 : 32767;
    return x;
}
int Wrap16(int x) { return static_cast<int16_t>(x); }
int Signed(uint8_t value) { return static_cast<int8_t>(value); }
uint8_t VoiceBit(int voice) { return static_cast<uint8_t>(1u << voice); }
uint8_t& Register(Run& run, int voice, DspRegister::Name offset) { return run.dsp.registers[VoiceRegister(voice, offset)]; }
uint16_t ReadWord(const uint8_t* ram, uint16_t address) {
    return static_cast<uint16_t>(ram[address] | ram[static_cast<uint16_t>(address + 1)] << 8);
}
bool PollPeriod(const SDsp& dsp) { return (dsp.clock / SDspClocksPerSample) & 1; }

// Whether rate r (0-31) fires at this sample's counter value.
bool RateFires(const SDsp& dsp, int r) {
    const EnvelopeRateTest& test = EnvelopeRateTests.rate[r];
    return ((dsp.rateCounter + test.offset) & test.lowMask) == 0 && dsp.rateResidues[test.residue] == 0;
}

// The rates by the odd factor of their period (1, 3, 5; rate 0 is none of
// them), each family with one offset: of a family, the rates that fire are
// those whose period's power of two divides (counter + offset), when its
// residue is 0. By that power (0-11), the family's rates that fire, bit r
// for rate r.
constexpr int RateFamilies = 3;
constexpr int RateFamilyOffsets[RateFamilies] = {0, RateResidue3Offset, RateResidue5Offset};
constexpr auto FiringByPowerOfTwo = [] {
    struct Table {
        uint32_t rates[RateFamilies][12];
    } table{};
    for (int r = 1; r < 32; ++r) {
        const EnvelopeRateTest& test = EnvelopeRateTests.rate[r];
        for (int power = std::popcount(test.lowMask); power < 12; ++power) table.rates[test.residue][power] |= 1u << r;
    }
    return table;
}();

// Every rate that fires at this sample's counter value, bit r for rate r:
// one reckoning a sample for all voices.
uint32_t FiringRates(const SDsp& dsp) {
    uint32_t firing = 0;
    for (int family = 0; family < RateFamilies; ++family) {
        auto position = static_cast<unsigned>(dsp.rateCounter + RateFamilyOffsets[family]) | 1u << 11;
        uint32_t divides = dsp.rateResidues[family] == 0 ? ~0u : 0u; // the odd factor
        firing |= FiringByPowerOfTwo.rates[family][std::countr_zero(position)] & divides;
    }
    return firing;
}

// ---- The voice's reads before its step.

void ReadSource(Run& run, int v) { run.dsp.voices[v].source = Register(run, v, VoiceSource); }

// The directory entry of the source, ADSR1 and the pitch's low byte. This
// sample uses the entry only in the first step of a key-on (the start) or
// when its decode leaves the block (the loop: the last group is next and the
// counter calls for a decode), so the RAM is read only then: the same values.
bool LeavesBlockNow(const SDspVoice& voice) { return voice.brrOffset == 7 && voice.pitchCounter >= 0x4000; }

void ReadDirectoryEntry(Run& run, SDspVoice& voice) {
    auto entry = static_cast<uint16_t>(run.dsp.directoryLatch * 0x100 + voice.source * 4);
    voice.startAddress = ReadWord(run.ram, entry);
    voice.loopAddress = ReadWord(run.ram, static_cast<uint16_t>(entry + 2));
}

// leaving: whether to read the entry for a decode that leaves the block here
// (the whole-period run does it with the decode, on the same RAM).
[[gnu::always_inline]] inline void ReadDirectory(Run& run, int v, bool leaving = true) {
    SDspVoice& voice = run.dsp.voices[v];
    if (voice.keyOnDelay == 5 || (leaving && LeavesBlockNow(voice))) ReadDirectoryEntry(run, voice);
    voice.adsr1 = Register(run, v, VoiceAdsr1);
    voice.pitch = static_cast<uint16_t>((voice.pitch & 0x3F00) | Register(run, v, VoicePitchLow));
}

// PITCHH's bits 6 and 7 are not part of the pitch.
void ReadPitchHigh(Run& run, int v) {
    SDspVoice& voice = run.dsp.voices[v];
    voice.pitch = static_cast<uint16_t>((voice.pitch & 0xFF) | (Register(run, v, VoicePitchHigh) & 0x3F) << 8);
}

void ReadBrrHeader(Run& run, int v) {
    SDspVoice& voice = run.dsp.voices[v];
    voice.brrHeader = run.ram[voice.brrAddress];
}

// ---- The voice step.

// The four weights of each fraction, in the order of the samples they weigh.
constexpr auto GaussianWeightsByFraction = [] {
    struct Table {
        int16_t weights[256][4];
    } table{};
    for (int f = 0; f < 256; ++f) {
        table.weights[f][0] = GaussianWeights[255 - f];
        table.weights[f][1] = GaussianWeights[511 - f];
        table.weights[f][2] = GaussianWeights[256 + f];
        table.weights[f][3] = GaussianWeights[f];
    }
    return table;
}();

// The four samples the counter's position points at, oldest first, and their weights.
const int16_t* InterpolatedSamples(const SDspVoice& voice) {
    return voice.decoded + voice.decodedGroup * 4 + (voice.pitchCounter >> 12);
}
const int16_t* InterpolationWeights(const SDspVoice& voice) {
    return GaussianWeightsByFraction.weights[(voice.pitchCounter >> 4) & 0xFF];
}

[[gnu::always_inline]] inline int Interpolate(const SDspVoice& voice) {
    const int16_t* g = InterpolationWeights(voice);
    const int16_t* d = InterpolatedSamples(voice);
    // The first three terms wrap to 16 bits before the fourth is added.
    int t = ((g[0] * d[0]) >> 11) + ((g[1] * d[1]) >> 11) + ((g[2] * d[2]) >> 11);
    t = Wrap16(t) + ((g[3] * d[3]) >> 11);
    return Clamp16(t) & ~1;
}

// A key-on runs five steps before the voice sounds: the first moves to the
// source's start, the middle three decode the first twelve samples (the
// counter held at $4000), and the envelope stays 0 throughout.
void RunKeyOnDelay(SDspVoice& voice, bool& headerIgnored) {
    if (voice.keyOnDelay == 5) {
        voice.brrAddress = voice.startAddress;
        voice.brrOffset = 1;
        voice.hiddenEnvelope = 0;
        headerIgnored = true;
    }
    voice.envelope = 0;
    --voice.keyOnDelay;
    voice.pitchCounter = (voice.keyOnDelay & 3) ? 0x4000 : 0;
    voice.stepPitch = 0;
}

// fires(r): whether rate r fires at this sample.
template <class Fires>
[[gnu::always_inline]] inline void UpdateEnvelope(Run& run, int v, Fires fires) {
    SDspVoice& voice = run.dsp.voices[v];
    int e = voice.envelope;
    if (voice.phase == EnvelopePhase::Release) {
        voice.envelope = std::max(e - 8, 0);
        return;
    }
    int candidate;
    int rate;
    int sustainLevel;
    int exponentialStep = e - 1 - ((e - 1) >> 8);
    if (voice.adsr1 & 0x80) {
        uint8_t adsr2 = Register(run, v, VoiceAdsr2);
        sustainLevel = adsr2 >> 5;
        if (voice.phase == EnvelopePhase::Attack) {
            int attackRate = voice.adsr1 & 0x0F;
            candidate = attackRate == 15 ? e + 1024 : e + 32;
            rate = attackRate == 15 ? 31 : attackRate * 2 + 1;
        } else if (voice.phase == EnvelopePhase::Decay) {
            candidate = exponentialStep;
            rate = ((voice.adsr1 >> 4) & 7) * 2 + 16;
        } else {
            candidate = exponentialStep;
            rate = adsr2 & 0x1F;
        }
    } else {
        uint8_t gain = Register(run, v, VoiceGain);
        sustainLevel = gain >> 5;
        rate = gain & 0x1F;
        switch (gain >> 5) {
        case 4: candidate = e - 32; break;
        case 5: candidate = exponentialStep; break;
        case 6: candidate = e + 32; break;
        case 7: candidate = (voice.hiddenEnvelope >= 0 && voice.hiddenEnvelope < 0x600) ? e + 32 : e + 8; break;
        default: // direct
            candidate = (gain & 0x7F) * 16;
            rate = 31;
        }
    }
    if (voice.phase == EnvelopePhase::Decay && (candidate >> 8) == sustainLevel) voice.phase = EnvelopePhase::Sustain;
    voice.hiddenEnvelope = candidate;
    if (candidate < 0 || candidate > 0x7FF) {
        candidate = candidate < 0 ? 0 : 0x7FF;
        if (voice.phase == EnvelopePhase::Attack) voice.phase = EnvelopePhase::Decay;
    }
    if (fires(rate)) voice.envelope = candidate;
}

// interpolated() gives the voice's interpolated sample at its counter.
template <class Interpolated, class Fires>
[[gnu::always_inline]] inline void VoiceStep(Run& run, int v, Interpolated interpolated, Fires fires) {
    SDsp& dsp = run.dsp;
    SDspVoice& voice = dsp.voices[v];
    voice.passedEnd = false;
    voice.keyedOn = false;

    int step = voice.pitch;
    if (v > 0 && (dsp.pitchModulationLatch & VoiceBit(v))) step += ((dsp.voices[v - 1].output >> 5) * step) >> 10;
    voice.stepPitch = step;

    bool headerIgnored = false;
    if (voice.keyOnDelay) RunKeyOnDelay(voice, headerIgnored);

    // A silent envelope makes the output 0 whatever the sample is.
    if (voice.envelope == 0) {
        voice.output = 0;
    } else {
        int sample = (dsp.noiseEnableLatch & VoiceBit(v)) ? Wrap16(dsp.noise * 2) : interpolated();
        voice.output = ((sample * voice.envelope) >> 11) & ~1;
    }
    voice.envelopeReadback = static_cast<uint8_t>(voice.envelope >> 4);

    // A soft reset, or a block that ends without a loop, silences the voice
    // after this step's output.
    if ((dsp.registers[Flags] & FlagSoftReset) || (!headerIgnored && (voice.brrHeader & 3) == 1)) {
        voice.envelope = 0;
        voice.phase = EnvelopePhase::Release;
    }
    if (dsp.pollStep) {
        if (dsp.keyOffTaken & VoiceBit(v)) voice.phase = EnvelopePhase::Release;
        if (dsp.keyOnTaken & VoiceBit(v)) {
            voice.keyOnDelay = 5;
            voice.phase = EnvelopePhase::Attack;
            voice.keyedOn = true;
        }
    }
    if (!voice.keyOnDelay) UpdateEnvelope(run, v, fires);
}

// The voice step as the clock-by-clock run makes it, interpolating there.
[[gnu::always_inline]] inline void StepVoiceAtClock(Run& run, int v) {
    VoiceStep(
        run, v, [&] { return Interpolate(run.dsp.voices[v]); }, [&](int r) { return RateFires(run.dsp, r); });
}

// ---- Decoding, the pitch counter and the mix.

// The filters as data: x = s + a·aWhole + ((a·aPart) >> aShift) + b·bWhole +
// ((b·bPart) >> bShift), each term floored on its own, with a and b the last
// two decoded samples (15-bit). Filter 2 is s + 2a + (-3a >> 5) - b + (b >> 4).
struct BrrFilter {
    int aWhole, aPart, aShift, bWhole, bPart, bShift;
};
constexpr BrrFilter BrrFilters[4] = {
    {0, 0, 0, 0, 0, 0},
    {1, -1, 4, 0, 0, 0},
    {2, -3, 5, -1, 1, 4},
    {2, -13, 6, -1, 3, 4},
};

// Ranges 13-15 give -2048 for a negative nibble and 0 otherwise. The sum is
// clamped to 16 bits, then kept as 15, so that doubling it for the stored
// form wraps around. The four shifted nibbles do not depend on each other;
// only the filter runs from one sample to the next, with its constants
// folded in (one copy a filter).
template <int Filter>
void DecodeGroup(int bytes, int range, SDspVoice& voice, int16_t* group) {
    constexpr BrrFilter filter = BrrFilters[Filter];
    int shifted[4];
    for (int k = 0; k < 4; ++k) {
        int nibble = static_cast<int16_t>(bytes << (4 * k)) >> 12;
        shifted[k] = range <= 12 ? (nibble << range) >> 1 : (nibble >> 3) & -2048;
    }
    int a = voice.brrPrevious1;
    int b = voice.brrPrevious2;
    for (int k = 0; k < 4; ++k) {
        int s = shifted[k] + a * filter.aWhole + ((a * filter.aPart) >> filter.aShift) + b * filter.bWhole +
                ((b * filter.bPart) >> filter.bShift);
        // The clamp is rare: a branch keeps it off the chain from one sample to the next.
        if (s != static_cast<int16_t>(s)) [[unlikely]] s = s < 0 ? -32768 : 32767;
        int kept = static_cast<int>(static_cast<unsigned>(s) << 17) >> 17;
        b = a;
        a = kept;
        group[k] = group[k + 12] = static_cast<int16_t>(kept * 2);
    }
    voice.brrPrevious1 = static_cast<int16_t>(a);
    voice.brrPrevious2 = static_cast<int16_t>(b);
}

using GroupDecoder = void (*)(int bytes, int range, SDspVoice& voice, int16_t* group);
constexpr GroupDecoder GroupDecoders[4] = {DecodeGroup<0>, DecodeGroup<1>, DecodeGroup<2>, DecodeGroup<3>};

// Four samples from the current block's next two bytes, into the oldest group.
void DecodeBrrGroup(const uint8_t* ram, SDspVoice& voice) {
    int range = voice.brrHeader >> 4;
    auto address = static_cast<uint16_t>(voice.brrAddress + voice.brrOffset);
    int bytes = ram[address] << 8 | ram[static_cast<uint16_t>(address + 1)];
    GroupDecoders[(voice.brrHeader >> 2) & 3](bytes, range, voice, voice.decoded + voice.decodedGroup * 4);
    voice.decodedGroup = static_cast<uint8_t>(voice.decodedGroup == 2 ? 0 : voice.decodedGroup + 1);
    voice.brrOffset = static_cast<uint8_t>(voice.brrOffset + 2);
    if (voice.brrOffset >= 9) {
        // The end flag jumps to the loop address whether or not the loop flag is set.
        if (voice.brrHeader & 1) {
            voice.brrAddress = voice.loopAddress;
            voice.passedEnd = true;
        } else {
            voice.brrAddress = static_cast<uint16_t>(voice.brrAddress + 9);
        }
        voice.brrOffset = 1;
    }
}

[[gnu::always_inline]] inline void MixVoice(Run& run, int v, int side, DspRegister::Name volume) {
    SDsp& dsp = run.dsp;
    // Adding 0 leaves the clamped sums as they are.
    if (dsp.voices[v].output == 0 || (dsp.voiceMuteMask & VoiceBit(v))) return;
    int amount = (dsp.voices[v].output * Signed(Register(run, v, volume))) >> 7;
    dsp.mainSum[side] = Clamp16(dsp.mainSum[side] + amount);
    if (dsp.echoEnableLatch & VoiceBit(v)) dsp.echoSum[side] = Clamp16(dsp.echoSum[side] + amount);
}

[[gnu::always_inline]] inline void AdvancePitchCounter(SDspVoice& voice) {
    int counter = (voice.pitchCounter & 0x3FFF) + voice.stepPitch;
    if (counter > 0x7FFF) [[unlikely]] counter = 0x7FFF; // only with pitch modulation
    voice.pitchCounter = static_cast<uint16_t>(counter);
}

[[gnu::always_inline]] inline void DecodeAndAdvance(Run& run, int v) {
    SDspVoice& voice = run.dsp.voices[v];
    if (voice.pitchCounter >= 0x4000) DecodeBrrGroup(run.ram, voice);
    AdvancePitchCounter(voice);
}

[[gnu::always_inline]] inline void DecodeAndMixLeft(Run& run, int v) {
    DecodeAndAdvance(run, v);
    MixVoice(run, v, 0, VoiceVolumeLeft);
}

[[gnu::always_inline]] inline void MixRight(Run& run, int v) { MixVoice(run, v, 1, VoiceVolumeRight); }

// ---- Read-back: each value passes a holding byte two clocks before it shows.

void FillVoiceEnd(Run& run, int v) {
    const SDspVoice& voice = run.dsp.voices[v];
    uint8_t bits = run.dsp.registers[VoiceEnd];
    if (voice.keyedOn) bits = static_cast<uint8_t>(bits & ~VoiceBit(v));
    if (voice.passedEnd) bits |= VoiceBit(v);
    run.dsp.voiceEndHold = bits;
}
void PublishVoiceEnd(Run& run, int) { run.dsp.registers[VoiceEnd] = run.dsp.voiceEndHold; }
void FillOutput(Run& run, int v) { run.dsp.outputHold = static_cast<uint8_t>(run.dsp.voices[v].output >> 8); }
void PublishOutput(Run& run, int v) { Register(run, v, VoiceOutput) = run.dsp.outputHold; }
void FillEnvelope(Run& run, int v) { run.dsp.envelopeHold = run.dsp.voices[v].envelopeReadback; }
void PublishEnvelope(Run& run, int v) { Register(run, v, VoiceEnvelope) = run.dsp.envelopeHold; }

// ---- Global steps.

void LatchPitchModulation(Run& run) { run.dsp.pitchModulationLatch = run.dsp.registers[PitchModulation] & 0xFE; }

void LatchVoiceSettings(Run& run) {
    run.dsp.noiseEnableLatch = run.dsp.registers[NoiseEnable];
    run.dsp.echoEnableLatch = run.dsp.registers[EchoEnable];
    run.dsp.directoryLatch = run.dsp.registers[SourceDirectory];
}

// The bits the last poll took leave the pending KON 63 clocks after it, so a
// repeat written in between is lost.
void CleanUpKeyOn(Run& run) {
    if (PollPeriod(run.dsp)) run.dsp.keyOnPending = static_cast<uint8_t>(run.dsp.keyOnPending & ~run.dsp.keyOnTaken);
}

void PollKeys(Run& run) {
    SDsp& dsp = run.dsp;
    dsp.pollStep = PollPeriod(dsp);
    if (!dsp.pollStep) return;
    dsp.keyOnTaken = dsp.keyOnPending;
    dsp.keyOffTaken = dsp.registers[KeyOff];
}

[[gnu::always_inline]] inline void StepRateCounter(Run& run) {
    SDsp& dsp = run.dsp;
    dsp.rateCounter = dsp.rateCounter == 0 ? RateCounterCycle - 1 : dsp.rateCounter - 1;
    uint8_t* residues = dsp.rateResidues;
    residues[1] = static_cast<uint8_t>(residues[1] == 0 ? 2 : residues[1] - 1);
    residues[2] = static_cast<uint8_t>(residues[2] == 0 ? 4 : residues[2] - 1);
}

void StepNoiseAt(Run& run, bool fires) {
    SDsp& dsp = run.dsp;
    if (!fires) return;
    int feedback = (dsp.noise ^ (dsp.noise >> 1)) & 1;
    dsp.noise = static_cast<uint16_t>((dsp.noise >> 1) | feedback << 14);
}
void StepNoise(Run& run) { StepNoiseAt(run, RateFires(run.dsp, run.dsp.registers[Flags] & FlagNoiseRate)); }

// ---- Echo.

int16_t ReadEchoWord(Run& run, uint16_t address) { return static_cast<int16_t>(static_cast<int16_t>(ReadWord(run.ram, address)) >> 1); }

[[gnu::always_inline]] inline void ReadEchoLeft(Run& run) {
    SDsp& dsp = run.dsp;
    dsp.echoSlot = static_cast<uint16_t>(dsp.echoStartLatch * 0x100 + dsp.echoOffset);
    dsp.echoHistoryPosition = static_cast<uint8_t>((dsp.echoHistoryPosition + 1) & 7);
    dsp.echoHistory[0][(dsp.echoHistoryPosition + 7) & 7] = ReadEchoWord(run, dsp.echoSlot);
    dsp.firSum[0] = dsp.firSum[1] = 0;
}

void ReadEchoRight(Run& run) {
    SDsp& dsp = run.dsp;
    dsp.echoHistory[1][(dsp.echoHistoryPosition + 7) & 7] = ReadEchoWord(run, static_cast<uint16_t>(dsp.echoSlot + 2));
}

// Tap k weights the history entry read 7 - k samples ago.
int FirTap(const SDsp& dsp, int side, int tap) {
    return (dsp.echoHistory[side][(dsp.echoHistoryPosition + tap) & 7] * Signed(dsp.registers[FirCoefficientRegister(tap)])) >> 6;
}

void ApplyFirTaps(Run& run, int first, int last) {
    for (int tap = first; tap <= last; ++tap)
        for (int side = 0; side < 2; ++side) run.dsp.firSum[side] += FirTap(run.dsp, side, tap);
}

// The first seven taps wrap to 16 bits before the last is added.
[[gnu::always_inline]] inline void FinishEchoInput(Run& run) {
    SDsp& dsp = run.dsp;
    ApplyFirTaps(run, 6, 6);
    for (int side = 0; side < 2; ++side)
        dsp.echoInput[side] = Clamp16(Wrap16(dsp.firSum[side]) + Wrap16(FirTap(dsp, side, 7))) & ~1;
}

int OutputSide(const SDsp& dsp, int side, DspRegister::Name mainVolume, DspRegister::Name echoVolume) {
    return Clamp16(Wrap16((dsp.mainSum[side] * Signed(dsp.registers[mainVolume])) >> 7) +
                   Wrap16((dsp.echoInput[side] * Signed(dsp.registers[echoVolume])) >> 7));
}

[[gnu::always_inline]] inline void FormLeftOutputAndFeedback(Run& run) {
    SDsp& dsp = run.dsp;
    dsp.outputLeft = static_cast<int16_t>(OutputSide(dsp, 0, MainVolumeLeft, EchoVolumeLeft));
    int feedback = Signed(dsp.registers[EchoFeedback]);
    for (int side = 0; side < 2; ++side)
        dsp.echoFeedback[side] = Clamp16(dsp.echoSum[side] + Wrap16((dsp.echoInput[side] * feedback) >> 7)) & ~1;
}

[[gnu::always_inline]] inline void EmitSample(Run& run) {
    SDsp& dsp = run.dsp;
    int right = OutputSide(dsp, 1, MainVolumeRight, EchoVolumeRight);
    int left = dsp.outputLeft;
    if (dsp.registers[Flags] & FlagMute) left = right = 0;
    if (run.out) {
        run.out[2 * run.emitted] = static_cast<int16_t>(left);
        run.out[2 * run.emitted + 1] = static_cast<int16_t>(right);
    }
    ++run.emitted;
    dsp.mainSum[0] = dsp.mainSum[1] = 0;
    dsp.echoSum[0] = dsp.echoSum[1] = 0;
}

void ReadFlagsForLeftEchoWrite(Run& run) { run.dsp.echoWriteFlagsLeft = run.dsp.registers[Flags]; }

void WriteEchoWord(Run& run, uint16_t address, int value) {
    run.ram[address] = static_cast<uint8_t>(value);
    run.ram[static_cast<uint16_t>(address + 1)] = static_cast<uint8_t>(value >> 8);
}

// The left half of the slot just read, then the position moves on: the length
// is taken from EDL only when the offset is back at 0.
[[gnu::always_inline]] inline void WriteEchoLeftAndAdvance(Run& run) {
    SDsp& dsp = run.dsp;
    dsp.echoStartLatch = dsp.registers[EchoStart];
    if (dsp.echoOffset == 0) dsp.echoLength = static_cast<uint16_t>((dsp.registers[EchoDelay] & 0x0F) * 2048);
    if (!(dsp.echoWriteFlagsLeft & FlagEchoWriteDisable)) WriteEchoWord(run, dsp.echoSlot, dsp.echoFeedback[0]);
    dsp.echoWriteFlagsRight = dsp.registers[Flags];
    dsp.echoOffset = static_cast<uint16_t>(dsp.echoOffset + 4);
    if (dsp.echoOffset >= dsp.echoLength) dsp.echoOffset = 0;
}

void WriteEchoRight(Run& run) {
    if (!(run.dsp.echoWriteFlagsRight & FlagEchoWriteDisable))
        WriteEchoWord(run, static_cast<uint16_t>(run.dsp.echoSlot + 2), run.dsp.echoFeedback[1]);
}

// ---- The period: what happens at each of its 32 clocks. Voice v's step is
// at 3v - 2 (voice 0: offset 30 of the period before), its decode and left
// mix at 3v - 1, its right mix at 3v; its read-back values show at 3v + 2
// (ENDX), 3v + 3 (OUTX) and 3v + 4 (ENVX).

[[gnu::always_inline]] inline void RunClock(Run& run, int offset) {
    switch (offset) {
    case 0: ReadDirectory(run, 1); MixRight(run, 0); FillVoiceEnd(run, 0); break;
    case 1: ReadPitchHigh(run, 1); ReadBrrHeader(run, 1); StepVoiceAtClock(run, 1); FillOutput(run, 0); break;
    case 2: ReadSource(run, 3); DecodeAndMixLeft(run, 1); PublishVoiceEnd(run, 0); FillEnvelope(run, 0); break;
    case 3: ReadDirectory(run, 2); MixRight(run, 1); PublishOutput(run, 0); FillVoiceEnd(run, 1); break;
    case 4: ReadPitchHigh(run, 2); ReadBrrHeader(run, 2); StepVoiceAtClock(run, 2); PublishEnvelope(run, 0); FillOutput(run, 1); break;
    case 5: ReadSource(run, 4); DecodeAndMixLeft(run, 2); PublishVoiceEnd(run, 1); FillEnvelope(run, 1); break;
    case 6: ReadDirectory(run, 3); MixRight(run, 2); PublishOutput(run, 1); FillVoiceEnd(run, 2); break;
    case 7: ReadPitchHigh(run, 3); ReadBrrHeader(run, 3); StepVoiceAtClock(run, 3); PublishEnvelope(run, 1); FillOutput(run, 2); break;
    case 8: ReadSource(run, 5); DecodeAndMixLeft(run, 3); PublishVoiceEnd(run, 2); FillEnvelope(run, 2); break;
    case 9: ReadDirectory(run, 4); MixRight(run, 3); PublishOutput(run, 2); FillVoiceEnd(run, 3); break;
    case 10: ReadPitchHigh(run, 4); ReadBrrHeader(run, 4); StepVoiceAtClock(run, 4); PublishEnvelope(run, 2); FillOutput(run, 3); break;
    case 11: ReadSource(run, 6); DecodeAndMixLeft(run, 4); PublishVoiceEnd(run, 3); FillEnvelope(run, 3); break;
    case 12: ReadDirectory(run, 5); MixRight(run, 4); PublishOutput(run, 3); FillVoiceEnd(run, 4); break;
    case 13: ReadPitchHigh(run, 5); ReadBrrHeader(run, 5); StepVoiceAtClock(run, 5); PublishEnvelope(run, 3); FillOutput(run, 4); break;
    case 14: ReadSource(run, 7); DecodeAndMixLeft(run, 5); PublishVoiceEnd(run, 4); FillEnvelope(run, 4); break;
    case 15: ReadDirectory(run, 6); MixRight(run, 5); PublishOutput(run, 4); FillVoiceEnd(run, 5); break;
    case 16: ReadPitchHigh(run, 6); ReadBrrHeader(run, 6); StepVoiceAtClock(run, 6); PublishEnvelope(run, 4); FillOutput(run, 5); break;
    case 17: ReadSource(run, 0); DecodeAndMixLeft(run, 6); PublishVoiceEnd(run, 5); FillEnvelope(run, 5); break;
    case 18: ReadDirectory(run, 7); MixRight(run, 6); PublishOutput(run, 5); FillVoiceEnd(run, 6); break;
    case 19: ReadPitchHigh(run, 7); ReadBrrHeader(run, 7); StepVoiceAtClock(run, 7); PublishEnvelope(run, 5); FillOutput(run, 6); break;
    case 20: ReadSource(run, 1); DecodeAndMixLeft(run, 7); PublishVoiceEnd(run, 6); FillEnvelope(run, 6); break;
    case 21: ReadDirectory(run, 0); MixRight(run, 7); PublishOutput(run, 6); FillVoiceEnd(run, 7); break;
    case 22: ReadPitchHigh(run, 0); ReadEchoLeft(run); ApplyFirTaps(run, 0, 0); PublishEnvelope(run, 6); FillOutput(run, 7); break;
    case 23: ApplyFirTaps(run, 1, 2); ReadEchoRight(run); PublishVoiceEnd(run, 7); FillEnvelope(run, 7); break;
    case 24: ApplyFirTaps(run, 3, 5); PublishOutput(run, 7); break;
    case 25: ReadBrrHeader(run, 0); FinishEchoInput(run); PublishEnvelope(run, 7); break;
    case 26: FormLeftOutputAndFeedback(run); break;
    case 27: LatchPitchModulation(run); EmitSample(run); break;
    case 28: LatchVoiceSettings(run); ReadFlagsForLeftEchoWrite(run); break;
    case 29: CleanUpKeyOn(run); WriteEchoLeftAndAdvance(run); break;
    case 30: PollKeys(run); StepRateCounter(run); StepNoise(run); StepVoiceAtClock(run, 0); WriteEchoRight(run); break;
    case 31: ReadSource(run, 2); DecodeAndMixLeft(run, 0); break;
    default: break;
    }
}

// Clocks first to end - 1 of the period (0 <= first < end <= 32): a single
// jump in, then straight through. The run's pointers are copied so that they
// stay in registers through the RAM stores.
void RunPeriod(Run& outer, int first, int end) {
    Run run{outer.dsp, outer.ram, outer.out, outer.emitted};
    switch (first) {
    case 0: if (end <= 0) break; RunClock(run, 0); [[fallthrough]];
    case 1: if (end <= 1) break; RunClock(run, 1); [[fallthrough]];
    case 2: if (end <= 2) break; RunClock(run, 2); [[fallthrough]];
    case 3: if (end <= 3) break; RunClock(run, 3); [[fallthrough]];
    case 4: if (end <= 4) break; RunClock(run, 4); [[fallthrough]];
    case 5: if (end <= 5) break; RunClock(run, 5); [[fallthrough]];
    case 6: if (end <= 6) break; RunClock(run, 6); [[fallthrough]];
    case 7: if (end <= 7) break; RunClock(run, 7); [[fallthrough]];
    case 8: if (end <= 8) break; RunClock(run, 8); [[fallthrough]];
    case 9: if (end <= 9) break; RunClock(run, 9); [[fallthrough]];
    case 10: if (end <= 10) break; RunClock(run, 10); [[fallthrough]];
    case 11: if (end <= 11) break; RunClock(run, 11); [[fallthrough]];
    case 12: if (end <= 12) break; RunClock(run, 12); [[fallthrough]];
    case 13: if (end <= 13) break; RunClock(run, 13); [[fallthrough]];
    case 14: if (end <= 14) break; RunClock(run, 14); [[fallthrough]];
    case 15: if (end <= 15) break; RunClock(run, 15); [[fallthrough]];
    case 16: if (end <= 16) break; RunClock(run, 16); [[fallthrough]];
    case 17: if (end <= 17) break; RunClock(run, 17); [[fallthrough]];
    case 18: if (end <= 18) break; RunClock(run, 18); [[fallthrough]];
    case 19: if (end <= 19) break; RunClock(run, 19); [[fallthrough]];
    case 20: if (end <= 20) break; RunClock(run, 20); [[fallthrough]];
    case 21: if (end <= 21) break; RunClock(run, 21); [[fallthrough]];
    case 22: if (end <= 22) break; RunClock(run, 22); [[fallthrough]];
    case 23: if (end <= 23) break; RunClock(run, 23); [[fallthrough]];
    case 24: if (end <= 24) break; RunClock(run, 24); [[fallthrough]];
    case 25: if (end <= 25) break; RunClock(run, 25); [[fallthrough]];
    case 26: if (end <= 26) break; RunClock(run, 26); [[fallthrough]];
    case 27: if (end <= 27) break; RunClock(run, 27); [[fallthrough]];
    case 28: if (end <= 28) break; RunClock(run, 28); [[fallthrough]];
    case 29: if (end <= 29) break; RunClock(run, 29); [[fallthrough]];
    case 30: if (end <= 30) break; RunClock(run, 30); [[fallthrough]];
    case 31: if (end <= 31) break; RunClock(run, 31); break;
    default: break;
    }
    outer.emitted = run.emitted;
}

// ---- A whole period with no write inside it. Every register read at its
// clock then reads what it would read at any other clock of the period, so
// the voices' work runs voice by voice: each voice's reads and step together,
// in the chip's order of voices (pitch modulation takes the previous voice's
// output of the same sample), then the decodes. What stays where the chip has
// it is what the period changes for the work after it: the echo's RAM writes
// (after every read of voices 1-7 and before voice 0's decode), the latches
// at 27-29, and the rate counter, noise and key poll before voice 0's step.
//
// Two pieces run for all eight voices at once. The interpolation: a voice's
// counter and decoded samples change only at its decode, after its step, so
// each voice's interpolated sample is known at the start of the period
// (voice 0's too: its step at 30 reads the state its decode at 31 of the
// period before left). And the mix: the sums only add the voices' outputs in
// the voices' order, each addition clamped to 16 bits, which is a saturating
// 16-bit addition (an output times a volume, >> 7, always fits 16 bits).

#if defined(__SSE2__)

__m128i LoadFourSamples(const int16_t* four) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(four)); }

// Two voices' four weighted samples, each product floored >> 11, as 32-bit lanes.
void WeighPair(const SDspVoice& first, const SDspVoice& second, __m128i& firstTerms, __m128i& secondTerms) {
    __m128i samples = _mm_unpacklo_epi64(LoadFourSamples(InterpolatedSamples(first)), LoadFourSamples(InterpolatedSamples(second)));
    __m128i weights = _mm_unpacklo_epi64(LoadFourSamples(InterpolationWeights(first)), LoadFourSamples(InterpolationWeights(second)));
    __m128i low = _mm_mullo_epi16(samples, weights);
    __m128i high = _mm_mulhi_epi16(samples, weights);
    firstTerms = _mm_srai_epi32(_mm_unpacklo_epi16(low, high), 11);
    secondTerms = _mm_srai_epi32(_mm_unpackhi_epi16(low, high), 11);
}

// Four voices' terms (a voice a vector) into their sums, one voice a lane:
// the first three terms wrap to 16 bits before the fourth is added.
__m128i SumTerms(__m128i v0, __m128i v1, __m128i v2, __m128i v3) {
    __m128i low01 = _mm_unpacklo_epi32(v0, v1), low23 = _mm_unpacklo_epi32(v2, v3);
    __m128i high01 = _mm_unpackhi_epi32(v0, v1), high23 = _mm_unpackhi_epi32(v2, v3);
    __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm_unpacklo_epi64(low01, low23), _mm_unpackhi_epi64(low01, low23)),
                                _mm_unpacklo_epi64(high01, high23));
    sum = _mm_srai_epi32(_mm_slli_epi32(sum, 16), 16);
    return _mm_add_epi32(sum, _mm_unpackhi_epi64(high01, high23));
}

void InterpolateVoices(const SDsp& dsp, int16_t interpolated[SDspVoiceCount]) {
    __m128i terms[SDspVoiceCount];
    for (int v = 0; v < SDspVoiceCount; v += 2) WeighPair(dsp.voices[v], dsp.voices[v + 1], terms[v], terms[v + 1]);
    // The 16-bit clamp is the pack's saturation.
    __m128i samples = _mm_packs_epi32(SumTerms(terms[0], terms[1], terms[2], terms[3]),
                                      SumTerms(terms[4], terms[5], terms[6], terms[7]));
    samples = _mm_and_si128(samples, _mm_set1_epi16(~1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(interpolated), samples);
}

// Lane v all ones where bit v of the voices' bits is set.
__m128i VoiceLanes(uint8_t voiceBits) {
    const __m128i bits = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm_cmpeq_epi16(_mm_and_si128(_mm_set1_epi16(voiceBits), bits), bits);
}

// (output · volume) >> 7 in each lane: it fits 16 bits, so the product's
// high half shifted up meets its low half shifted down.
__m128i ScaleByVolume(__m128i outputs, __m128i volumes) {
    return _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(outputs, volumes), 9),
                        _mm_srli_epi16(_mm_mullo_epi16(outputs, volumes), 7));
}

// Voice 0's right half (its left went in at the end of the period before),
// then voices 1-7, into the main and echo sums.
void MixVoicesOfPeriod(Run& run) {
    static_assert(VoiceVolumeRight == VoiceVolumeLeft + 1, "a voice's volumes are a 16-bit pair");
    SDsp& dsp = run.dsp;
    auto volumePair = [&](int v) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(dsp.registers + VoiceRegister(v, VoiceVolumeLeft)));
    };
    // Word 0 of each voice's registers, voice v in lane v: VOLL | VOLR << 8.
    __m128i pairs01 = _mm_unpacklo_epi16(volumePair(0), volumePair(1));
    __m128i pairs23 = _mm_unpacklo_epi16(volumePair(2), volumePair(3));
    __m128i pairs45 = _mm_unpacklo_epi16(volumePair(4), volumePair(5));
    __m128i pairs67 = _mm_unpacklo_epi16(volumePair(6), volumePair(7));
    __m128i pairs = _mm_unpacklo_epi64(_mm_unpacklo_epi32(pairs01, pairs23), _mm_unpacklo_epi32(pairs45, pairs67));
    __m128i leftVolumes = _mm_srai_epi16(_mm_slli_epi16(pairs, 8), 8);
    __m128i rightVolumes = _mm_srai_epi16(pairs, 8);

    const SDspVoice* voices = dsp.voices;
    __m128i outputs = _mm_setr_epi16(static_cast<int16_t>(voices[0].output), static_cast<int16_t>(voices[1].output),
                                     static_cast<int16_t>(voices[2].output), static_cast<int16_t>(voices[3].output),
                                     static_cast<int16_t>(voices[4].output), static_cast<int16_t>(voices[5].output),
                                     static_cast<int16_t>(voices[6].output), static_cast<int16_t>(voices[7].output));
    auto heard = static_cast<uint8_t>(~dsp.voiceMuteMask);
    __m128i mainLeft = _mm_and_si128(ScaleByVolume(outputs, leftVolumes), VoiceLanes(heard & 0xFE));
    __m128i mainRight = _mm_and_si128(ScaleByVolume(outputs, rightVolumes), VoiceLanes(heard));
    __m128i echoLanes = VoiceLanes(dsp.echoEnableLatch);
    __m128i echoLeft = _mm_and_si128(mainLeft, echoLanes);
    __m128i echoRight = _mm_and_si128(mainRight, echoLanes);

    // Each voice's four additions as one group of lanes, two voices a vector.
    __m128i main03 = _mm_unpacklo_epi16(mainLeft, mainRight), main47 = _mm_unpackhi_epi16(mainLeft, mainRight);
    __m128i echo03 = _mm_unpacklo_epi16(echoLeft, echoRight), echo47 = _mm_unpackhi_epi16(echoLeft, echoRight);
    const __m128i byVoicePair[4] = {_mm_unpacklo_epi32(main03, echo03), _mm_unpackhi_epi32(main03, echo03),
                                    _mm_unpacklo_epi32(main47, echo47), _mm_unpackhi_epi32(main47, echo47)};
    __m128i sums = _mm_setr_epi16(static_cast<int16_t>(dsp.mainSum[0]), static_cast<int16_t>(dsp.mainSum[1]),
                                  static_cast<int16_t>(dsp.echoSum[0]), static_cast<int16_t>(dsp.echoSum[1]), 0, 0, 0, 0);
    for (__m128i pair : byVoicePair) {
        sums = _mm_adds_epi16(sums, pair);
        sums = _mm_adds_epi16(sums, _mm_srli_si128(pair, 8));
    }
    dsp.mainSum[0] = static_cast<int16_t>(_mm_extract_epi16(sums, 0));
    dsp.mainSum[1] = static_cast<int16_t>(_mm_extract_epi16(sums, 1));
    dsp.echoSum[0] = static_cast<int16_t>(_mm_extract_epi16(sums, 2));
    dsp.echoSum[1] = static_cast<int16_t>(_mm_extract_epi16(sums, 3));
}

#else

void InterpolateVoices(const SDsp& dsp, int16_t interpolated[SDspVoiceCount]) {
    for (int v = 0; v < SDspVoiceCount; ++v) interpolated[v] = static_cast<int16_t>(Interpolate(dsp.voices[v]));
}

void MixVoicesOfPeriod(Run& run) {
    MixRight(run, 0);
    for (int v = 1; v < SDspVoiceCount; ++v) {
        MixVoice(run, v, 0, VoiceVolumeLeft);
        MixVoice(run, v, 1, VoiceVolumeRight);
    }
}

#endif

// Voice v's reads, step and decode (3v - 3 to 3v - 1).
template <int V>
[[gnu::always_inline]] inline void RunVoiceOfPeriod(Run& run, int interpolated, uint32_t firingRates) {
    // Voices 1 and 2 read their source in the period before (20 and 31).
    if constexpr (V >= 3) ReadSource(run, V);
    ReadDirectory(run, V, false);
    ReadPitchHigh(run, V);
    ReadBrrHeader(run, V);
    VoiceStep(
        run, V, [=] { return interpolated; }, [=](int r) { return (firingRates >> r) & 1; });
}

// Voices 1-7's decodes and counters after their steps. A step leaves the
// decode's inputs as they were (a key-on's first step moves the voice to the
// block's start), and nothing writes the RAM in between, so each decode,
// with the directory read for a decode that leaves its block, is as at its
// clock. The voices that decode are found first, so that one loop over them
// stands for seven branches on their counters.
void DecodeVoicesOfPeriod(Run& run) {
    SDspVoice* voices = run.dsp.voices;
    unsigned decoding = 0;
    for (int v = 1; v < SDspVoiceCount; ++v) decoding |= unsigned{voices[v].pitchCounter >= 0x4000} << v;
    for (; decoding != 0; decoding &= decoding - 1) {
        SDspVoice& voice = voices[std::countr_zero(decoding)];
        if (voice.brrOffset == 7) ReadDirectoryEntry(run, voice);
        DecodeBrrGroup(run.ram, voice);
    }
    for (int v = 1; v < SDspVoiceCount; ++v) AdvancePitchCounter(voices[v]);
}

// ENDX, OUTX and ENVX as the period's holding bytes leave them: voice 0's
// from its step in the period before, the others' from this period's.
void PublishReadBack(Run& run) {
    SDsp& dsp = run.dsp;
    uint8_t ends = dsp.registers[VoiceEnd];
    for (int v = 0; v < SDspVoiceCount; ++v) {
        const SDspVoice& voice = dsp.voices[v];
        if (voice.keyedOn) ends = static_cast<uint8_t>(ends & ~VoiceBit(v));
        if (voice.passedEnd) ends |= VoiceBit(v);
        Register(run, v, VoiceOutput) = static_cast<uint8_t>(voice.output >> 8);
        Register(run, v, VoiceEnvelope) = voice.envelopeReadback;
    }
    dsp.registers[VoiceEnd] = dsp.voiceEndHold = ends;
    dsp.outputHold = static_cast<uint8_t>(dsp.voices[7].output >> 8);
    dsp.envelopeHold = dsp.voices[7].envelopeReadback;
}

void RunWholePeriod(Run& outer) {
    Run run{outer.dsp, outer.ram, outer.out, outer.emitted};
    int16_t interpolated[SDspVoiceCount];
    InterpolateVoices(run.dsp, interpolated);
    uint32_t firingRates = FiringRates(run.dsp);
    RunVoiceOfPeriod<1>(run, interpolated[1], firingRates);
    RunVoiceOfPeriod<2>(run, interpolated[2], firingRates);
    RunVoiceOfPeriod<3>(run, interpolated[3], firingRates);
    RunVoiceOfPeriod<4>(run, interpolated[4], firingRates);
    RunVoiceOfPeriod<5>(run, interpolated[5], firingRates);
    RunVoiceOfPeriod<6>(run, interpolated[6], firingRates);
    RunVoiceOfPeriod<7>(run, interpolated[7], firingRates);
    DecodeVoicesOfPeriod(run);
    MixVoicesOfPeriod(run);
    PublishReadBack(run);
    ReadSource(run, 0);
    ReadDirectory(run, 0);
    ReadPitchHigh(run, 0);
    ReadBrrHeader(run, 0);
    ReadEchoLeft(run);
    ReadEchoRight(run);
    ApplyFirTaps(run, 0, 5);
    FinishEchoInput(run);
    FormLeftOutputAndFeedback(run);
    LatchPitchModulation(run);
    EmitSample(run);
    LatchVoiceSettings(run);
    ReadFlagsForLeftEchoWrite(run);
    CleanUpKeyOn(run);
    WriteEchoLeftAndAdvance(run);
    PollKeys(run);
    StepRateCounter(run);
    firingRates = FiringRates(run.dsp);
    StepNoiseAt(run, firingRates >> (run.dsp.registers[Flags] & FlagNoiseRate) & 1);
    const int voice0Interpolated = interpolated[0];
    VoiceStep(
        run, 0, [=] { return voice0Interpolated; }, [=](int r) { return (firingRates >> r) & 1; });
    WriteEchoRight(run);
    ReadSource(run, 1);
    ReadSource(run, 2);
    DecodeAndMixLeft(run, 0);
    outer.emitted = run.emitted;
}

// ---- Writes inside a whole period. The chip reads each register at fixed
// clocks of the period; a write before the first of them is seen by all, a
// write after the last by none, so the period still runs whole with the
// write made before it or after it. Only a write between a register's first
// and last read (or a read-back's first fill and last publish) splits it.

struct ReadSpan {
    int8_t first; // the first clock whose reads see a write made at it
    int8_t last;  // the last
};
constexpr ReadSpan NeverRead{SDspClocksPerSample, -1};

// Voice v's clocks: its step at 3v - 2 (voice 0: 30), its decode and left mix
// after it, its reads of the pitch's low byte and ADSR1 before (voice 0: 21).
constexpr int StepClock(int v) { return v == 0 ? 30 : 3 * v - 2; }
constexpr int LeftMixClock(int v) { return v == 0 ? 31 : 3 * v - 1; }
constexpr int RightMixClock(int v) { return 3 * v; }
constexpr int DirectoryClock(int v) { return v == 0 ? 21 : 3 * v - 3; }
constexpr int PitchHighClock(int v) { return v == 0 ? 22 : 3 * v - 2; }
constexpr int SourceClock(int v) { return v >= 3 ? 3 * v - 7 : v == 0 ? 17 : v == 1 ? 20 : 31; }
constexpr int FirTapClock(int tap) { return tap == 0 ? 22 : tap <= 2 ? 23 : tap <= 5 ? 24 : 25; }

constexpr auto RegisterReadSpans = [] {
    struct Spans {
        ReadSpan of[128];
    } spans{};
    for (ReadSpan& span : spans.of) span = NeverRead;
    auto at = [](int clock) { return ReadSpan{static_cast<int8_t>(clock), static_cast<int8_t>(clock)}; };
    for (int v = 0; v < SDspVoiceCount; ++v) {
        spans.of[VoiceRegister(v, VoiceVolumeLeft)] = at(LeftMixClock(v));
        spans.of[VoiceRegister(v, VoiceVolumeRight)] = at(RightMixClock(v));
        spans.of[VoiceRegister(v, VoicePitchLow)] = at(DirectoryClock(v));
        spans.of[VoiceRegister(v, VoiceAdsr1)] = at(DirectoryClock(v));
        spans.of[VoiceRegister(v, VoicePitchHigh)] = at(PitchHighClock(v));
        spans.of[VoiceRegister(v, VoiceSource)] = at(SourceClock(v));
        spans.of[VoiceRegister(v, VoiceAdsr2)] = at(StepClock(v));
        spans.of[VoiceRegister(v, VoiceGain)] = at(StepClock(v));
        // A write sets the register and the holding byte all voices share.
        spans.of[VoiceRegister(v, VoiceEnvelope)] = {2, 25};
        spans.of[VoiceRegister(v, VoiceOutput)] = {1, 24};
    }
    for (int tap = 0; tap < 8; ++tap) spans.of[FirCoefficientRegister(tap)] = at(FirTapClock(tap));
    spans.of[MainVolumeLeft] = spans.of[EchoVolumeLeft] = spans.of[EchoFeedback] = at(26);
    spans.of[MainVolumeRight] = spans.of[EchoVolumeRight] = spans.of[PitchModulation] = at(27);
    spans.of[NoiseEnable] = spans.of[EchoEnable] = spans.of[SourceDirectory] = at(28);
    spans.of[EchoStart] = spans.of[EchoDelay] = at(29);
    spans.of[KeyOn] = {29, 30}; // the pending bits: cleaned up at 29, polled at 30
    spans.of[KeyOff] = at(30);
    spans.of[Flags] = {1, 30};     // every voice step, the mute, the echo writes, the noise rate
    spans.of[VoiceEnd] = {0, 21};  // a write clears the register and its holding byte (published as 0)
    return spans;
}();

bool LandsBeforeReads(const SDspWrite& write, uint64_t periodStart) {
    return write.address >= 0x80 || static_cast<int>(write.clock - periodStart) <= RegisterReadSpans.of[write.address].first;
}
bool LandsAfterReads(const SDspWrite& write, uint64_t periodStart) {
    return write.address >= 0x80 || static_cast<int>(write.clock - periodStart) > RegisterReadSpans.of[write.address].last;
}

void RunClocks(Run& run, uint64_t count) {
    SDsp& dsp = run.dsp;
    while (count > 0) {
        auto first = static_cast<int>(dsp.clock % SDspClocksPerSample);
        int end = static_cast<int>(std::min<uint64_t>(SDspClocksPerSample, first + count));
        if (first == 0 && end == SDspClocksPerSample)
            RunWholePeriod(run);
        else
            RunPeriod(run, first, end);
        dsp.clock += static_cast<uint64_t>(end - first);
        count -= static_cast<uint64_t>(end - first);
    }
}

} // namespace

void ResetSDsp(SDsp& dsp, const uint8_t registers[128]) {
    dsp = SDsp{};
    std::memcpy(dsp.registers, registers, sizeof dsp.registers);
    for (int v = 0; v < SDspVoiceCount; ++v) {
        SDspVoice& voice = dsp.voices[v];
        voice.phase = EnvelopePhase::Release;
        voice.brrOffset = 1;
        voice.source = registers[VoiceRegister(v, VoiceSource)];
    }
    dsp.keyOnPending = registers[KeyOn];
    dsp.pitchModulationLatch = registers[PitchModulation] & 0xFE;
    dsp.noiseEnableLatch = registers[NoiseEnable];
    dsp.echoEnableLatch = registers[EchoEnable];
    dsp.directoryLatch = registers[SourceDirectory];
    dsp.echoStartLatch = registers[EchoStart];
    dsp.noise = 0x4000;
    dsp.rateResidues[1] = RateResidue3Offset % 3;
    dsp.rateResidues[2] = RateResidue5Offset % 5;
    dsp.rateResidues[3] = 1;
}

void WriteSDspRegister(SDsp& dsp, uint8_t address, uint8_t value) {
    if (address >= 0x80) return;
    dsp.registers[address] = value;
    switch (address & 0x0F) {
    case VoiceEnvelope: dsp.envelopeHold = value; return;
    case VoiceOutput: dsp.outputHold = value; return;
    default: break;
    }
    if (address == KeyOn) dsp.keyOnPending = value;
    if (address == VoiceEnd) dsp.registers[VoiceEnd] = dsp.voiceEndHold = 0;
}

uint8_t ReadSDspRegister(const SDsp& dsp, uint8_t address) { return dsp.registers[address & 0x7F]; }

void SetSDspVoiceMute(SDsp& dsp, uint8_t mutedVoices) { dsp.voiceMuteMask = mutedVoices; }

void RunSDsp(SDsp& dsp, uint8_t* ram, int16_t* stereoOut, int samples) {
    if (samples <= 0) return;
    Run run{dsp, ram, stereoOut, 0};
    RunClocks(run, static_cast<uint64_t>(samples) * SDspClocksPerSample);
}

int RunSDspToClock(SDsp& dsp, uint8_t* ram, uint64_t clock, int16_t* stereoOut) {
    Run run{dsp, ram, stereoOut, 0};
    if (clock > dsp.clock) RunClocks(run, clock - dsp.clock);
    return run.emitted;
}

SDspRunResult RunSDspWithWrites(SDsp& dsp, uint8_t* ram, const SDspWrite* writes, size_t writeCount,
                                uint64_t endClock, int16_t* stereoOut) {
    SDspRunResult result{0, 0};
    auto out = [&] { return stereoOut ? stereoOut + 2 * result.samples : nullptr; };
    auto due = [&](uint64_t clock) {
        return result.writes < writeCount && writes[result.writes].clock <= clock && writes[result.writes].clock < endClock;
    };
    for (;;) {
        for (; due(dsp.clock); ++result.writes) WriteSDspRegister(dsp, writes[result.writes].address, writes[result.writes].value);
        if (dsp.clock >= endClock) break;
        const uint64_t periodEnd = (dsp.clock / SDspClocksPerSample + 1) * SDspClocksPerSample;
        const uint64_t nextWrite = result.writes < writeCount ? std::min(writes[result.writes].clock, endClock) : endClock;
        if (dsp.clock % SDspClocksPerSample == 0 && nextWrite >= periodEnd) {
            // The whole periods before the next write's, in one go.
            uint64_t clocks = (nextWrite - dsp.clock) / SDspClocksPerSample * SDspClocksPerSample;
            result.samples += RunSDspToClock(dsp, ram, dsp.clock + clocks, out());
            continue;
        }
        if (dsp.clock % SDspClocksPerSample == 0 && periodEnd <= endClock) {
            // The writes inside the period, each before or after every read
            // of its register: the ones before land first, in their order,
            // then the ones after. (Two writes of one register keep their
            // order; the holding bytes that several registers share have one
            // span for all of them.)
            const uint64_t start = dsp.clock;
            size_t inside = result.writes;
            bool whole = true;
            for (; inside < writeCount && writes[inside].clock < periodEnd && whole; ++inside)
                whole = (LandsBeforeReads(writes[inside], start) || LandsAfterReads(writes[inside], start)) &&
                        (inside == result.writes || writes[inside].clock >= writes[inside - 1].clock);
            if (whole) {
                for (size_t n = result.writes; n < inside; ++n)
                    if (LandsBeforeReads(writes[n], start)) WriteSDspRegister(dsp, writes[n].address, writes[n].value);
                Run run{dsp, ram, out(), 0};
                RunWholePeriod(run);
                dsp.clock = periodEnd;
                result.samples += run.emitted;
                for (size_t n = result.writes; n < inside; ++n)
                    if (!LandsBeforeReads(writes[n], start)) WriteSDspRegister(dsp, writes[n].address, writes[n].value);
                result.writes = inside;
                continue;
            }
        }
        // Clock by clock to the next write or the period's end.
        uint64_t to = std::min(periodEnd, endClock);
        if (result.writes < writeCount) to = std::min(to, std::max(writes[result.writes].clock, dsp.clock + 1));
        result.samples += RunSDspToClock(dsp, ram, to, out());
    }
    return result;
}
