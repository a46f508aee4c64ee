// The option exact: the chip's clock (1,024,000 cycles a second, 16 per tick),
// its timers (restart on enable, 4-bit counters, target 0 = 256, cleared by
// reading), its halt, its DSP address rule, and a driver that falls behind
// its timer keeping the chip's lag.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/samples.h"
#include "spc700/cpu.h"
#include "spc700/io.h"
#include "tests/support/capture_builder.h"
#include "tests/support/driver_fixtures.h"
#include "tests/support/program_state.h"
#include "tests/support/spc_emitter.h"

namespace {

constexpr uint16_t Origin = 0x0200;

class ExactTiming : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProgramState();
        ResetRegisters.pc = Origin;
    }
    void TearDown() override { ResetProgramState(); }

    static void Start(bool chip) {
        if (chip) SetFlags(GlobalFlags, GF::ExactTiming);
        ResetCpu(CaptureImage, ResetRegisters);
    }
    static void RunTicks(uint32_t ticks) { RunCycles(ticks * Cpu.tickCycles); }
};

TEST_F(ExactTiming, OneSecondIs1024000Cycles) {
    std::memset(CaptureImage.ram + Origin, 0x00, 0x8000); // NOPs
    Start(true);
    EXPECT_EQ(Cpu.tickCycles, 16u);
    RunCycles(1024000);
    EXPECT_EQ(PlayClock.load(), 64000u);
    EXPECT_EQ(Cpu.cycleCount, 1024000u);
}

// The timers, with the specified rules and the chip's. A step is one tick
// (16 cycles with exact, 39 without); timers 0 and 1 step every 8th tick.
TEST_F(ExactTiming, TimersFollowTheChip) {
    enum class Action { None, DisableEnable, EnableAgain, Read };
    struct TimerCase {
        const char* name;
        bool chip;
        uint8_t control;
        uint8_t targets[3];
        uint32_t ticksBefore;
        Action action;
        uint32_t ticksAfter;
        uint8_t counters[3]; // at the end
        uint8_t read;        // what the Read action returned
    };
    const TimerCase cases[] = {
        {"chip: enabling afresh resets divider and counter", true, 0x01, {4, 0, 0}, 80, Action::DisableEnable, 31,
         {0, 0, 0}, 0},
        {"chip: ... and the restarted timer counts a whole target", true, 0x01, {4, 0, 0}, 80, Action::DisableEnable,
         32, {1, 0, 0}, 0},
        {"specified: enabling afresh resets nothing", false, 0x01, {4, 0, 0}, 80, Action::DisableEnable, 0,
         {2, 0, 0}, 0},
        {"chip: a set bit written again resets nothing", true, 0x04, {0, 0, 3}, 7, Action::EnableAgain, 2,
         {0, 0, 3}, 0},
        {"chip: counters are 4 bits wide", true, 0x04, {0, 0, 1}, 17, Action::None, 0, {0, 0, 1}, 0},
        {"specified: counters are 8 bits wide", false, 0x04, {0, 0, 1}, 17, Action::None, 0, {0, 0, 17}, 0},
        {"chip: 4-bit wrap of timer 0", true, 0x01, {1, 0, 0}, 8 * 18, Action::None, 0, {2, 0, 0}, 0},
        {"chip: target 0 counts 256, 255 steps", true, 0x04, {0, 0, 0}, 255, Action::None, 0, {0, 0, 0}, 0},
        {"chip: target 0 counts 256, 256 steps", true, 0x04, {0, 0, 0}, 256, Action::None, 0, {0, 0, 1}, 0},
        {"chip: target 0 of timer 1, 2048 ticks", true, 0x02, {0, 0, 0}, 2048, Action::None, 0, {0, 1, 0}, 0},
        {"chip: a read returns the count and clears it", true, 0x04, {0, 0, 2}, 10, Action::Read, 3, {0, 0, 1}, 5},
    };
    for (const TimerCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        SpcEmitter(CaptureImage.ram, Origin).sleep();
        CaptureImage.ram[0xF1] = c.control;
        for (unsigned t = 0; t < 3; ++t) CaptureImage.ram[0xFA + t] = c.targets[t];
        Start(c.chip);
        RunTicks(c.ticksBefore);
        uint8_t read = 0;
        switch (c.action) {
        case Action::None: break;
        case Action::DisableEnable:
            WriteByte(0x00F1, 0x00);
            WriteByte(0x00F1, c.control);
            break;
        case Action::EnableAgain: WriteByte(0x00F1, c.control); break;
        case Action::Read: read = ReadByte(0x00FF); break;
        }
        RunTicks(c.ticksAfter);
        for (unsigned t = 0; t < 3; ++t) EXPECT_EQ(SpcRam[0xFD + t], c.counters[t]) << "timer " << t;
        EXPECT_EQ(read, c.read);
    }
}

// A zero counter read jumps to the next increment, on the tick grid of the
// rules in force. Under the chip's rules, once a read has found two counts or
// more, only a waiting loop jumps: the driver's previous read found 0 as well
// and nothing has changed since. Each program first reads the count that the
// capture holds; timer 0 at target 3 increments at tick 24.
TEST_F(ExactTiming, ZeroCounterReadJumpsOnlyInAWaitingLoop) {
    struct JumpCase {
        const char* name;
        bool chip;
        uint8_t count;                               // the capture's count
        std::function<void(SpcEmitter&)> loopBody; // before MOV A,$FD / BEQ
        unsigned instructions;                       // executed one by one
        uint32_t cycles;                             // the cycle count after them
    };
    const auto none = [](SpcEmitter&) {};
    const JumpCase cases[] = {
        // The read completes 3 cycles after the increment's tick (24 x 39).
        {"specified: the first zero read jumps", false, 2, none, 2, 24 * 39 + 3},
        {"chip: after a read of one count, the first zero read jumps too", true, 1, none, 2, 24 * 16 + 3},
        // 0-3 the count, 3-6 the first zero read, 6-10 BEQ.
        {"chip: after two counts, the first zero read does not jump", true, 2, none, 3, 10},
        {"chip: the second one does", true, 2, none, 4, 24 * 16 + 3},
        {"chip: a store of the value memory holds changes nothing", true, 2, [](SpcEmitter& e) { e.movDpA(0x40); },
         6, 24 * 16 + 3},
        // Three passes of 11 cycles, each read finding 0.
        {"chip: a store that changes memory is work, not waiting", true, 2, [](SpcEmitter& e) { e.incDp(0x40); },
         10, 3 + 33},
        {"chip: so is a DSP register write", true, 2, [](SpcEmitter& e) { e.movDpA(0xF3); }, 10, 3 + 33},
    };
    for (const JumpCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        SpcEmitter code(CaptureImage.ram, Origin);
        code.movXDp(0xFD);
        SpcLabel wait = code.Here();
        c.loopBody(code);
        code.movADp(0xFD);
        code.beq(wait);
        code.Finish();
        CaptureImage.ram[0xF1] = 0x01;
        CaptureImage.ram[0xFA] = 3;
        CaptureImage.ram[0xFD] = c.count;
        CaptureImage.ram[0xF2] = 0x2C;
        Start(c.chip);
        for (unsigned i = 0; i < c.instructions; ++i) RunCycles(1);
        EXPECT_EQ(Cpu.cycleCount, c.cycles);
        EXPECT_EQ(PlayClock.load(), c.cycles / Cpu.tickCycles);
        EXPECT_EQ(SpcRam[0xFD], c.cycles > 24 * Cpu.tickCycles ? 1 : 0) << "the increment after the jump";
    }
}

TEST_F(ExactTiming, SleepHaltsWhileTheTimersRunOn) {
    struct HaltCase {
        bool chip;
        uint16_t pc; // after the runs
    };
    for (const HaltCase& c : {HaltCase{true, Origin + 1}, HaltCase{false, Origin}}) {
        SCOPED_TRACE(c.chip ? "chip" : "specified");
        SetUp();
        SpcEmitter code(CaptureImage.ram, Origin);
        code.sleep();
        code.incA(); // never reached
        CaptureImage.ram[0xF1] = 0x04;
        CaptureImage.ram[0xFC] = 1;
        Start(c.chip);
        for (int run = 0; run < 3; ++run) RunTicks(100);
        EXPECT_EQ(Cpu.pc, c.pc);
        EXPECT_EQ(Cpu.a, 0);
        EXPECT_EQ(PlayClock.load(), 300u);
        EXPECT_EQ(SpcRam[0xFF], c.chip ? 300 % 16 : 300 % 256) << "timer 2 went on";
    }
}

// A write of $F3 while $F2 has bit 7 set: the chip ignores it; the specified
// rule writes DSP register $F2 AND $7F.
TEST_F(ExactTiming, DspDataWriteWithAddressBit7) {
    for (bool chip : {true, false}) {
        SCOPED_TRACE(chip ? "chip" : "specified");
        SetUp();
        SpcEmitter code(CaptureImage.ram, Origin);
        code.writeDspImm(0x8C, 0x11);
        code.writeDspImm(0x0D, 0x22);
        code.sleep();
        Start(chip);
        RunCycles(100);
        EXPECT_EQ(DspRegisters[0x0C], chip ? 0x00 : 0x11);
        EXPECT_EQ(DspRegisters[0x0D], 0x22);
    }
}

// The PlayClock stamps of the key-on entries in the log.
std::vector<uint32_t> KeyOnStamps() {
    std::vector<uint32_t> stamps;
    uint32_t stamp = 0;
    for (uint32_t i = 0; i < EventCount.load(); ++i) {
        const uint32_t entry = EventLog[i];
        if (entry < TimeStampLimit) {
            stamp = entry;
        } else if ((entry & 0xFFu) == DspRegister::KeyOn) {
            stamps.push_back(stamp);
        }
    }
    return stamps;
}

// The lagging fixture's loop pass takes LaggingPassCycles chip cycles, more
// than its timer's step (2 x 128 cycles): on the chip it falls behind, the
// counter never reads 0 again, and its notes come a pass count apart, not a
// step count. The first zero read skips to the first increment at cycle 256;
// the read completes at 259 and the taken branch at 263, where the first
// pass begins. Key-on m comes in pass 64m, LaggingKeyOnOffset cycles in.
TEST_F(ExactTiming, LaggingDriverKeepsTheChipsLag) {
    struct LagCase {
        const char* name;
        bool chip;
    };
    for (const LagCase& c : {LagCase{"chip", true}, LagCase{"specified", false}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        CaptureBuilder capture;
        FindDriverFixture("lagging")->build(capture);
        capture.LoadIntoCaptureImage();
        ResetSampleState();
        Start(c.chip);
        while (PlayClock.load() < 64000u * 2) RunCycles(83200);
        const std::vector<uint32_t> stamps = KeyOnStamps();
        ASSERT_EQ(stamps.size(), LaggingNotes);
        for (uint32_t m = 1; m <= LaggingNotes; ++m) {
            SCOPED_TRACE(m);
            if (c.chip) {
                const uint32_t cycle = 263 + LaggingPassCycles * (LaggingPassesPerNote * m - 1) + LaggingKeyOnOffset;
                EXPECT_EQ(stamps[m - 1], cycle / ChipCyclesPerTick);
            } else if (m > 1) {
                // 39 cycles a tick: the pass fits in a step, the driver waits
                // for its timer and the notes are 64 steps (1,024 ticks) apart.
                EXPECT_EQ(stamps[m - 1] - stamps[m - 2], LaggingPassesPerNote * 16);
            }
        }
    }
}

// Drivers that count their timer's steps in three ways, against the chip's
// timing: every key-on comes where the chip's cycle counts put it.
//  - tick-counter keeps the counts it has read in memory and works them off
//    one tick a pass: after each long key-on tick it reads 0 with counts
//    left; a jump there would hold each of them back to the next increment,
//    and the notes would fall behind by a step more with every note.
//  - tick-accumulator reads 12 counts a pass, so its ticks follow the timer.
// (The driver that takes one tick per read, dropping the count, is the
// lagging fixture: LaggingDriverKeepsTheChipsLag.)
TEST_F(ExactTiming, CountingDriversKeepTheChipsTime) {
    struct Window {
        uint32_t first, last; // the cycles at which the KON write may start
    };
    struct ShapeCase {
        const char* fixture;
        uint32_t notes;
        std::function<Window(uint32_t m)> keyOn; // note m, from 0
    };
    const ShapeCase cases[] = {
        // The read that takes the note's count comes within a waiting pass of
        // the increment.
        {"tick-counter", TickCounterNotes,
         [](uint32_t m) {
             const uint32_t increment = TickCounterStepCycles * (1 + m * TickCounterTicksPerNote);
             const uint32_t first = increment + TickCounterKeyOnOffset;
             return Window{first, first + TickCounterIdlePass};
         }},
        // Timer 2 increments every 128 cycles; the pass whose read brings the
        // accumulated counts to the note's tick keys it.
        {"tick-accumulator", AccumulatorNotes,
         [](uint32_t m) {
             const uint32_t counts = AccumulatorCountsPerTick * AccumulatorTicksPerNote * (m + 1);
             uint32_t read = AccumulatorFirstRead;
             while (read / 128 < counts) read += AccumulatorPassCycles;
             return Window{read + AccumulatorKeyOnOffset, read + AccumulatorKeyOnOffset};
         }},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.fixture);
        SetUp();
        CaptureBuilder capture;
        FindDriverFixture(c.fixture)->build(capture);
        capture.LoadIntoCaptureImage();
        ResetSampleState();
        Start(true);
        while (PlayClock.load() < 64000u * 2) RunCycles(83200);
        const std::vector<uint32_t> stamps = KeyOnStamps();
        ASSERT_EQ(stamps.size(), c.notes);
        for (uint32_t m = 0; m < c.notes; ++m) {
            SCOPED_TRACE(m);
            const Window window = c.keyOn(m);
            EXPECT_GE(stamps[m], window.first / ChipCyclesPerTick);
            EXPECT_LE(stamps[m], window.last / ChipCyclesPerTick);
        }
    }
}

// A driver that keeps its counts in memory (like tick-counter) and falls
// behind its timer once every 16 steps, with a tick of 2.4 steps, then
// waits: its waits are skipped from the read that finds it behind on, not
// only from the next run of the loop (the next frame, ten steps later).
TEST_F(ExactTiming, DriverBehindIsSkippedOnceItWaits) {
    constexpr uint8_t Pending = 0x20, Countdown = 0x21;
    SpcEmitter e(CaptureImage.ram, 0x0400);
    SpcLabel tick = e.NewLabel();
    SpcLabel pass = e.Here();
    e.movADp(0xFD);
    e.clrc();
    e.adcADp(Pending);
    e.movDpA(Pending);
    e.beq(pass);
    e.decDp(Pending);
    e.call(tick);
    e.bra(pass);
    e.Bind(tick);
    SpcLabel light = e.NewLabel();
    e.dbnzDp(Countdown, light);
    e.movDpImm(Countdown, 16);
    e.movYImm(13); // 13 x 1,536 cycles
    SpcLabel outer = e.Here();
    e.movXImm(255);
    SpcLabel inner = e.Here();
    e.decX();
    e.bne(inner);
    e.dbnzY(outer);
    e.Bind(light);
    e.ret();
    e.Finish();
    CaptureImage.ram[Countdown] = 16;
    CaptureImage.ram[0xF1] = 0x01;
    CaptureImage.ram[0xFA] = 0x40; // 8,192 cycles a step
    ResetRegisters.pc = 0x0400;
    Start(true);
    while (PlayClock.load() < 64000u * 2) RunCycles(83200);
    // 250 steps in 2 s, of which the driver waits in about 14 of 16 (with
    // the waits of the rest of each frame unskipped: about 170).
    EXPECT_GT(Cpu.skips, 200u) << "waits left unskipped until the next frame";
}

} // namespace
