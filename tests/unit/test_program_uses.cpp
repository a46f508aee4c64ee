// The uses of one sample: how a source's notes fall into the ways the song
// plays it (attack kind, and keys apart between the voices that play it low
// and high), and the program each note then carries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/dsp_registers.h"
#include "dsp/played_style.h"
#include "dsp/program_uses.h"
#include "dsp/timbre.h"
#include "spc700/memory.h"

namespace {

constexpr uint32_t Hz440 = 440u << 16;
constexpr uint8_t Fast = 0x8F, Slow = 0x85; // ADSR1: attack 15, attack 5 (about 280 ms)

uint32_t PitchOfKey(int key) { return static_cast<uint32_t>(std::lround(4096.0 * std::exp2((key - 69) / 12.0))); }

// The attack as the chip steps the envelope: until it is within 3 dB of its
// loudest in the first second.
float MeasuredAttackMs(uint8_t adsr1, uint8_t gain) {
    static uint16_t level[32001];
    EnvelopeCurve(adsr1, 0xE0, gain, level, 32001);
    uint16_t loudest = 0;
    for (const uint16_t l : level) loudest = std::max(loudest, l);
    uint32_t t = 0;
    while (t < 32000 && level[t] < loudest * 0.708f) ++t;
    return static_cast<float>(t) / 32.0f;
}

TEST(ProgramUses, SlowAttackAgreesWithTheEnvelopeAsTheChipStepsIt) {
    std::vector<std::pair<uint8_t, uint8_t>> envelopes; // ADSR1, GAIN
    for (uint8_t attack = 0; attack < 16; ++attack) envelopes.emplace_back(static_cast<uint8_t>(0x80 | attack), 0);
    for (uint8_t rate = 1; rate < 32; ++rate) {
        envelopes.emplace_back(0, static_cast<uint8_t>(0xC0 | rate)); // linear increase
        envelopes.emplace_back(0, static_cast<uint8_t>(0xE0 | rate)); // bent increase
    }
    for (const auto& [adsr1, gain] : envelopes) {
        const bool measured = MeasuredAttackMs(adsr1, gain) >= SlowAttackMs;
        EXPECT_EQ(SlowEnvelopeAttack(adsr1, gain), measured) << "ADSR1 " << int{adsr1} << " GAIN " << int{gain};
    }
    // Direct GAIN is there at once; a decrease from the key-on's zero never swells.
    const uint8_t unswelling[] = {0x00, 0x7F, 0x9F, 0xBF};
    for (const uint8_t gain : unswelling)
        EXPECT_FALSE(SlowEnvelopeAttack(0x00, gain)) << "GAIN " << int{gain};
}

struct WatchedNote {
    uint8_t voice;
    int key;
    uint8_t adsr1;
};
struct ExpectedUse {
    bool slowAttack;
    uint8_t lowestKey, highestKey;
    uint32_t notes;
    uint8_t medianKey;
};
struct UsesCase {
    std::string name;
    std::vector<WatchedNote> notes;
    std::vector<ExpectedUse> uses;
};

TEST(ProgramUses, NotesFallIntoTheWaysTheSongPlaysTheSource) {
    const std::vector<UsesCase> cases = {
        {"a bass line leaping octaves on one voice is one use",
         {{0, 40, Fast}, {0, 52, Fast}, {0, 40, Fast}, {0, 52, Fast}, {0, 41, Fast}},
         {{false, 0, 127, 5, 41}}},
        {"a bass voice and a lead voice keeping to keys apart are two, split midway",
         {{0, 40, Fast}, {1, 64, Fast}, {0, 45, Fast}, {1, 69, Fast}, {0, 43, Fast}},
         {{false, 0, 54, 3, 43}, {false, 55, 127, 2, 69}}},
        {"voices whose keys overlap are one use",
         {{0, 40, Fast}, {0, 50, Fast}, {0, 44, Fast}, {1, 47, Fast}, {1, 60, Fast}},
         {{false, 0, 127, 5, 47}}},
        {"a fast bass and a slow pad on the same keys' voices are two, most notes first",
         {{1, 64, Slow}, {0, 40, Fast}, {0, 43, Fast}, {0, 40, Fast}, {1, 67, Slow}},
         {{false, 0, 127, 3, 40}, {true, 0, 127, 2, 67}}},
    };
    constexpr uint8_t Source = 5;
    for (const UsesCase& c : cases) {
        ResetPlayedStyles();
        uint32_t time = 1000;
        for (const WatchedNote& note : c.notes) {
            DspRegisters[VoiceRegister(note.voice, DspRegister::VoiceAdsr1)] = note.adsr1;
            DspRegisters[VoiceRegister(note.voice, DspRegister::VoiceGain)] = 0;
            NoteStyleKeyOn(note.voice, Source, PitchOfKey(note.key), time);
            NoteStyleKeyOff(static_cast<uint8_t>(1u << note.voice), time + 6400);
            time += 12800;
        }
        PlayedUse uses[UseLimit];
        const uint32_t count = UsesOfSource(Source, Hz440, uses);
        ASSERT_EQ(count, c.uses.size()) << c.name;
        for (uint32_t u = 0; u < count; ++u) {
            const ExpectedUse& expected = c.uses[u];
            EXPECT_EQ(uses[u].use.slowAttack, expected.slowAttack) << c.name << ", use " << u;
            EXPECT_EQ(uses[u].use.lowestKey, expected.lowestKey) << c.name << ", use " << u;
            EXPECT_EQ(uses[u].use.highestKey, expected.highestKey) << c.name << ", use " << u;
            EXPECT_EQ(uses[u].style.notes, expected.notes) << c.name << ", use " << u;
            EXPECT_EQ(uses[u].style.medianKey, expected.medianKey) << c.name << ", use " << u;
            EXPECT_EQ(uses[u].style.heldTicks, 6400u) << c.name << ", use " << u;
        }
    }
    ResetPlayedStyles();
}

TEST(ProgramUses, AnEnvelopeWrittenJustAfterTheKeyOnIsTheOneTheNoteSettlesTo) {
    ResetPlayedStyles();
    constexpr uint8_t Source = 7;
    DspRegisters[VoiceRegister(0, DspRegister::VoiceAdsr1)] = Fast;
    DspRegisters[VoiceRegister(1, DspRegister::VoiceAdsr1)] = Fast;
    NoteStyleKeyOn(0, Source, 0x1000, 1000);
    NoteStyleKeyOff(1, 7400);
    // The driver sets a slow attack within the settling of the key-on: the note swells.
    NoteStyleKeyOn(1, Source, 0x1000, 20000);
    NoteStyleEnvelope(VoiceRegister(1, DspRegister::VoiceAdsr1), Slow, 20010);
    // Written a while after the key-on, it changes the sounding note, not its use.
    NoteStyleKeyOn(0, Source, 0x1000, 40000);
    NoteStyleEnvelope(VoiceRegister(0, DspRegister::VoiceAdsr1), Slow, 40000 + 640);
    PlayedUse uses[UseLimit];
    ASSERT_EQ(UsesOfSource(Source, Hz440, uses), 2u);
    EXPECT_FALSE(uses[0].use.slowAttack);
    EXPECT_EQ(uses[0].style.notes, 2u);
    EXPECT_TRUE(uses[1].use.slowAttack);
    EXPECT_EQ(uses[1].style.adsr1, Slow);
    ResetPlayedStyles();
}

TEST(ProgramUses, EachNoteCarriesTheProgramOfItsUse) {
    constexpr uint32_t Instrument = 3;
    const ProgramOfUse uses[] = {{{false, 0, 54}, 33, 10}, {{false, 55, 127}, 80, 4}, {{true, 60, 127}, 48, 2}};
    struct Case {
        int key;
        uint8_t adsr1, gain;
        int32_t program;
    };
    const Case cases[] = {
        {40, Fast, 0, 33},    // the bass
        {70, Fast, 0, 80},    // the lead
        {54, 0x00, 0x7F, 33}, // direct GAIN: a fast attack
        {64, Slow, 0, 48},    // the pad
        {40, Slow, 0, 33},    // a slow note below every slow use's keys: the use with the most notes
    };
    EXPECT_EQ(ProgramOfNote(Instrument, PitchOfKey(40), Hz440, Fast, 0), -1) << "no uses published";
    PublishProgramUses(Instrument, uses, 3);
    for (const Case& c : cases)
        EXPECT_EQ(ProgramOfNote(Instrument, PitchOfKey(c.key), Hz440, c.adsr1, c.gain), c.program) << "key " << c.key;
    EXPECT_EQ(ProgramOfNote(Instrument + 1, PitchOfKey(40), Hz440, Fast, 0), -1) << "another instrument";
    ForgetProgramUses(Instrument);
    EXPECT_EQ(ProgramOfNote(Instrument, PitchOfKey(40), Hz440, Fast, 0), -1);
    PublishProgramUses(Instrument, uses, 1);
    EXPECT_EQ(ProgramOfNote(Instrument, PitchOfKey(40), Hz440, Fast, 0), -1) << "one use: the instrument's program";
    ResetProgramUses();
}

} // namespace
