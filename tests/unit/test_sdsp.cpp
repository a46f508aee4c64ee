// The S-DSP's behaviours one at a time, each on a small chip of its own:
// BRR arithmetic, interpolation, envelopes, key-on timing, release, noise,
// pitch modulation, echo, FLG, read-back, and running by clocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "sdsp/sdsp.h"

using namespace DspRegister;

namespace {

// Directory at $0300, sources from $2000, echo at $8000 (writes off).
struct SoundChip {
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x10000, 0);
    uint8_t registers[128] = {};
    SDsp dsp{};
    std::vector<int16_t> scratch = std::vector<int16_t>(2 * 70000);

    SoundChip() {
        registers[SourceDirectory] = 0x03;
        registers[EchoStart] = 0x80;
        registers[Flags] = FlagEchoWriteDisable;
        registers[MainVolumeLeft] = registers[MainVolumeRight] = 0x7F;
    }
    void Source(int source, uint16_t start, uint16_t loop) {
        uint8_t* entry = ram.data() + 0x0300 + 4 * source;
        entry[0] = static_cast<uint8_t>(start), entry[1] = static_cast<uint8_t>(start >> 8);
        entry[2] = static_cast<uint8_t>(loop), entry[3] = static_cast<uint8_t>(loop >> 8);
    }
    // A block: header, then 16 nibbles (missing ones 0), high nibble first.
    void Block(uint16_t at, uint8_t header, std::initializer_list<int> nibbles) {
        ram[at] = header;
        std::memset(ram.data() + at + 1, 0, 8);
        int i = 0;
        for (int n : nibbles) {
            ram[at + 1 + i / 2] |= static_cast<uint8_t>((n & 0xF) << (i % 2 ? 0 : 4));
            ++i;
        }
    }
    // A looping block of one value: nibble 7 at range 11 decodes to 14336.
    void SteadySource(int source, uint16_t at) {
        Block(at, 0xB3, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
        Source(source, at, at);
    }
    void Voice(int v, uint16_t pitch, uint8_t gain, int source = 0) {
        registers[VoiceRegister(v, VoiceVolumeLeft)] = 0x7F;
        registers[VoiceRegister(v, VoiceVolumeRight)] = 0x7F;
        registers[VoiceRegister(v, VoicePitchLow)] = static_cast<uint8_t>(pitch);
        registers[VoiceRegister(v, VoicePitchHigh)] = static_cast<uint8_t>(pitch >> 8);
        registers[VoiceRegister(v, VoiceGain)] = gain;
        registers[VoiceRegister(v, VoiceSource)] = static_cast<uint8_t>(source);
    }
    void Start() { ResetSDsp(dsp, registers); }
    std::vector<int16_t> Run(int samples) {
        std::vector<int16_t> out(2 * static_cast<size_t>(samples));
        RunSDsp(dsp, ram.data(), out.data(), samples);
        return out;
    }
    void WriteAt(uint64_t clock, uint8_t address, uint8_t value) {
        RunSDspToClock(dsp, ram.data(), clock, scratch.data());
        WriteSDspRegister(dsp, address, value);
    }
    // Voice 0's envelope after each of the next samples.
    std::vector<int> Envelopes(int samples, int v = 0) {
        std::vector<int> levels;
        for (int i = 0; i < samples; ++i) {
            RunSDsp(dsp, ram.data(), nullptr, 1);
            levels.push_back(dsp.voices[v].envelope);
        }
        return levels;
    }
};

int FirstSounding(const std::vector<int16_t>& stereo) {
    for (size_t i = 0; i < stereo.size(); i += 2)
        if (stereo[i] != 0 || stereo[i + 1] != 0) return static_cast<int>(i / 2);
    return -1;
}

int SoundingCount(const std::vector<int16_t>& stereo) {
    int count = 0;
    for (size_t i = 0; i < stereo.size(); i += 2) count += stereo[i] != 0 || stereo[i + 1] != 0;
    return count;
}

// ---- BRR

struct BrrCase {
    const char* what;
    uint8_t header;
    std::initializer_list<int> nibbles;
    int16_t previous1, previous2; // the history a key-on keeps
    std::vector<int16_t> stored;  // the first four decoded samples, 16-bit form
};

TEST(SDspBrr, DecodesWithTheChipsArithmetic) {
    const BrrCase cases[] = {
        {"range 12", 0xC0, {7, -8, 1, -1}, 0, 0, {28672, -32768, 4096, -4096}},
        {"range 0 rounds toward minus infinity", 0x00, {1, -1, 7, -8}, 0, 0, {0, -2, 6, -8}},
        {"ranges 13-15 give -2048 or 0", 0xD0, {7, -1, -8, 0}, 0, 0, {0, -4096, -4096, 0}},
        {"range 15 likewise", 0xF0, {-1, 1, 0, -8}, 0, 0, {-4096, 0, 0, -4096}},
        {"filter 1 wraps on doubling", 0xC4, {7, 0, 0, 0}, 16000, 0, {-6864, -6436, -6034, -5658}},
        {"filter 2 clamps, then wraps", 0xC8, {7, 0, 0, 0}, 16383, -16384, {-2, -30724, 6968, -23452}},
        {"filter 2 from silence", 0xC8, {7, 7, 7, 7}, 0, 0, {28672, -2, 1788, 32080}},
        {"filter 3", 0x8C, {-8, 3, -2, 5}, -5000, 3000, {-24894, 29696, -2, -22852}},
    };
    for (const BrrCase& c : cases) {
        SCOPED_TRACE(c.what);
        SoundChip chip;
        chip.Block(0x2000, static_cast<uint8_t>(c.header | 0x03), c.nibbles);
        chip.Source(0, 0x2000, 0x2000);
        chip.Voice(0, 0, 0x7F); // pitch 0: only the key-on decodes
        chip.registers[KeyOn] = 0x01;
        chip.Start();
        chip.dsp.voices[0].brrPrevious1 = c.previous1;
        chip.dsp.voices[0].brrPrevious2 = c.previous2;
        chip.Run(8);
        std::vector<int16_t> first(chip.dsp.voices[0].decoded, chip.dsp.voices[0].decoded + 4);
        EXPECT_EQ(first, c.stored);
    }
}

// A one-shot source of B blocks is heard for 16(B - 1) - 10 samples at pitch
// $1000: its end block silences the voice as soon as it is current.
TEST(SDspBrr, OneShotEndsAtItsEndBlock) {
    for (int blocks : {1, 2, 3, 5}) {
        SCOPED_TRACE(blocks);
        SoundChip chip;
        for (int b = 0; b < blocks; ++b)
            chip.Block(static_cast<uint16_t>(0x2000 + 9 * b), b == blocks - 1 ? 0xB1 : 0xB0,
                       {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
        chip.Source(0, 0x2000, 0x2000);
        chip.Voice(0, 0x1000, 0x7F);
        chip.registers[KeyOn] = 0x01;
        chip.Start();
        EXPECT_EQ(SoundingCount(chip.Run(200)), blocks == 1 ? 0 : 16 * (blocks - 1) - 10);
        EXPECT_EQ(ReadSDspRegister(chip.dsp, VoiceEnd) & 1, 1) << "ENDX after the end block";
    }
}

// ---- Gaussian interpolation

// Four samples of 14336 at fraction 0 weigh 370, 1305 and 374 (each term
// floored): 14343, bit 0 cleared. Four of 32766 wrap after the third term.
TEST(SDspInterpolation, WeighsFourSamplesAndWrapsAfterTheThird) {
    SoundChip chip;
    chip.SteadySource(0, 0x2000);
    chip.Voice(0, 0x1000, 0x7F);
    chip.registers[KeyOn] = 0x01;
    chip.Start();
    chip.Run(20);
    // S = 5180 + 18270 + 5236 = 14343 - 1 (bit 0 cleared); V = (14342 × 2032) >> 11, bit 0 cleared.
    EXPECT_EQ(chip.dsp.voices[0].output, 14228);

    // The wrap: decoded samples of 32766 everywhere, pitch 0 (fraction 0,
    // and nothing decodes over them).
    SoundChip wrapping;
    wrapping.SteadySource(0, 0x2000);
    wrapping.Voice(0, 0, 0x7F);
    wrapping.registers[KeyOn] = 0x01;
    wrapping.Start();
    wrapping.Run(20);
    for (int16_t& sample : wrapping.dsp.voices[0].decoded) sample = 32766;
    wrapping.Run(1);
    // 5919 + 20878 + 5983 = 32780 wraps to -32756.
    EXPECT_EQ(wrapping.dsp.voices[0].output, ((-32756 * 2032) >> 11) & ~1);
}

// ---- Envelopes

struct EnvelopeCase {
    const char* what;
    uint8_t adsr1, adsr2, gain;
    std::function<void(const std::vector<int>&)> check;
};

// The levels after the key-on delay, one a sample.
std::vector<int> EnvelopeAfterKeyOn(uint8_t adsr1, uint8_t adsr2, uint8_t gain, int samples) {
    SoundChip chip;
    chip.SteadySource(0, 0x2000);
    chip.Voice(0, 0x1000, gain);
    chip.registers[VoiceRegister(0, VoiceAdsr1)] = adsr1;
    chip.registers[VoiceRegister(0, VoiceAdsr2)] = adsr2;
    chip.registers[KeyOn] = 0x01;
    chip.Start();
    chip.Run(6); // the first level recorded is the first update's, at the key-on's fifth step
    return chip.Envelopes(samples);
}

// The level from which the envelope first moved by `step`.
int LevelBeforeFirstStep(const std::vector<int>& levels, int step) {
    for (size_t i = 1; i < levels.size(); ++i)
        if (levels[i] - levels[i - 1] == step) return levels[i - 1];
    return -1;
}

TEST(SDspEnvelope, EveryModeShapesTheLevel) {
    const EnvelopeCase cases[] = {
        {"GAIN direct", 0x00, 0x00, 0x40, [](const std::vector<int>& e) { EXPECT_EQ(e.back(), 0x400); }},
        {"GAIN linear increase at rate 31: +32 a sample to $7FF", 0x00, 0x00, 0xDF,
         [](const std::vector<int>& e) {
             for (size_t i = 1; i < e.size() && e[i] < 0x7FF; ++i) EXPECT_EQ(e[i] - e[i - 1], 32) << i;
             EXPECT_EQ(e.back(), 0x7FF);
         }},
        {"GAIN bent line at rate 31: +32 up to $600, then +8", 0x00, 0x00, 0xFF,
         [](const std::vector<int>& e) { EXPECT_EQ(LevelBeforeFirstStep(e, 8), 0x600); }},
        // Stored only every other sample, the bend tests the last candidate
        // (the level + 32), so it bends one step before $600.
        {"GAIN bent line at rate 30 tests the candidate", 0x00, 0x00, 0xFE,
         [](const std::vector<int>& e) { EXPECT_EQ(LevelBeforeFirstStep(e, 8), 0x5E0); }},
        {"ADSR attack 15: $400 then $7FF", 0x8F, 0xE0, 0x00,
         [](const std::vector<int>& e) {
             EXPECT_EQ(e[0], 0x400);
             EXPECT_EQ(e[1], 0x7FF);
         }},
        // Rate 21 fires every 20 samples, when (counter + 536) is a multiple
        // of 20: the counter is 30720 - k at output k, so at outputs 16, 36, ...
        // (the first level recorded is output 7's).
        {"ADSR attack 10: +32 every 20 samples, at the rate's offset", 0x8A, 0xE0, 0x00,
         [](const std::vector<int>& e) {
             std::vector<int> rises;
             for (size_t i = 1; i < e.size(); ++i) {
                 int step = e[i] - e[i - 1];
                 EXPECT_TRUE(step == 0 || step == 32) << i;
                 if (step) rises.push_back(static_cast<int>(i));
             }
             ASSERT_GE(rises.size(), 3u);
             EXPECT_EQ(rises[0] + 7, 16);
             for (size_t k = 1; k < rises.size(); ++k) EXPECT_EQ(rises[k] - rises[k - 1], 20);
         }},
        // DR 7 (rate 30), SL 5, SR 0: decays by the exponential step until a
        // candidate falls below $600, then holds. That candidate ($5FC, from
        // $603) comes at a sample where rate 30 does not fire, so the level
        // stays $603: a compare on the stored level would decay on to $5FC.
        {"ADSR decay to the sustain level, sustain rate 0 holds", 0xFF, 0xA0, 0x00,
         [](const std::vector<int>& e) {
             for (size_t i = 2; i < e.size(); ++i) {
                 int before = e[i - 1];
                 EXPECT_TRUE(e[i] == before || e[i] == before - 1 - ((before - 1) >> 8)) << i;
             }
             EXPECT_EQ(e.back(), 0x603);
         }},
        // The first decay candidate, $7F7, is already at sustain level 7.
        {"ADSR sustain level 7 ends the decay after one step", 0xFF, 0xE0, 0x00,
         [](const std::vector<int>& e) { EXPECT_GE(e.back(), 0x7F7); }},
    };
    for (const EnvelopeCase& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(EnvelopeAfterKeyOn(c.adsr1, c.adsr2, c.gain, 300));
    }
}

TEST(SDspEnvelope, GainDecreasesFromTheCurrentLevel) {
    struct Case {
        uint8_t gain;
        std::function<int(int)> next; // the level after one firing
    };
    const Case cases[] = {
        {0x9F, [](int e) { return std::max(e - 32, 0); }},
        {0xBF, [](int e) { return e - 1 - ((e - 1) >> 8); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain);
        SoundChip chip;
        chip.SteadySource(0, 0x2000);
        chip.Voice(0, 0x1000, 0x7F);
        chip.registers[KeyOn] = 0x01;
        chip.Start();
        chip.Run(10);
        ASSERT_EQ(chip.dsp.voices[0].envelope, 0x7F0);
        chip.registers[VoiceRegister(0, VoiceGain)] = c.gain;
        WriteSDspRegister(chip.dsp, VoiceRegister(0, VoiceGain), c.gain);
        std::vector<int> e = chip.Envelopes(1500);
        int expected = 0x7F0;
        for (size_t i = 0; i < 40; ++i) {
            expected = c.next(expected);
            EXPECT_EQ(e[i], expected) << i;
        }
        EXPECT_EQ(e.back(), 0);
    }
}

// ---- Key-on and key-off

// KON is polled every other sample (clocks 62, 126, ...); the voice sounds
// seven samples after the poll's sample. A repeat written within 63 clocks
// after the poll that took it is lost; a later one keys on again.
TEST(SDspKeyOn, SoundsAfterTheDelayFromThePollThatTookIt) {
    struct Case {
        uint64_t clock;
        uint64_t repeatClock; // 0: none
        int onset;
    };
    const Case cases[] = {
        {1, 0, 8}, {62, 0, 8}, {63, 0, 10}, {126, 0, 10}, {127, 0, 12},
        {62, 124, 8}, {62, 125, 8}, {62, 126, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.clock) + " " + std::to_string(c.repeatClock));
        SoundChip chip;
        chip.SteadySource(0, 0x2000);
        chip.Voice(0, 0x1000, 0x7F);
        chip.Start();
        std::vector<SDspWrite> writes = {{c.clock, KeyOn, 0x01}};
        if (c.repeatClock) writes.push_back({c.repeatClock, KeyOn, 0x01});
        std::vector<int16_t> out(2 * 41);
        RunSDspWithWrites(chip.dsp, chip.ram.data(), writes.data(), writes.size(), 40 * 32, out.data());
        EXPECT_EQ(FirstSounding(out), c.onset);
    }
}

TEST(SDspKeyOn, KeepsTheDecodedHistory) {
    SoundChip chip;
    chip.Block(0x2000, 0xC7, {1}); // range 12, filter 1, end + loop
    chip.Source(0, 0x2000, 0x2000);
    chip.Voice(0, 0, 0x7F);
    chip.registers[KeyOn] = 0x01;
    chip.Start();
    chip.dsp.voices[0].brrPrevious1 = 8000;
    chip.Run(8);
    // 2048 + 8000 - 500, doubled: the history before the key-on is the filter's input.
    EXPECT_EQ(chip.dsp.voices[0].decoded[0], 2 * (2048 + 8000 - 500));
}

TEST(SDspKeyOff, ReleasesByEightASample) {
    SoundChip chip;
    chip.SteadySource(0, 0x2000);
    chip.Voice(0, 0x1000, 0x7F);
    chip.registers[KeyOn] = 0x01;
    chip.Start();
    chip.Run(20);
    WriteSDspRegister(chip.dsp, KeyOff, 0x01);
    std::vector<int> e = chip.Envelopes(300);
    size_t first = 0;
    while (first < e.size() && e[first] == 0x7F0) ++first;
    ASSERT_LT(first, 4u) << "the next poll releases";
    for (int k = 0; k < 0x7F0 / 8; ++k) ASSERT_EQ(e[first + k], 0x7F0 - 8 * (k + 1)) << k;
    EXPECT_EQ(e.back(), 0);
}

TEST(SDspKeyOff, KeyOnWithKeyOffStillSetNeverSounds) {
    SoundChip chip;
    chip.SteadySource(0, 0x2000);
    chip.Voice(0, 0x1000, 0x7F);
    chip.registers[KeyOn] = 0x01;
    chip.registers[KeyOff] = 0x01;
    chip.Start();
    EXPECT_EQ(SoundingCount(chip.Run(100)), 0);
}

// ---- Noise

TEST(SDspNoise, FifteenBitShiftRegisterAtTheNoiseRate) {
    SoundChip chip;
    chip.registers[Flags] = FlagEchoWriteDisable | 31; // shifts every sample
    chip.Start();
    uint16_t start = chip.dsp.noise;
    int period = 0;
    do {
        chip.Run(1);
        ++period;
    } while (chip.dsp.noise != start && period < 70000);
    EXPECT_EQ(period, 32767) << "the taps (bits 0 and 1) give the longest sequence";

    SoundChip frozen;
    frozen.Start(); // rate 0
    frozen.Run(100);
    EXPECT_EQ(frozen.dsp.noise, 0x4000);
}

// A noise voice plays wrap16(2N) through its envelope: $4000 gives -32768.
TEST(SDspNoise, NoiseVoicePlaysTheRegisterDoubled) {
    SoundChip chip;
    chip.SteadySource(0, 0x2000);
    chip.Voice(0, 0x1000, 0x7F);
    chip.registers[NoiseEnable] = 0x01;
    chip.registers[KeyOn] = 0x01;
    chip.Start();
    chip.Run(20);
    EXPECT_EQ(chip.dsp.voices[0].output, ((-32768 * 2032) >> 11) & ~1);
}

// ---- Pitch modulation

TEST(SDspPitchModulation, ScalesThePitchByThePreviousVoice) {
    struct Case {
        const char* what;
        uint8_t modulation;
        uint16_t pitch;
        int expectedStep;
    };
    // Voice 0 outputs 14228: (14228 >> 5) = 444, so the step grows by 444/1024.
    const Case cases[] = {
        {"off", 0x00, 0x1000, 0x1000},
        {"voice 1 by voice 0", 0x02, 0x1000, 0x1000 + ((444 * 0x1000) >> 10)},
        {"bit 0 does nothing", 0x01, 0x1000, 0x1000},
        {"the sum is not masked", 0x02, 0x3FFF, 0x3FFF + ((444 * 0x3FFF) >> 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SoundChip chip;
        chip.SteadySource(0, 0x2000);
        chip.Voice(0, 0x1000, 0x7F);
        chip.Voice(1, c.pitch, 0x7F);
        chip.registers[PitchModulation] = c.modulation;
        chip.registers[KeyOn] = 0x03;
        chip.Start();
        int highest = 0;
        for (int i = 0; i < 40; ++i) {
            chip.Run(1);
            highest = std::max<int>(highest, chip.dsp.voices[1].pitchCounter);
        }
        EXPECT_EQ(chip.dsp.voices[0].output, 14228);
        EXPECT_EQ(chip.dsp.voices[1].stepPitch, c.expectedStep);
        EXPECT_LE(highest, 0x7FFF);
    }
}

// ---- Echo

// An impulse in the buffer comes back through the tap that weighs it: C7 on
// the sample just read, C0 on the one read seven samples before.
TEST(SDspEcho, FirTapsRunOldestToNewest) {
    for (int tap : {0, 3, 7}) {
        SCOPED_TRACE(tap);
        SoundChip chip;
        chip.registers[EchoDelay] = 1;
        chip.registers[EchoVolumeLeft] = chip.registers[EchoVolumeRight] = 0x7F;
        chip.registers[FirCoefficientRegister(tap)] = 0x40; // × 1
        chip.ram[0x8000] = 0x00, chip.ram[0x8001] = 0x40;   // left +16384 in the first slot
        chip.Start();
        std::vector<int16_t> out = chip.Run(20);
        EXPECT_EQ(FirstSounding(out), 7 - tap);
        EXPECT_EQ(out[2 * (7 - tap)], (8192 * 127) >> 7);
    }
}

// All eight taps at 127 on a steady 8192: the sum of the first seven wraps to
// 16 bits (113,792 to -17,280) before the eighth is added, then the clamp.
TEST(SDspEcho, FirSumWrapsBeforeTheLastTap) {
    struct Case {
        uint16_t slot;
        int echoInput;
    };
    const Case cases[] = {
        {0x4000, -17280 + 16256},
        {0x7FFE, 32766}, // wraps to 30,962, then +32,510 clamps
        {0x0100, 7 * ((128 * 127) >> 6) + ((128 * 127) >> 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        SoundChip chip;
        for (int tap = 0; tap < 8; ++tap) chip.registers[FirCoefficientRegister(tap)] = 0x7F;
        chip.registers[EchoVolumeLeft] = 0x7F;
        chip.ram[0x8000] = static_cast<uint8_t>(c.slot), chip.ram[0x8001] = static_cast<uint8_t>(c.slot >> 8);
        chip.Start(); // EDL 0: the one slot is read every sample
        std::vector<int16_t> out = chip.Run(20);
        EXPECT_EQ(chip.dsp.echoInput[0], c.echoInput & ~1);
        EXPECT_EQ(out[2 * 19], static_cast<int16_t>(((c.echoInput & ~1) * 127) >> 7));
    }
}

// The echo buffer is the sound RAM: written while FLG bit 5 is clear, even
// with the echo volume 0, and left alone while it is set.
TEST(SDspEcho, WritesTheBufferInRamUnlessDisabled) {
    for (bool writesOff : {false, true}) {
        SCOPED_TRACE(writesOff);
        SoundChip chip;
        chip.SteadySource(0, 0x2000);
        chip.Voice(0, 0x1000, 0x7F);
        chip.registers[EchoEnable] = 0x01;
        chip.registers[EchoDelay] = 1;
        chip.registers[Flags] = writesOff ? FlagEchoWriteDisable : 0;
        chip.registers[KeyOn] = 0x01;
        chip.Start();
        chip.Run(600);
        int written = 0;
        for (int i = 0x8000; i < 0x8800; ++i) written += chip.ram[i] != 0;
        if (writesOff) {
            EXPECT_EQ(written, 0);
        } else {
            EXPECT_GT(written, 1000);
            EXPECT_EQ(chip.ram[0x8800], 0) << "EDL 1 is 2 KB";
            // The voice's echo sum, bit 0 cleared: (14228 × 127) >> 7, slot 100.
            EXPECT_EQ(static_cast<int16_t>(chip.ram[0x8000 + 400] | chip.ram[0x8001 + 400] << 8), ((14228 * 127) >> 7) & ~1);
        }
    }
}

// A new EDL takes effect when the position next returns to the buffer's
// start: an impulse in the first slot of a 1024-slot buffer comes back at 1024
// after EDL 2 -> 1 is written at sample 100, then every 512.
TEST(SDspEcho, NewDelayWaitsForTheBufferStart) {
    SoundChip chip;
    chip.registers[EchoDelay] = 2;
    chip.registers[EchoVolumeLeft] = 0x7F;
    chip.registers[FirCoefficientRegister(7)] = 0x40;
    chip.ram[0x8001] = 0x40;
    chip.Start();
    std::vector<int16_t> out = chip.Run(100);
    WriteSDspRegister(chip.dsp, EchoDelay, 1);
    std::vector<int16_t> rest = chip.Run(2000);
    out.insert(out.end(), rest.begin(), rest.end());
    std::vector<int> impulses;
    for (size_t i = 0; i < out.size(); i += 2)
        if (out[i] != 0) impulses.push_back(static_cast<int>(i / 2));
    EXPECT_EQ(impulses, (std::vector<int>{0, 1024, 1536, 2048}));
}

// ---- Mixing

// The sum is clamped after every voice: on the left +28,237 twice clips at
// 32,767 before voice 2's -28,460 is added. On the right three voices at
// -128 make -32,768, and the main volume -128 makes +32,768 of it, which
// wraps to -32,768.
TEST(SDspMixing, ClampsAfterEveryVoiceAndWrapsTheMainVolume) {
    SoundChip chip;
    chip.Block(0x2000, 0xC3, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}); // 28672
    chip.Source(0, 0x2000, 0x2000);
    for (int v = 0; v < 3; ++v) {
        chip.Voice(v, 0x1000, 0x7F);
        chip.registers[VoiceRegister(v, VoiceVolumeRight)] = 0x80;
    }
    chip.registers[VoiceRegister(2, VoiceVolumeLeft)] = 0x80;
    chip.registers[MainVolumeRight] = 0x80;
    chip.registers[KeyOn] = 0x07;
    chip.Start();
    std::vector<int16_t> out = chip.Run(20);
    ASSERT_EQ(chip.dsp.voices[0].output, 28460);
    EXPECT_EQ(out[2 * 19], ((32767 - 28460) * 127) >> 7);
    EXPECT_EQ(out[2 * 19 + 1], -32768);
}

TEST(SDspMixing, MutedVoiceLeavesMainAndEchoSums) {
    auto render = [](bool mute) {
        SoundChip chip;
        chip.SteadySource(0, 0x2000);
        chip.Voice(0, 0x1000, 0x7F);
        chip.Voice(1, 0x0800, 0x7F);
        chip.registers[VoiceRegister(0, VoiceVolumeLeft)] = 0x20;
        chip.registers[EchoEnable] = 0x03;
        chip.registers[EchoDelay] = 1;
        chip.registers[EchoVolumeLeft] = chip.registers[EchoVolumeRight] = 0x40;
        chip.registers[FirCoefficientRegister(7)] = 0x7F;
        chip.registers[Flags] = 0;
        if (!mute) chip.registers[VoiceRegister(1, VoiceVolumeLeft)] = chip.registers[VoiceRegister(1, VoiceVolumeRight)] = 0;
        chip.registers[KeyOn] = 0x03;
        chip.Start();
        if (mute) SetSDspVoiceMute(chip.dsp, 0x02);
        return chip.Run(1200);
    };
    EXPECT_EQ(render(true), render(false)) << "muting voice 1 sounds as its volume 0";
}

// ---- FLG

TEST(SDspFlags, MuteSilencesTheOutputOnly) {
    SoundChip chip;
    chip.SteadySource(0, 0x2000);
    chip.Voice(0, 0x1000, 0x7F);
    chip.registers[KeyOn] = 0x01;
    chip.registers[Flags] = FlagEchoWriteDisable | FlagMute;
    chip.Start();
    EXPECT_EQ(SoundingCount(chip.Run(50)), 0);
    EXPECT_EQ(chip.dsp.voices[0].output, 14228) << "the voice plays on";
    WriteSDspRegister(chip.dsp, Flags, FlagEchoWriteDisable);
    EXPECT_EQ(SoundingCount(chip.Run(50)), 50);
}

TEST(SDspFlags, SoftResetSilencesUntilTheNextKeyOn) {
    SoundChip chip;
    chip.SteadySource(0, 0x2000);
    chip.Voice(0, 0x1000, 0x7F);
    chip.registers[KeyOn] = 0x01;
    chip.Start();
    EXPECT_GT(SoundingCount(chip.Run(50)), 0);
    WriteSDspRegister(chip.dsp, Flags, FlagEchoWriteDisable | FlagSoftReset);
    chip.Run(2);
    EXPECT_EQ(chip.dsp.voices[0].envelope, 0);
    EXPECT_EQ(chip.dsp.voices[0].phase, EnvelopePhase::Release);
    WriteSDspRegister(chip.dsp, KeyOn, 0x01); // a key-on during the reset
    EXPECT_EQ(SoundingCount(chip.Run(50)), 0);
    WriteSDspRegister(chip.dsp, Flags, FlagEchoWriteDisable);
    EXPECT_EQ(SoundingCount(chip.Run(50)), 0) << "silent after the reset until keyed on";
    WriteSDspRegister(chip.dsp, KeyOn, 0x01);
    EXPECT_GT(SoundingCount(chip.Run(50)), 0);
}

// ---- Registers

TEST(SDspRegisters, ReadBackAndMirrors) {
    SoundChip chip;
    chip.SteadySource(0, 0x2000);
    chip.Voice(0, 0x1000, 0x7F);
    chip.registers[KeyOn] = 0x01;
    chip.registers[0x3A] = 0x5A; // unused: plain storage
    chip.Start();
    chip.Run(20);
    EXPECT_EQ(ReadSDspRegister(chip.dsp, VoiceRegister(0, VoiceEnvelope)), 0x7F0 >> 4);
    EXPECT_EQ(ReadSDspRegister(chip.dsp, VoiceRegister(0, VoiceOutput)), 14228 >> 8);
    EXPECT_EQ(ReadSDspRegister(chip.dsp, VoiceEnd) & 1, 1) << "the looping block passed its end";
    EXPECT_EQ(ReadSDspRegister(chip.dsp, 0x80 | 0x3A), 0x5A) << "$80-$FF read $00-$7F";

    WriteSDspRegister(chip.dsp, KeyOn, 0x01);
    chip.Run(4);
    EXPECT_EQ(ReadSDspRegister(chip.dsp, VoiceEnd) & 1, 0) << "a key-on clears the voice's ENDX bit";
    chip.Run(40);
    ASSERT_EQ(ReadSDspRegister(chip.dsp, VoiceEnd) & 1, 1);
    WriteSDspRegister(chip.dsp, VoiceEnd, 0x00);
    EXPECT_EQ(ReadSDspRegister(chip.dsp, VoiceEnd), 0) << "any write clears ENDX";
    WriteSDspRegister(chip.dsp, 0x80 | MainVolumeLeft, 0x11);
    EXPECT_EQ(ReadSDspRegister(chip.dsp, MainVolumeLeft), 0x7F) << "writes to $80-$FF are ignored";
}

// ---- Running by clocks

// Eight voices sounding, ADSR and GAIN, pitch modulation and noise on some,
// the echo on with its writes.
SoundChip EightEchoingVoices() {
    SoundChip chip;
    chip.SteadySource(0, 0x2000);
    chip.Block(0x2100, 0x9B, {1, -3, 5, -7, 7, -5, 3, -1, 0, 2, -2, 4, -4, 6, -6, 0});
    chip.Source(1, 0x2100, 0x2100);
    for (int v = 0; v < 8; ++v) {
        chip.Voice(v, static_cast<uint16_t>(0x0700 + 0x123 * v), 0x7F, v & 1);
        chip.registers[VoiceRegister(v, VoiceAdsr1)] = static_cast<uint8_t>(0x80 | (v * 2));
        chip.registers[VoiceRegister(v, VoiceAdsr2)] = 0x8A;
    }
    chip.registers[EchoEnable] = 0xFF;
    chip.registers[EchoDelay] = 2;
    chip.registers[EchoFeedback] = 0x50;
    chip.registers[EchoVolumeLeft] = chip.registers[EchoVolumeRight] = 0x40;
    chip.registers[FirCoefficientRegister(0)] = 0x7F;
    chip.registers[PitchModulation] = 0x0C;
    chip.registers[NoiseEnable] = 0x40;
    chip.registers[Flags] = 0x10;
    chip.registers[KeyOn] = 0xFF;
    chip.Start();
    return chip;
}

// Eight voices with echo, run in one go and in pieces of odd clock counts
// (with a snapshot copied midway): the same output and the same echo RAM.
TEST(SDspClocks, PiecesAndSnapshotsRunAsOneRun) {
    auto make = EightEchoingVoices;
    const int samples = 5000;
    SoundChip whole = make();
    std::vector<int16_t> expected = whole.Run(samples);

    SoundChip pieces = make();
    std::vector<int16_t> out(2 * (samples + 1));
    int made = 0;
    uint64_t clock = 0;
    SDsp snapshot{};
    std::vector<uint8_t> snapshotRam;
    for (uint64_t step = 1; clock < samples * 32ull; step = step * 7 % 97 + 1) {
        clock = std::min<uint64_t>(clock + step, samples * 32ull);
        made += RunSDspToClock(pieces.dsp, pieces.ram.data(), clock, out.data() + 2 * made);
        if (made >= samples / 2 && snapshotRam.empty()) {
            snapshot = pieces.dsp;
            snapshotRam = pieces.ram;
        }
    }
    out.resize(2 * static_cast<size_t>(made));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(pieces.ram, whole.ram);

    // Resumed from the copy, the rest sounds the same.
    SoundChip resumed = make();
    resumed.dsp = snapshot;
    resumed.ram = snapshotRam;
    uint64_t end = samples * 32ull;
    std::vector<int16_t> rest(2 * (samples + 1));
    int restMade = RunSDspToClock(resumed.dsp, resumed.ram.data(), end, rest.data());
    rest.resize(2 * static_cast<size_t>(restMade));
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), expected.end() - static_cast<long>(rest.size())));
}

// Random chips: RAM of random bytes (so random BRR blocks and directory, and
// an echo buffer that overlaps the samples), random registers, and random
// writes at random clocks. Run whole periods at a time between the writes and
// one clock at a time, they make the same output and leave the same chip and
// RAM at every write; and given all the writes at once (periods with writes
// inside them run whole where the writes allow), the same at the end.
struct RandomChipCase {
    const char* what;
    uint32_t seed;
    uint8_t flags;       // FLG at the start
    uint8_t muted;       // voices muted for listening
    int writes;          // over the run
    bool softResets;     // whether written FLGs may reset the voices
};

TEST(SDspClocks, WholePeriodsRunAsClockByClock) {
    const RandomChipCase cases[] = {
        {"echo written over the samples, no writes", 1, 0x1C, 0x00, 0, false},
        {"echo written over the samples, a few writes", 2, 0x05, 0x00, 60, false},
        {"busy writes, noise and pitch modulation from the registers", 3, 0x1F, 0x00, 600, false},
        {"echo writes off, voices muted", 4, 0x3A, 0x5A, 200, false},
        {"writes that mute and reset now and then", 5, 0x00, 0x81, 300, true},
    };
    const DspRegister::Name voiceRegisters[] = {VoicePitchLow, VoicePitchHigh, VoiceSource, VoiceAdsr1,
                                                VoiceAdsr2, VoiceGain, VoiceVolumeLeft, VoiceVolumeRight,
                                                VoiceEnvelope, VoiceOutput, VoicePitchHigh, VoiceGain};
    const uint8_t globalRegisters[] = {KeyOn, KeyOff, Flags, PitchModulation, NoiseEnable, EchoEnable,
                                       SourceDirectory, EchoStart, EchoDelay, VoiceEnd, EchoFeedback,
                                       MainVolumeLeft, MainVolumeRight, EchoVolumeLeft, EchoVolumeRight,
                                       FirCoefficientRegister(0), FirCoefficientRegister(3),
                                       FirCoefficientRegister(7), 0x1D, 0x8C};
    constexpr int Samples = 3000;
    constexpr uint64_t End = Samples * uint64_t{SDspClocksPerSample};
    for (const RandomChipCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 random(c.seed);
        auto byte = [&] { return static_cast<uint8_t>(random()); };
        std::vector<uint8_t> ram(0x10000);
        for (uint8_t& b : ram) b = byte();
        uint8_t registers[128];
        for (uint8_t& r : registers) r = byte();
        registers[Flags] = c.flags;
        registers[KeyOn] = 0xFF;
        registers[KeyOff] = 0x00;
        std::vector<SDspWrite> writes;
        for (int n = 0; n < c.writes; ++n) {
            uint8_t address = random() % 2 ? voiceRegisters[random() % std::size(voiceRegisters)] | static_cast<uint8_t>((random() % 8) << 4)
                                           : globalRegisters[random() % sizeof globalRegisters];
            uint8_t value = byte();
            if (address == Flags && !(c.softResets && random() % 4 == 0)) value &= 0x7F;
            if (address == KeyOff) value = static_cast<uint8_t>(value & byte() & byte());
            writes.push_back({random() % End, address, value});
        }
        std::sort(writes.begin(), writes.end(), [](const SDspWrite& a, const SDspWrite& b) { return a.clock < b.clock; });

        SDsp whole{};
        ResetSDsp(whole, registers);
        SetSDspVoiceMute(whole, c.muted);
        SDsp byClock = whole;
        SDsp allAtOnce = whole;
        std::vector<uint8_t> byClockRam = ram;
        std::vector<uint8_t> allAtOnceRam = ram;
        std::vector<int16_t> allAtOnceOut(2 * (Samples + 1));
        SDspRunResult allAtOnceRun = RunSDspWithWrites(allAtOnce, allAtOnceRam.data(), writes.data(), writes.size(), End,
                                                       allAtOnceOut.data());
        std::vector<int16_t> wholeOut(2 * (Samples + 1)), byClockOut(2 * (Samples + 1));
        int wholeMade = 0, byClockMade = 0;
        auto runBoth = [&](uint64_t clock) {
            wholeMade += RunSDspToClock(whole, ram.data(), clock, wholeOut.data() + 2 * wholeMade);
            for (uint64_t next = byClock.clock + 1; next <= clock; ++next)
                byClockMade += RunSDspToClock(byClock, byClockRam.data(), next, byClockOut.data() + 2 * byClockMade);
        };
        for (size_t n = 0; n < writes.size(); ++n) {
            runBoth(writes[n].clock);
            ASSERT_TRUE(whole == byClock) << "before write " << n << " at clock " << writes[n].clock;
            WriteSDspRegister(whole, writes[n].address, writes[n].value);
            WriteSDspRegister(byClock, writes[n].address, writes[n].value);
        }
        runBoth(End);
        EXPECT_TRUE(whole == byClock);
        EXPECT_EQ(wholeMade, Samples);
        EXPECT_EQ(byClockMade, Samples);
        EXPECT_EQ(wholeOut, byClockOut);
        EXPECT_GT(SoundingCount(wholeOut), Samples / 10); // the voices and the echo play
        EXPECT_EQ(ram, byClockRam);
        EXPECT_TRUE(allAtOnce == byClock);
        EXPECT_EQ(allAtOnceRun.samples, Samples);
        EXPECT_EQ(allAtOnceRun.writes, writes.size());
        EXPECT_EQ(allAtOnceOut, byClockOut);
        EXPECT_EQ(allAtOnceRam, byClockRam);
    }
}

// A write of each register at each clock of a period (one with a key poll
// and one without; two values that between them change every bit), on a
// sounding chip with the echo writing: given to RunSDspWithWrites, which runs
// the period whole when the write comes before or after every read of its
// register, it leaves the chip at the period's end as clock by clock does.
TEST(SDspClocks, AWriteAtAnyClockOfAPeriodLandsAsClockByClock) {
    SoundChip chip = EightEchoingVoices();
    // Two voices on GAIN: direct, and bent increase.
    WriteSDspRegister(chip.dsp, VoiceRegister(5, VoiceAdsr1), 0x00);
    WriteSDspRegister(chip.dsp, VoiceRegister(5, VoiceGain), 0x7F);
    WriteSDspRegister(chip.dsp, VoiceRegister(6, VoiceAdsr1), 0x00);
    WriteSDspRegister(chip.dsp, VoiceRegister(6, VoiceGain), 0xEC);
    chip.Run(3000);
    const SDsp& dsp = chip.dsp;
    for (int v = 0; v < SDspVoiceCount; ++v) ASSERT_GT(dsp.voices[v].envelope, 0) << "voice " << v << " sounds";
    SDsp start = chip.dsp;
    std::vector<uint8_t>& ram = chip.ram;
    constexpr uint64_t Span = SDspClocksPerSample;
    for (int period = 0; period < 2; ++period, RunSDsp(start, ram.data(), nullptr, 1)) {
        for (int written = 0; written < 128 * SDspClocksPerSample * 2; ++written) {
            const int address = written / (SDspClocksPerSample * 2);
            const int offset = written / 2 % SDspClocksPerSample;
            const uint8_t change = written % 2 ? 0xA5 : 0x5A;
            {
                SCOPED_TRACE("register " + std::to_string(address) + " at clock " + std::to_string(offset) + " changed by " +
                             std::to_string(change));
                const SDspWrite write{start.clock + static_cast<uint64_t>(offset), static_cast<uint8_t>(address),
                                      static_cast<uint8_t>(start.registers[address] ^ change)};
                SDsp whole = start, byClock = start;
                std::vector<uint8_t> wholeRam = ram, byClockRam = ram;
                int16_t wholeOut[4] = {}, byClockOut[4] = {};
                RunSDspWithWrites(whole, wholeRam.data(), &write, 1, start.clock + Span, wholeOut);
                int made = 0;
                for (uint64_t clock = start.clock + 1; clock <= start.clock + Span; ++clock) {
                    if (clock == write.clock + 1)
                        WriteSDspRegister(byClock, write.address, write.value);
                    made += RunSDspToClock(byClock, byClockRam.data(), clock, byClockOut + 2 * made);
                }
                ASSERT_TRUE(whole == byClock);
                ASSERT_TRUE(std::equal(std::begin(wholeOut), std::end(wholeOut), std::begin(byClockOut)));
                ASSERT_TRUE(wholeRam == byClockRam);
            }
        }
    }
}

TEST(SDspClocks, NothingToRunRunsNothing) {
    SoundChip chip;
    chip.Start();
    chip.Run(3);
    uint64_t clock = chip.dsp.clock;
    RunSDsp(chip.dsp, chip.ram.data(), nullptr, 0);
    RunSDsp(chip.dsp, chip.ram.data(), nullptr, -5);
    EXPECT_EQ(RunSDspToClock(chip.dsp, chip.ram.data(), clock - 10, nullptr), 0);
    EXPECT_EQ(chip.dsp.clock, clock);
    // A write older than the chip's clock lands at once.
    SDspWrite late{clock - 40, MainVolumeLeft, 0x12};
    SDspRunResult result = RunSDspWithWrites(chip.dsp, chip.ram.data(), &late, 1, clock + 32, nullptr);
    EXPECT_EQ(result.writes, 1u);
    EXPECT_EQ(result.samples, 1);
    EXPECT_EQ(ReadSDspRegister(chip.dsp, MainVolumeLeft), 0x12);
}

} // namespace
