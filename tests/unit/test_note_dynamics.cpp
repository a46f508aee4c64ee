// The musical note computations: the key from a fixed-point base frequency
// and a transpose, the key through the note table for neutral instruments,
// velocity and pan from the voice volumes, bend values, and the settled
// registers of a voice read from the log.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/note_levels.h"
#include "render/cursor.h"
#include "render/midi/midi_translate.h"
#include "render/midi/note_dynamics.h"
#include "render/render.h"
#include "tests/support/event_log_entries.h"
#include "tests/support/program_state.h"

namespace {

uint32_t Hz16(double hertz) { return static_cast<uint32_t>(std::lround(hertz * 65536.0)); }

TEST(NoteDynamics, KeyFromFixedPointFrequencyAndTranspose) {
    struct Case {
        uint32_t pitch;
        uint32_t frequency16;
        int32_t transposeCents;
        uint8_t key;
    };
    const Case cases[] = {
        {0x1000, 440u << 16, 0, 69},
        {0x0800, 440u << 16, 0, 57},
        {0x2000, 440u << 16, 0, 81},
        {0x1000, Hz16(261.6256), 0, 60},
        // 100.87 Hz is the quarter tone between keys 43 and 44: the fraction of
        // a Hz decides (whole Hz would give 101 Hz and key 44).
        {0x1000, Hz16(100.8), 0, 43},
        {0x1000, Hz16(100.95), 0, 44},
        {0x1000, 101u << 16, 0, 44},
        // Transposes in cents.
        {0x1000, 440u << 16, 100, 70},
        {0x1000, 440u << 16, -1200, 57},
        {0x1000, 440u << 16, 49, 69},
        {0x1000, 440u << 16, 51, 70},
        {0x1000, 440u << 16, -51, 68},
        {0x1000, Hz16(329.6276), -400, 60}, // E4 down a major third
        // Ends of the range.
        {0x0000, 440u << 16, 0, 0},
        {0x1000, 0, 0, 0},
        {0x0001, 8u << 16, 0, 0},
        {0x3FFF, 32000u << 16, 0, 127},
        {0x1000, 440u << 16, 12000, 127},
        {0x1000, 440u << 16, -12000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pitch " << c.pitch << " f16 " << c.frequency16 << " transpose " << c.transposeCents);
        EXPECT_EQ(ExactKey(c.pitch, c.frequency16, c.transposeCents), c.key);
    }
}

// Over pitches and sub-Hz frequencies, every key inside the range is within
// 50 cents of what sounds.
TEST(NoteDynamics, EveryKeyWithinFiftyCentsOfTheSound) {
    for (const double hertz : {27.3, 55.55, 100.8, 233.08, 440.0, 911.1, 1717.17}) {
        for (uint32_t pitch = 0x0100; pitch < 0x4000; pitch += 0x00F7) {
            for (const int32_t transpose : {0, 37, -250, 1200}) {
                const uint32_t frequency16 = Hz16(hertz);
                const double cents = SoundingCents(pitch, frequency16) + transpose;
                const uint8_t key = ExactKey(pitch, frequency16, transpose);
                if (key == 0 || key == 127) continue;
                EXPECT_LE(std::fabs(cents - 100.0 * key), 50.0)
                    << hertz << " Hz, pitch " << pitch << ", transpose " << transpose << ": key " << int{key};
            }
        }
    }
}

class InstrumentKeys : public testing::Test {
protected:
    void SetUp() override {
        ResetProgramState();
        RenderInit();
    }
    void TearDown() override { ResetProgramState(); }
};

// A neutral instrument keys through the note table exactly as before; one
// with a fixed-point frequency or a transpose keys exactly.
TEST_F(InstrumentKeys, NeutralInstrumentsUseTheNoteTable) {
    struct Case {
        uint32_t baseFrequency;
        uint32_t frequency16;
        int32_t transposeCents;
        uint8_t key;
    };
    // At pitch 0x0800 the sound is half the base frequency: 905 Hz gives
    // 452.5 Hz, index 905, which the table gives key 70 and the exact
    // computation key 69 (69.48).
    const Case cases[] = {
        {905, 0, 0, 70},
        {905, 905u << 16, 0, 69},
        {905, 0, 1, 69}, // a transpose alone uses the whole-Hz frequency exactly
        {440, 0, 0, 57},
        {0x80000000u, 0, 0, 0}, // the table's 32-bit product wraps, as it always did
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.baseFrequency << " Hz, f16 " << c.frequency16 << ", transpose " << c.transposeCents);
        Instrument& instrument = InstrumentTable[0];
        instrument.baseFrequency = c.baseFrequency;
        instrument.frequency16 = c.frequency16;
        instrument.transposeCents = c.transposeCents;
        EXPECT_EQ(NoteOfPitch(0x0800, instrument), c.key);
        FmCursor.registerImage[2] = 0x00;
        FmCursor.registerImage[3] = 0x08;
        ComputeNotes(FmCursor, 0x01);
        EXPECT_EQ(FmCursor.note[0], c.key);
    }
}

TEST(NoteDynamics, VoiceLevelFromVolumesAndDirectGain) {
    struct Case {
        int8_t left, right;
        uint8_t adsr1, gain;
        double level;
    };
    const Case cases[] = {
        {-128, -128, 0x00, 0x80, 1.0},       // phase-inverted: by size; a GAIN mode counts as full
        {64, 64, 0x8F, 0x00, 0.5},           // ADSR: full, whatever GAIN holds
        {-64, 64, 0x8F, 0x00, 0.5},
        {127, 0, 0x8F, 0x00, 127 / 128.0 / std::sqrt(2.0)},
        {-128, -128, 0x00, 0x40, 0.5},       // direct GAIN: its level
        {-128, -128, 0x0F, 0x00, 0.0},       // direct GAIN 0: silent, but full at a key-on (below)
        {64, 64, 0x00, 0x7F, 0.5 * 127 / 128.0},
    };
    for (const Case& c : cases) {
        const uint8_t registers[8] = {static_cast<uint8_t>(c.left), static_cast<uint8_t>(c.right), 0, 0x10, 0, c.adsr1, 0, c.gain};
        EXPECT_NEAR(VoiceLevel(registers), c.level, 1e-6) << int{c.left} << "/" << int{c.right} << " gain " << int{c.gain};
    }
    const uint8_t keyedAtGainZero[8] = {0x80, 0x80, 0, 0x10, 0, 0x00, 0, 0x00};
    EXPECT_EQ(VoiceLevel(keyedAtGainZero, true), 1.0);
}

// The loudest notes play at 127, and the others keep their distance in dB
// from them through the synthesizer's square-law velocity curve.
TEST(NoteDynamics, VelocityAgainstTheLoudestNoteWithLoudnessAndScale) {
    struct Case {
        double level, loudest;
        uint16_t loudness, scale;
        uint8_t velocity;
    };
    const Case cases[] = {
        {0.375, 0.375, 1024, 256, 127}, // a driver's loudest at VOL $30 still reaches 127
        {0.25, 1.0, 1024, 256, 64},     // 12 dB below
        {0.125, 1.0, 1024, 256, 45},    // 18 dB below
        {0.5, 0.25, 1024, 256, 127},    // above a loudest not known yet: its own reference
        {0.5, 0.0, 1024, 256, 127},
        {1.0, 1.0, 256, 256, 64},       // a quarter of the loudest sample
        {1.0, 1.0, 0, 256, 127},        // loudness unknown counts as the loudest
        {1.0, 1.0, 1024, 128, 64},      // half velocity scale
        {0.5, 1.0, 1024, 512, 127},     // scaled up, clamped
        {0.0, 1.0, 1024, 256, 1},       // silent voices still sound a note
        {0.0, 0.0, 1024, 256, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.level << " of " << c.loudest << " loudness " << c.loudness << " scale " << c.scale);
        EXPECT_EQ(DynamicVelocity(c.level, c.loudest, c.loudness, c.scale), c.velocity);
    }
    // Louder notes never get a lower velocity.
    for (int volume = 1; volume < 128; ++volume)
        EXPECT_LE(DynamicVelocity((volume - 1) / 128.0, 0.5, 1024, 256), DynamicVelocity(volume / 128.0, 0.5, 1024, 256));
}

TEST(NoteDynamics, ExpressionAndReverbSendCurves) {
    EXPECT_EQ(ExpressionOfLevel(0.5, 0.5), 127);
    EXPECT_EQ(ExpressionOfLevel(0.7, 0.5), 127); // a swell above the key-on's level
    EXPECT_EQ(ExpressionOfLevel(0.125, 0.5), 64); // 12 dB down
    EXPECT_EQ(ExpressionOfLevel(0.0, 0.5), 0);
    EXPECT_EQ(ExpressionOfLevel(0.0, 0.0), 127);  // a note that started silent
    EXPECT_EQ(ReverbSendOfEcho(false, 127, 127, 0), 0);
    EXPECT_EQ(ReverbSendOfEcho(true, 0, 0, 100), 0);
    EXPECT_EQ(ReverbSendOfEcho(true, 32, -32, 0), 64); // EVOL a quarter, no feedback: 12 dB down
    EXPECT_GT(ReverbSendOfEcho(true, 32, 32, 96), ReverbSendOfEcho(true, 32, 32, 0)); // feedback lengthens it
    EXPECT_EQ(ReverbSendOfEcho(true, 127, 127, 127), 127);
}

TEST(NoteDynamics, PanFromBalance) {
    struct Case {
        int8_t left, right;
        uint8_t pan;
    };
    const Case cases[] = {
        {127, 0, 0}, {0, 127, 127}, {64, 64, 64}, {-64, 64, 64}, {0, 0, 64},
        {100, 50, 37}, {-128, 0, 0}, {50, -100, 90}, {-128, -128, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.left} << "/" << int{c.right});
        EXPECT_EQ(BalancePan(c.left, c.right), c.pan);
    }
}

TEST(NoteDynamics, VelocitySourceScaledKeepsNotesSounding) {
    struct Case {
        uint32_t volume;
        uint16_t scale;
        uint32_t scaled;
    };
    const Case cases[] = {
        {16384, 256, 16384}, {100000, 256, 100000}, // unity: untouched, as before
        {16384, 128, 8192},  {100000, 128, 0x3F80}, {16384, 1, 256}, {100, 1, 0}, {16384, 1024, 0x10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.volume << " x " << c.scale);
        EXPECT_EQ(ScaleVelocitySource(c.volume, c.scale), c.scaled);
    }
}

TEST(NoteDynamics, BendValuesWithinTwelveSemitones) {
    struct Case {
        uint32_t from, to;
        bool within;
        uint16_t value;
    };
    const Case cases[] = {
        {0x1000, 0x1000, true, 0x2000},
        {0x1000, 0x1010, true, 8238},  // +6.7 cents
        {0x1000, 0x1100, true, 8908},  // +105 cents
        {0x1000, 0x0F00, true, 7429},  // -112 cents
        {0x1000, 0x2000, true, 0x3FFF}, // +12 semitones: the top
        {0x1000, 0x0800, true, 0},      // -12 semitones: the bottom
        {0x1000, 0x2001, false, 0},
        {0x1000, 0x07FF, false, 0},
        {0x0000, 0x1000, false, 0}, // a note started at pitch 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.from << " to " << c.to);
        uint16_t value = 0;
        ASSERT_EQ(BendValue(c.from, c.to, value), c.within);
        if (c.within) {
            EXPECT_EQ(value, c.value);
        }
    }
}

uint32_t Entry(uint8_t reg, uint8_t value, uint8_t old = 0) {
    return 0xFF000000u | static_cast<uint32_t>(old) << 16 | static_cast<uint32_t>(value) << 8 | reg;
}

class SettledRegisters : public testing::Test {
protected:
    void SetUp() override { ResetProgramState(); }
    void TearDown() override { ResetProgramState(); }
};

// Voice 1 keyed on at 1000 (the entry after the key-on is index 2): what its
// registers settle to.
TEST_F(SettledRegisters, VoiceTakesItsChangesWithinOneMillisecond) {
    struct Case {
        const char* what;
        std::vector<uint32_t> after; // entries after the key-on
        uint8_t registers[SettledRegisterCount]; // VOL(L), VOL(R), P(L), P(H), SRCN, ADSR1, ADSR2, GAIN
    };
    const Case cases[] = {
        {"nothing after", {}, {10, 20, 0x00, 0x10, 3, 0x8F, 0xE0, 0x7F}},
        {"pitch at the same stamp", {Entry(0x13, 0x20, 0x10)}, {10, 20, 0x00, 0x20, 3, 0x8F, 0xE0, 0x7F}},
        {"pitch and volume 63 ticks later",
         {1063, Entry(0x12, 0x55), Entry(0x10, 0x7F), Entry(0x14, 9)},
         {0x7F, 20, 0x55, 0x10, 9, 0x8F, 0xE0, 0x7F}},
        {"1 ms later is too late", {1064, Entry(0x13, 0x20, 0x10)}, {10, 20, 0x00, 0x10, 3, 0x8F, 0xE0, 0x7F}},
        {"another voice's changes", {1010, Entry(0x23, 0x20), Entry(0x03, 0x30)}, {10, 20, 0x00, 0x10, 3, 0x8F, 0xE0, 0x7F}},
        {"up to the voice's next key-off",
         {1010, Entry(0x12, 0x40), Entry(DspRegister::KeyOff, 0x02), Entry(0x12, 0x77)},
         {10, 20, 0x40, 0x10, 3, 0x8F, 0xE0, 0x7F}},
        {"GAIN written just after KON", {1002, Entry(0x17, 0x40), Entry(0x15, 0x00)}, {10, 20, 0x00, 0x10, 3, 0x00, 0xE0, 0x40}},
        {"a key-on of other voices does not end it",
         {1010, Entry(DspRegister::KeyOn, 0x01), Entry(0x12, 0x42)},
         {10, 20, 0x42, 0x10, 3, 0x8F, 0xE0, 0x7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> log = {1000, Entry(DspRegister::KeyOn, 0x02)};
        log.insert(log.end(), c.after.begin(), c.after.end());
        PublishEventLog(log);
        uint8_t registers[SettledRegisterCount] = {10, 20, 0x00, 0x10, 3, 0x8F, 0xE0, 0x7F};
        SettleVoiceRegisters(1, 2, 1000, registers);
        EXPECT_EQ(std::vector<uint8_t>(registers, registers + SettledRegisterCount),
                  std::vector<uint8_t>(c.registers, c.registers + SettledRegisterCount));
    }
}

} // namespace
