// The log of every DSP register write with its time: what is kept and when,
// in the chip's timing and the default's, and that keeping it leaves the
// event log (and so every MIDI output) as it is.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "capture/loader.h"
#include "common/dsp_registers.h"
#include "common/globals.h"
#include "dsp/dsp_writes.h"
#include "dsp/event_log.h"
#include "spc700/cpu.h"
#include "tests/support/capture_builder.h"
#include "tests/support/driver_fixtures.h"
#include "tests/support/program_state.h"
#include "tests/support/spc_emitter.h"

namespace {

constexpr uint16_t Origin = 0x0200;

class DspWrites : public ::testing::Test {
protected:
    void SetUp() override { ResetProgramState(); }
    void TearDown() override { ResetProgramState(); }
};

struct Expected {
    uint8_t reg, value;
    uint32_t cycle; // the cycle at which the writing instruction starts
};

// Each MOV dp,#imm takes 5 cycles: the write to $F3 of pair n starts at
// cycle 10n + 5.
TEST_F(DspWrites, EveryWriteThatActsIsKeptWithItsClock) {
    CaptureBuilder capture;
    capture.SetDsp(VoiceRegister(0, DspRegister::VoiceAdsr1), 0x8F); // ADSR1 as saved: a write of the same value acts on nothing
    capture.SetDsp(DspRegister::KeyOn, 0x02);
    SpcEmitter e(capture.Ram(), Origin);
    e.writeDspImm(VoiceRegister(0, DspRegister::VoiceAdsr1), 0x8F); // unchanged: left out
    e.writeDspImm(VoiceRegister(0, DspRegister::VoiceGain), 0x1F); // GAIN
    e.writeDspImm(DspRegister::KeyOn, 0x01); // KON
    e.writeDspImm(DspRegister::KeyOn, 0x01); // KON again: acts again
    e.writeDspImm(VoiceRegister(0, DspRegister::VoiceGain), 0x1F); // unchanged since the last write
    e.writeDspImm(DspRegister::VoiceEnd, 0x00); // ENDX: its write clears it
    e.writeDspImm(0x8D, 0x11); // address bit 7: register $0D in the default timing
    SpcLabel loop = e.Here();
    e.bra(loop);
    e.Finish();
    capture.regs.pc = Origin;

    const std::vector<Expected> expected = {
        {VoiceRegister(0, DspRegister::VoiceGain), 0x1F, 15},
        {DspRegister::KeyOn, 0x01, 25},
        {DspRegister::KeyOn, 0x01, 35},
        {DspRegister::VoiceEnd, 0x00, 55},
        {DspRegister::EchoFeedback, 0x11, 65}};
    for (const bool exact : {true, false}) {
        SCOPED_TRACE(exact ? "exact" : "default timing");
        ResetProgramState();
        if (exact) SetFlags(GlobalFlags, GF::ExactTiming);
        KeepDspWrites(true);
        capture.LoadIntoCaptureImage();
        ResetCpu(CaptureImage, ResetRegisters);
        EXPECT_EQ(0x02, DspStartRegisters[DspRegister::KeyOn]) << "the saved KON, for the chip's first poll";
        EXPECT_EQ(0x8F, DspStartRegisters[VoiceRegister(0, DspRegister::VoiceAdsr1)]);
        RunCycles(2000);
        // The chip ignores writes while the address has bit 7 set.
        const size_t kept = exact ? expected.size() - 1 : expected.size();
        ASSERT_EQ(kept, DspWriteCount.load());
        for (size_t i = 0; i < kept; ++i) {
            const DspWriteRecord& write = DspWriteLog[i];
            EXPECT_EQ(expected[i].reg, write.reg) << i;
            EXPECT_EQ(expected[i].value, write.value) << i;
            // In the chip's timing a tick is 16 cycles; the default's faster
            // processor takes 39 for it, scaled to the chip's 16 clocks.
            const uint32_t tickCycles = exact ? 16 : 39;
            EXPECT_EQ(expected[i].cycle / tickCycles, write.tick) << i;
            EXPECT_EQ(expected[i].cycle % tickCycles * 16 / tickCycles, write.chipClock) << i;
        }
    }
}

TEST_F(DspWrites, NothingIsKeptUnlessAnOutputWantsIt) {
    CaptureBuilder capture;
    SpcEmitter e(capture.Ram(), Origin);
    e.writeDspImm(DspRegister::KeyOn, 0x01);
    SpcLabel loop = e.Here();
    e.bra(loop);
    e.Finish();
    capture.regs.pc = Origin;
    capture.LoadIntoCaptureImage();
    ResetCpu(CaptureImage, ResetRegisters);
    RunCycles(1000);
    EXPECT_EQ(0u, DspWriteCount.load());
}

// A driver of the kind real captures hold writes its shadow registers every
// timer step; the event log it makes is the same, entry for entry, whether
// the writes are kept or not.
TEST_F(DspWrites, KeepingTheWritesLeavesTheEventLogAsItIs) {
    const DriverFixture* fixture = FindDriverFixture("timer-500hz");
    ASSERT_NE(fixture, nullptr);
    CaptureBuilder capture;
    fixture->build(capture);
    std::vector<uint32_t> logs[2];
    for (const bool keep : {false, true}) {
        ResetProgramState();
        KeepDspWrites(keep);
        capture.LoadIntoCaptureImage();
        ResetCpu(CaptureImage, ResetRegisters);
        while (PlayClock.load() < 3 * 64000) RunCycles(83200);
        logs[keep].assign(EventLog, EventLog + EventCount.load());
        if (keep) {
            EXPECT_GT(DspWriteCount.load(), 200u) << "the shadow copies' changes are kept";
        }
    }
    EXPECT_GT(logs[0].size(), 20u);
    EXPECT_EQ(logs[0], logs[1]);
}

} // namespace
