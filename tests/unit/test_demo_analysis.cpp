// The analysis of the demo capture's samples: the two looped waveforms at
// the frequency the generator made them at, the noise burst a drum, both in
// the start-up memory and for the instruments made while the driver plays.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/samples.h"
#include "platform/console.h"
#include "spc700/cpu.h"
#include "tests/support/program_state.h"
#include "tools/demo_tune.h"

namespace {

const std::string DemoSpc = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";

// The frequency the generator gives the looped waveforms at pitch $1000.
constexpr double MadeAtHz = 32000.0 * demo::LoopPeriods / demo::LoopSamples;

double Cents(uint64_t frequency16, double expected) { return 1200.0 * std::log2(static_cast<double>(frequency16) / 65536.0 / expected); }

class DemoAnalysis : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::ifstream(DemoSpc).good())
            GTEST_SKIP() << "the demo capture " << DemoSpc << " is missing: build the demo_capture target first";
        ResetProgramState();
        CaptureConsoleOutput(&output_);
        const Result loaded = LoadCaptureFile(DemoSpc.c_str());
        ASSERT_TRUE(loaded.ok) << (loaded.message ? loaded.message : "");
        ResetSampleState();
        ResetCpu(CaptureImage, ResetRegisters);
        ScanSamples();
    }
    void TearDown() override {
        CaptureConsoleOutput(nullptr);
        ResetProgramState();
    }
    std::string output_;

    // Checks the three demo samples' instrument values.
    static void ExpectDemoInstrument(const Instrument& instrument, uint8_t source) {
        SCOPED_TRACE(demo::Samples[source].name);
        if (source == demo::Drum) {
            EXPECT_NE(instrument.drumKey, 0);
            EXPECT_EQ(instrument.patch.load(), 128u + instrument.drumKey) << "percussion on channel 10";
        } else {
            EXPECT_EQ(instrument.drumKey, 0);
            EXPECT_NEAR(Cents(InstrumentFrequency16(instrument), MadeAtHz), 0.0, 5.0);
            EXPECT_EQ(instrument.baseFrequency, 440u);
            EXPECT_EQ(instrument.patch.load(), DefaultPatch) << "tonal samples keep the default patch";
        }
        EXPECT_GE(instrument.loudness, 1u);
        EXPECT_LE(instrument.loudness, 1024u);
    }
};

TEST_F(DemoAnalysis, StartUpAnalysisFindsTheMadeFrequenciesAndTheDrum) {
    AnalyseKnownSamples();
    for (uint8_t s = 0; s < demo::SourceCount; ++s) {
        SCOPED_TRACE(demo::Samples[s].name);
        const SampleAnalysis& a = StartupAnalysis[s];
        EXPECT_EQ(a.tonal, s != demo::Drum);
        if (a.tonal) {
            EXPECT_NEAR(Cents(a.frequency16, MadeAtHz), 0.0, 5.0);
        }
        Instrument instrument;
        PrepareInstrument(instrument, s, &a);
        ExpectDemoInstrument(instrument, s);
    }
    // The loudest sample is the reference of every loudness.
    uint32_t loudest = 0;
    for (uint8_t s = 0; s < demo::SourceCount; ++s) loudest = std::max(loudest, StartupAnalysis[s].loudness);
    EXPECT_EQ(LoudestSampleLevel, loudest);
}

TEST_F(DemoAnalysis, InstrumentsMadeDuringPlayWithAutoTakeTheAnalysis) {
    SetFlags(GlobalFlags, GF::AutoInstruments);
    AnalyseKnownSamples();
    // One loop of the tune, identifying new samples after every frame as the
    // play-control loop does.
    while (PlayClock.load() < demo::TicksPerLoop) {
        RunCycles(83200);
        if (TestAndClearFlags(ReplayFlags, RF::NewSample)) IdentifyNewSamples();
    }
    for (uint8_t s = 0; s < demo::SourceCount; ++s) {
        const int32_t number = SourceToInstrument[s].load();
        ASSERT_GT(number, 0) << "source " << int{s} << " has an instrument";
        ExpectDemoInstrument(InstrumentTable[number], s);
    }
}

TEST_F(DemoAnalysis, WithoutAutoInstrumentsStayNeutral) {
    while (PlayClock.load() < demo::TicksPerLoop) {
        RunCycles(83200);
        if (TestAndClearFlags(ReplayFlags, RF::NewSample)) IdentifyNewSamples();
    }
    for (uint8_t s = 0; s < demo::SourceCount; ++s) {
        const Instrument& instrument = InstrumentTable[SourceToInstrument[s].load()];
        EXPECT_EQ(instrument.frequency16, 0u);
        EXPECT_EQ(instrument.drumKey, 0);
        EXPECT_EQ(instrument.loudness, 0u);
        EXPECT_EQ(instrument.baseFrequency, DefaultBaseFrequency);
        EXPECT_EQ(instrument.patch.load(), DefaultPatch);
    }
}

} // namespace
