// Sample identification: the default instrument, sharing and the limit.
#include <gtest/gtest.h>

#include <string>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/samples.h"
#include "platform/console.h"
#include "tests/support/program_state.h"

namespace {

// Checks how sources get their instrument numbers from IdentifyUniqueSamples and
// IdentifyNewSamples. A test writes SampleTable records, marks sources in SourceKnown, runs an
// identification and reads the outcome back from SourceToInstrument, InstrumentTable and the
// InstrumentUsed bits. All of these are globals, so SetUp resets the program state before it fills
// the sample table.
class Instruments : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProgramState();
        // Every source a different sample unless a test says otherwise.
        for (uint32_t s = 0; s < 256; ++s) {
            SampleTable[s].length = 48;
            SampleTable[s].loopLength = 0;
            // Both lengths are equal for all sources, so the checksum, 0x1000 to 0x10FF, is what
            // tells them apart.
            SampleTable[s].checksum = 0x1000 + s;
        }
    }
    void TearDown() override { ResetGlobals(); }

    static int32_t InstrumentOf(uint32_t source) { return SourceToInstrument[source].load(); }
    // InstrumentUsed packs 32 instruments into a word: instrument 37 is bit 5 of word 1.
    static bool Used(uint32_t instrument) { return (InstrumentUsed[instrument / 32] >> (instrument % 32) & 1) != 0; }
};

TEST_F(Instruments, StartUpLeavesOnlyTheDefaultInstrument) {
    DefaultPatch = 3;
    DefaultBaseFrequency = 1000;
    DefaultVolume = 64;
    SourceKnown.Add(1);
    SourceToInstrument[5].store(7);
    // Bits 0 to 7 of word 2 stand for instruments 64 to 71. Like the stale map entry for source 5,
    // they must be gone after start-up.
    InstrumentUsed[2] = 0xFF;
    ResetSampleState();
    std::string output;
    CaptureConsoleOutput(&output);
    IdentifyUniqueSamples();
    CaptureConsoleOutput(nullptr);
    EXPECT_EQ(output, "Identifying unique samples\r\n");

    const Instrument& defaults = InstrumentTable[0];
    // The default instrument must not show the option values 3, 1000 and 64 set above.
    EXPECT_EQ(defaults.patch.load(), 46u);
    EXPECT_EQ(defaults.baseFrequency, 440u);
    EXPECT_EQ(defaults.volume, 512u);
    EXPECT_EQ(defaults.source, -1);
    // ORed together, the three fields give zero only if all of them are zero.
    EXPECT_EQ(defaults.length | defaults.loopLength | defaults.checksum, 0u);
    EXPECT_TRUE(Used(0));
    for (uint32_t i = 1; i < InstrumentCount; ++i) ASSERT_FALSE(Used(i)) << "instrument " << i;
    for (uint32_t s = 0; s < 256; ++s) ASSERT_EQ(InstrumentOf(s), 0) << "source " << s;
}

TEST_F(Instruments, NewInstrumentsTakeTheOptionDefaults) {
    DefaultPatch = 128; // what the option dp129 sets: percussion, drum key 0
    DefaultBaseFrequency = 261;
    DefaultVolume = 300;
    // The second to fourth values are length, loop length and checksum, as the checks on the new
    // instrument show.
    SampleTable[4] = {0, 64, 32, 0xABCD, 0, 0};
    SourceKnown.Add(4);
    IdentifyNewSamples();
    ASSERT_EQ(InstrumentOf(4), 1);
    const Instrument& made = InstrumentTable[1];
    EXPECT_EQ(made.patch.load(), 128u);
    EXPECT_EQ(made.baseFrequency, 261u);
    EXPECT_EQ(made.volume, 300u);
    EXPECT_EQ(made.source, 4);
    EXPECT_EQ(made.length, 64u);
    EXPECT_EQ(made.loopLength, 32u);
    EXPECT_EQ(made.checksum, 0xABCDu);
    EXPECT_EQ(InstrumentTable[0].patch.load(), 46u);

    // Later option changes reach only later instruments.
    DefaultPatch = 5;
    SourceKnown.Add(2);
    IdentifyNewSamples();
    // Source 2 lies below source 4 yet gets the higher number, because numbers follow the order of
    // identification across calls.
    EXPECT_EQ(InstrumentOf(2), 2);
    EXPECT_EQ(InstrumentTable[2].patch.load(), 5u);
    EXPECT_EQ(InstrumentTable[1].patch.load(), 128u);
    EXPECT_EQ(InstrumentOf(4), 1);
}

TEST_F(Instruments, IdenticalSamplesShareTheFirstOnesInstrument) {
    // Sources 3, 9 and 200 hold one sample; only 3 and 9 are known.
    for (uint32_t s : {3u, 9u, 200u}) SampleTable[s] = {0, 96, 48, 0x55AA55AA, 0, 0};
    SampleTable[10] = {0, 96, 0, 0x55AA55AA, 0, 0};  // differs in loop length only
    SampleTable[11] = {0, 80, 48, 0x55AA55AA, 0, 0}; // in length only
    SampleTable[12] = {0, 96, 48, 0x55AA55AB, 0, 0}; // in checksum only
    for (uint32_t s : {3u, 9u, 10u, 11u, 12u}) SourceKnown.Add(s);
    IdentifyNewSamples();
    EXPECT_EQ(InstrumentOf(3), 1);
    EXPECT_EQ(InstrumentOf(9), 1);
    EXPECT_EQ(InstrumentOf(200), 1); // taken along although not known
    EXPECT_EQ(InstrumentTable[1].source, 3);
    EXPECT_EQ(InstrumentOf(10), 2); // source 9 got no instrument of its own
    EXPECT_EQ(InstrumentOf(11), 3);
    EXPECT_EQ(InstrumentOf(12), 4);
    // The known sources hold four different samples, so numbers 1 to 4 are taken and 5 stays free.
    EXPECT_FALSE(Used(5));
}

TEST_F(Instruments, LaterIdentificationTakesOverOnlyHigherSources) {
    for (uint32_t s : {2u, 6u, 8u}) SampleTable[s] = {0, 32, 32, 0x77, 0, 0};
    SourceKnown.Add(8);
    IdentifyNewSamples();
    ASSERT_EQ(InstrumentOf(8), 1);
    // Source 2 holds the same sample, but it lies below source 8 and is not taken along.
    EXPECT_EQ(InstrumentOf(2), 0);

    SourceKnown.Add(2); // keyed on later
    IdentifyNewSamples();
    // Source 2 does not join instrument 1, although the sample is the same. It gets a new number
    // and pulls the higher sources 6 and 8 over to it, even though 8 already had an instrument.
    EXPECT_EQ(InstrumentOf(2), 2);
    EXPECT_EQ(InstrumentOf(6), 2);
    EXPECT_EQ(InstrumentOf(8), 2);
}

TEST_F(Instruments, FullTableLeavesNewSourcesOnTheDefault) {
    // Instruments 1-510 already in use: one number is left.
    for (uint32_t i = 1; i < InstrumentCount - 1; ++i) InstrumentUsed[i / 32] |= 1u << (i % 32);
    // The three checksums differ, so each source would need a number of its own. The lowest source
    // is served first and takes 511.
    for (uint32_t s : {20u, 21u, 22u}) SourceKnown.Add(s);
    IdentifyNewSamples();
    EXPECT_EQ(InstrumentOf(20), 511);
    EXPECT_EQ(InstrumentOf(21), 0);
    EXPECT_EQ(InstrumentOf(22), 0);
    // A repeated pass over the full table must leave source 21 on instrument 0 as well.
    IdentifyNewSamples();
    EXPECT_EQ(InstrumentOf(21), 0);
}

} // namespace
