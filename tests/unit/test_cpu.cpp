// The start from the capture, the run loop's cycle accounting, the timers and
// the idle fast-forward of counter polling.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "spc700/cpu.h"
#include "spc700/io.h"
#include "spc700/trace.h"
#include "tests/support/capture_builder.h"
#include "tests/support/driver_fixtures.h"
#include "tests/support/program_state.h"
#include "tests/support/spc_emitter.h"

namespace {

constexpr uint16_t Origin = 0x0200;

class CpuRun : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProgramState();
        ResetRegisters.pc = Origin;
    }

    // Code goes into the capture image, which ResetCpu then loads.
    SpcEmitter Code() { return SpcEmitter(CaptureImage.ram, Origin); }
    static uint8_t* Image() { return CaptureImage.ram; }
    static uint32_t Clock() { return PlayClock.load(); }
};

TEST_F(CpuRun, ResetLoadsTheCapture) {
    Image()[0x1234] = 0xAB;
    Image()[0xFFC0] = 0x11;       // replaced by the high RAM block
    CaptureImage.highRam[0] = 0x22;
    CaptureImage.highRam[63] = 0x33;
    CaptureImage.dspRegisters[0x7C] = 0xFF;
    CaptureImage.dspRegisters[0x0C] = 0x7F;
    Image()[0xFA] = 0x10;
    Image()[0xFB] = 0x00;
    Image()[0xFC] = 0x03;
    ResetRegisters = {0x1000, 0x01, 0x02, static_cast<uint8_t>(PSW::P | PSW::C), 0x03, 0xEF, 0};
    ResetCpu(CaptureImage, ResetRegisters);
    EXPECT_EQ(SpcRam[0x1234], 0xAB);
    EXPECT_EQ(SpcRam[0xFFC0], 0x22);
    EXPECT_EQ(SpcRam[0xFFFF], 0x33);
    EXPECT_EQ(HighRam[0], 0x22);
    EXPECT_EQ(DspRegisters[0x0C], 0x7F);
    EXPECT_EQ(DspRegisters[0x7C], 0x00) << "the capture starts with ENDX cleared";
    EXPECT_EQ(Cpu.pc, 0x1000);
    EXPECT_EQ(Cpu.a, 0x01);
    EXPECT_EQ(Cpu.y, 0x02);
    EXPECT_EQ(Cpu.x, 0x03);
    EXPECT_EQ(Cpu.sp, 0xEF);
    EXPECT_EQ(Cpu.psw, PSW::P | PSW::C);
    EXPECT_EQ(Cpu.directPageBase, 0x0100);
    EXPECT_EQ(Cpu.nextTickTime, 39u);
    EXPECT_EQ(Cpu.cycleCount, 0u);
    EXPECT_EQ(Cpu.timerDivider[0], 0x10);
    EXPECT_EQ(Cpu.timerDivider[1], 0x00);
    EXPECT_EQ(Cpu.timerDivider[2], 0x03);
    EXPECT_EQ(Cpu.slowPhase, 0xE0);
    EXPECT_EQ(Clock(), 0u);
}

TEST_F(CpuRun, BudgetsOfRunCycles) {
    struct BudgetCase {
        const char* name;
        uint8_t opcode; // the whole program: this opcode at $0200 onward
        uint32_t budget;
        uint32_t cycleMin, cycleMax;
        uint32_t ticks;
    };
    const BudgetCase cases[] = {
        {"budget 0 runs nothing", 0x00, 0, 0, 0, 0},
        {"only the low 21 bits count", 0x00, 1u << 21, 0, 0, 0},
        {"2^21 + 10 runs as 10", 0x00, (1u << 21) + 10, 10, 10, 0},
        {"one frame of NOPs", 0x00, 83200, 83200, 83200, 2133},
        {"one frame of 12-cycle DIVs overshoots by less than one", 0x9E, 83200, 83200, 83211, 2133},
        {"a tick due exactly at the end is performed", 0xEF, 39, 39, 39, 1},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::memset(Image() + Origin, c.opcode, 0x8000);
        ResetCpu(CaptureImage, ResetRegisters);
        RunCycles(c.budget);
        EXPECT_GE(Cpu.cycleCount, c.cycleMin);
        EXPECT_LE(Cpu.cycleCount, c.cycleMax);
        EXPECT_EQ(Clock(), c.ticks);
        EXPECT_EQ(Cpu.nextTickTime, (c.ticks + 1) * CyclesPerTick) << "ticks stay 39 cycles apart";
    }
}

TEST_F(CpuRun, RunTracedRunsAtLeastOneInstruction) {
    struct TracedCase {
        uint32_t budget;
        uint16_t pc; // after the run, over NOPs from $0200
    };
    const TracedCase cases[] = {{0, Origin + 1}, {1, Origin + 1}, {10, Origin + 5}, {0x10000 + 4, Origin + 2}};
    for (const TracedCase& c : cases) {
        SCOPED_TRACE(c.budget);
        SetUp();
        ResetCpu(CaptureImage, ResetRegisters);
        RunTraced(c.budget);
        EXPECT_EQ(Cpu.pc, c.pc);
    }
}

TEST_F(CpuRun, AllZeroImageRunsNopsThroughTheWholeSpace) {
    ResetRegisters.pc = 0xFFC0; // the values before any load
    ResetCpu(CaptureImage, ResetRegisters);
    RunCycles(83200);
    EXPECT_EQ(Cpu.pc, (0xFFC0 + 41600) & 0xFFFF);
    EXPECT_EQ(Clock(), 2133u);
}

TEST_F(CpuRun, RebaseAtTwoToThe31KeepsTheTickGrid) {
    ResetCpu(CaptureImage, ResetRegisters);
    Cpu.cycleCount = 0x80000000u + 10;
    Cpu.nextTickTime = 0x80000000u + 39;
    RunCycles(100);
    EXPECT_EQ(Cpu.cycleCount, 110u);
    EXPECT_EQ(Cpu.nextTickTime, 117u);
    EXPECT_EQ(Clock(), 2u);
}

TEST_F(CpuRun, SleepRepeatsWhileTimeGoesOn) {
    Code().sleep();
    ResetCpu(CaptureImage, ResetRegisters);
    for (int run = 1; run <= 3; ++run) {
        RunCycles(390);
        EXPECT_EQ(Cpu.pc, Origin);
        EXPECT_EQ(Clock(), 10u * static_cast<uint32_t>(run));
    }
}

TEST_F(CpuRun, TimersCountTheirTargets) {
    struct TimerCase {
        const char* name;
        uint8_t control;
        uint8_t targets[3];
        uint32_t ticks;
        uint8_t counters[3];
    };
    const TimerCase cases[] = {
        {"timer 0 target 1, 7 ticks", 0x01, {1, 0, 0}, 7, {0, 0, 0}},
        {"timer 0 target 1, 8 ticks (cycle 312)", 0x01, {1, 0, 0}, 8, {1, 0, 0}},
        {"timer 0 target 1, 24 ticks", 0x01, {1, 0, 0}, 24, {3, 0, 0}},
        {"timer 0 target 0, 2047 ticks", 0x01, {0, 0, 0}, 2047, {0, 0, 0}},
        {"timer 0 target 0, 2048 ticks", 0x01, {0, 0, 0}, 2048, {1, 0, 0}},
        {"timer 1 target 3, 23 ticks", 0x02, {0, 3, 0}, 23, {0, 0, 0}},
        {"timer 1 target 3, 48 ticks", 0x02, {0, 3, 0}, 48, {0, 2, 0}},
        {"timer 2 target 0, 255 ticks", 0x04, {0, 0, 0}, 255, {0, 0, 0}},
        {"timer 2 target 0, 512 ticks", 0x04, {0, 0, 0}, 512, {0, 0, 2}},
        {"timer 2 target 1, 255 ticks", 0x04, {0, 0, 1}, 255, {0, 0, 255}},
        {"timer 2 target 1 wraps at 256", 0x04, {0, 0, 1}, 256, {0, 0, 0}},
        {"all three", 0x07, {2, 4, 5}, 80, {5, 2, 16}},
        {"disabled timers stand still", 0x00, {1, 1, 1}, 100, {0, 0, 0}},
    };
    for (const TimerCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Code().sleep();
        Image()[0xF1] = c.control;
        for (unsigned t = 0; t < 3; ++t) Image()[0xFA + t] = c.targets[t];
        ResetCpu(CaptureImage, ResetRegisters);
        RunCycles(c.ticks * CyclesPerTick);
        ASSERT_EQ(Clock(), c.ticks);
        for (unsigned t = 0; t < 3; ++t) EXPECT_EQ(SpcRam[0xFD + t], c.counters[t]) << "timer " << t;
    }
}

TEST_F(CpuRun, TimerChangesTakeEffectWithoutResets) {
    Code().sleep();
    Image()[0xF1] = 0x04;
    Image()[0xFC] = 4;
    ResetCpu(CaptureImage, ResetRegisters);
    RunCycles(2 * CyclesPerTick);
    WriteByte(0x00FC, 1); // the divider first runs out from the old target
    RunCycles(CyclesPerTick);
    EXPECT_EQ(SpcRam[0xFF], 0);
    RunCycles(CyclesPerTick);
    EXPECT_EQ(SpcRam[0xFF], 1);
    RunCycles(CyclesPerTick);
    EXPECT_EQ(SpcRam[0xFF], 2);

    // Timer 0 enabled late: its divider stood still, so the first slow step
    // after enabling increments the counter.
    WriteByte(0x00FA, 1);
    Cpu.timerDivider[0] = 1;
    WriteByte(0x00F1, 0x05);
    for (int tick = 0; tick < 8 && SpcRam[0xFD] == 0; ++tick) RunCycles(CyclesPerTick);
    EXPECT_EQ(SpcRam[0xFD], 1);
}

// A driver waiting for timer 0: every read that finds 0 jumps to the tick of
// the next increment, and the next read sees 1.
TEST_F(CpuRun, PollingLoopSkipsToEachIncrement) {
    SpcEmitter code = Code();
    code.movXImm(0x20);
    SpcLabel loop = code.Here();
    code.movADp(0xFD);
    code.beq(loop);
    code.movXIncIndA();
    code.bra(loop);
    Image()[0xF1] = 0x01;
    Image()[0xFA] = 1;
    ResetCpu(CaptureImage, ResetRegisters);
    int steps = 0;
    while (Cpu.x < 0x25 && steps < 1000) {
        RunCycles(1); // one instruction, and the tick if one falls due
        ++steps;
    }
    EXPECT_EQ(Cpu.x, 0x25);
    EXPECT_EQ(Clock(), 40u) << "the fifth increment at tick 40";
    EXPECT_LT(steps, 40) << "the zero reads did not skip";
    for (uint16_t at = 0x20; at < 0x25; ++at) EXPECT_EQ(SpcRam[at], 1) << at;
}

// A driver that polls timer 0 and timer 1 in one loop: a zero read of one
// counter while the other holds a count must not jump past that count, so
// timer 0's steps keep its rate, with the specified timing and the chip's.
TEST_F(CpuRun, PollingTwoCountersKeepsBothRates) {
    for (bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "exact" : "specified timing");
        SetUp();
        if (exact) SetFlags(GlobalFlags, GF::ExactTiming);
        SpcEmitter code = Code();
        SpcLabel idle = code.Here();
        SpcLabel step = code.NewLabel();
        code.movADp(0xFD);
        code.bne(step);
        code.movADp(0xFE);
        code.beq(idle);
        code.incDp(0x61); // timer 1's steps
        code.bra(idle);
        code.Bind(step);
        code.incwDp(0x62); // timer 0's steps
        code.bra(idle);
        code.Finish();
        Image()[0xF1] = 0x03;
        Image()[0xFA] = 0x24; // 8,000 / 36 steps a second
        Image()[0xFB] = 0x80; // 8,000 / 128
        ResetCpu(CaptureImage, ResetRegisters);
        while (Clock() < 64000) RunCycles(4096);
        const unsigned steps0 = SpcRam[0x62] | SpcRam[0x63] << 8;
        EXPECT_NEAR(steps0, 8000 / 36, 1);
        EXPECT_NEAR(SpcRam[0x61], 8000 / 128, 1);
    }
}

// A counter read once (to clear it) and then left alone while its timer runs
// does not hold up the other counter's skips for longer than its next
// increment.
TEST_F(CpuRun, CounterReadOnceStopsHoldingTheSkip) {
    SpcEmitter code = Code();
    code.movADp(0xFE);
    SpcLabel idle = code.Here();
    code.movADp(0xFD);
    code.beq(idle);
    code.bra(idle);
    code.Finish();
    Image()[0xF1] = 0x03;
    Image()[0xFA] = 0x40;
    Image()[0xFB] = 0x02; // timer 1 increments every 2 slow steps
    ResetCpu(CaptureImage, ResetRegisters);
    int runs = 0;
    while (Clock() < 64000 && runs < 200000) {
        RunCycles(1);
        ++runs;
    }
    // Each zero read skips to the next increment of either timer (4,000 of
    // timer 1's a second); polling without skips would take about 500,000.
    EXPECT_LT(runs, 20000) << "the zero reads of $FD did not skip";
}

// A driver polling timer 0 alone while timer 2 runs fast beside it, its
// counter never read: the stops at timer 2's increments are passed over, the
// driver does exactly what it does with timer 2 off, and timer 2 has counted
// every step.
TEST_F(CpuRun, WaitPassesOverTimersItDoesNotRead) {
    struct Run {
        std::vector<uint32_t> log;
        uint64_t skips;
    };
    const auto run = [](const char* fixture, bool exact) {
        ResetProgramState();
        if (exact) SetFlags(GlobalFlags, GF::ExactTiming);
        CaptureBuilder capture;
        FindDriverFixture(fixture)->build(capture);
        capture.LoadIntoCaptureImage();
        ResetCpu(CaptureImage, ResetRegisters);
        while (PlayClock.load() < 2 * 64000) RunCycles(83200);
        return Run{std::vector<uint32_t>(EventLog, EventLog + EventCount.load()), Cpu.skips};
    };
    for (bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "exact" : "specified timing");
        const Run plain = run("timer-500hz", exact);
        const Run unread = run("unread-timer", exact);
        EXPECT_EQ(SpcRam[0xFF], (PlayClock.load() / 5) & Cpu.counterMask) << "timer 2 stepped exactly";
        EXPECT_EQ(unread.log, plain.log);
        EXPECT_GT(plain.skips, 900u);
        // Without passing over, timer 2's 25 steps per step of timer 0 each
        // stop a wait.
        EXPECT_LT(unread.skips, 3 * plain.skips);
    }
}

TEST_F(CpuRun, ZeroCounterReadWithoutTimersSkipsAbout2048Ticks) {
    for (unsigned phase = 0; phase < 256; phase += 0x20) {
        SCOPED_TRACE(phase);
        SetUp();
        Code().movADp(0xFF);
        ResetCpu(CaptureImage, ResetRegisters);
        Cpu.slowPhase = static_cast<uint8_t>(phase);
        RunCycles(1);
        uint32_t skipped = 2040 + phase / 32;
        EXPECT_EQ(Clock(), skipped + 1);
        EXPECT_EQ(Cpu.cycleCount, (skipped + 1) * CyclesPerTick + 3) << "the run ends after the reading instruction";
        EXPECT_EQ(Cpu.pc, Origin + 2);
    }
}

// SkipToTimerEvent against ticking one by one: the skipped ticks change no
// counter and leave the enabled timers where single ticks would, and the tick
// after them increments a counter (when a timer is enabled).
TEST_F(CpuRun, SkipMatchesSingleTicks) {
    const uint8_t controls[] = {0x00, 0x01, 0x02, 0x04, 0x03, 0x05, 0x06, 0x07};
    const uint8_t dividers[] = {0, 1, 2, 9, 255};
    for (uint8_t control : controls) {
        for (uint8_t d0 : dividers) {
            for (uint8_t d1 : dividers) {
                for (uint8_t d2 : dividers) {
                    for (unsigned phase = 0; phase < 256; phase += 0x20) {
                        SCOPED_TRACE(testing::Message() << "control " << unsigned{control} << " dividers " << unsigned{d0}
                                                        << " " << unsigned{d1} << " " << unsigned{d2} << " phase " << phase);
                        ResetGlobals();
                        ResetCpuState();
                        SpcRam[0xF1] = control;
                        SpcRam[0xFA] = 7;
                        SpcRam[0xFB] = 0;
                        SpcRam[0xFC] = 3;
                        Cpu.timerDivider[0] = d0;
                        Cpu.timerDivider[1] = d1;
                        Cpu.timerDivider[2] = d2;
                        Cpu.slowPhase = static_cast<uint8_t>(phase);
                        Cpu.nextTickTime = CyclesPerTick;
                        const CpuState start = Cpu;

                        SkipToTimerEvent();
                        const CpuState skipped = Cpu;
                        const uint32_t ticks = PlayClock.load();
                        ASSERT_EQ(skipped.cycleCount, skipped.nextTickTime);
                        ASSERT_EQ(skipped.nextTickTime, CyclesPerTick * (ticks + 1));

                        Cpu = start;
                        for (uint32_t i = 0; i < ticks; ++i) TimerTick();
                        ASSERT_EQ(SpcRam[0xFD] | SpcRam[0xFE] | SpcRam[0xFF], 0) << "a counter moved within the skip";
                        ASSERT_EQ(Cpu.slowPhase, skipped.slowPhase);
                        for (unsigned t = 0; t < 3; ++t) {
                            if (control & (1u << t)) {
                                ASSERT_EQ(Cpu.timerDivider[t], skipped.timerDivider[t]) << t;
                            }
                        }
                        TimerTick();
                        if (control != 0) {
                            ASSERT_NE(SpcRam[0xFD] | SpcRam[0xFE] | SpcRam[0xFF], 0) << "no increment after the skip";
                        } else {
                            ASSERT_EQ(ticks, 2040 + phase / 32);
                        }
                    }
                }
            }
        }
    }
}

// The lazy catch-up performs many ticks at once: it must leave the timers
// where as many single ticks would, with the chip's counters as well.
TEST_F(CpuRun, CatchUpMatchesSingleTicks) {
    const uint8_t controls[] = {0x00, 0x01, 0x02, 0x04, 0x07};
    const uint8_t dividers[] = {0, 1, 2, 9, 255};
    const uint8_t targets[] = {0, 1, 3, 200};
    const uint32_t tickCounts[] = {1, 2, 3, 4, 5, 8, 9, 17, 255, 256, 300, 2049, 70000};
    for (bool chip : {false, true}) {
        for (uint8_t control : controls) {
            for (uint8_t divider : dividers) {
                for (uint8_t target : targets) {
                    for (unsigned phase = 0; phase < 256; phase += 0x60) {
                        for (uint32_t ticks : tickCounts) {
                            SCOPED_TRACE(testing::Message() << (chip ? "chip" : "specified") << " control "
                                                            << unsigned{control} << " divider " << unsigned{divider}
                                                            << " target " << unsigned{target} << " phase " << phase
                                                            << " ticks " << ticks);
                            auto setUp = [&] {
                                ResetGlobals();
                                ResetCpuState();
                                SetChipBehaviour(chip);
                                SpcRam[0xF1] = control;
                                for (unsigned t = 0; t < 3; ++t) {
                                    SpcRam[0xFA + t] = target;
                                    SpcRam[0xFD + t] = static_cast<uint8_t>(t + 5);
                                    Cpu.timerDivider[t] = static_cast<uint8_t>(divider + t);
                                }
                                Cpu.slowPhase = static_cast<uint8_t>(phase);
                                Cpu.nextTickTime = Cpu.tickCycles;
                            };
                            setUp();
                            for (uint32_t i = 0; i < ticks; ++i) TimerTick();
                            const CpuState single = Cpu;
                            const uint8_t counters[3] = {SpcRam[0xFD], SpcRam[0xFE], SpcRam[0xFF]};
                            const uint32_t clock = PlayClock.load();

                            setUp();
                            CatchUpTimersTo(ticks * Cpu.tickCycles + Cpu.tickCycles - 1); // not the next one
                            ASSERT_EQ(PlayClock.load(), clock);
                            ASSERT_EQ(Cpu.nextTickTime, single.nextTickTime);
                            ASSERT_EQ(Cpu.slowPhase, single.slowPhase);
                            for (unsigned t = 0; t < 3; ++t) {
                                ASSERT_EQ(Cpu.timerDivider[t], single.timerDivider[t]) << t;
                                ASSERT_EQ(SpcRam[0xFD + t], counters[t]) << t;
                            }
                        }
                    }
                }
            }
        }
    }
}

} // namespace

namespace {

// The run loop keeps the code it runs decoded: code that the driver changes
// as it runs, and code changed from outside between runs, must run as it now
// stands, with the specified timing and the chip's.
struct CodeChange {
    const char* name;
    void (*emit)(SpcEmitter&);
    uint16_t address;  // where the result is stored
    uint8_t expected;
};

void PatchAheadAndBehind(SpcEmitter& e) {
    // $0200 mov a,#n; $0202 mov !$0206,a; $0205 mov x,#n: each pass patches
    // the immediate of the instruction right after it, and (inc !$0201) that
    // of the pass's first instruction; $11 sums x over five passes.
    e.movDpImm(0x12, 5);
    e.jmp(0x0210);
    e.Org(0x0210);
    SpcLabel loop = e.Here();
    e.movAImm(0x00); // $0210, immediate at $0211
    e.movAbsA(0x0216);
    e.movXImm(0xFF); // $0215, immediate at $0216
    e.movAX();
    e.clrc();
    e.adcADp(0x11);
    e.movDpA(0x11);
    e.incAbs(0x0211);
    e.dbnzDp(0x12, loop);
    SpcLabel done = e.Here();
    e.bra(done);
}

void PushOverTheNextInstruction(SpcEmitter& e) {
    // The stack runs into the code in page 1: the push writes INC A over the
    // NOP after it.
    e.jmp(0x0190);
    e.Org(0x0190);
    e.movXImm(0x96);
    e.movSpX();
    e.movAImm(0xBC); // the opcode of INC A
    e.pushA();       // $0195: writes $0196
    e.nop();         // $0196
    e.movDpA(0x13);
    SpcLabel done = e.Here();
    e.bra(done);
}

void SameCodeInBothDirectPages(SpcEmitter& e) {
    SpcLabel sub = e.NewLabel();
    e.clrp();
    e.call(sub);
    e.movAbsA(0x0030);
    e.setp();
    e.call(sub);
    e.clrp();
    e.clrc();
    e.adcAAbs(0x0030);
    e.movAbsA(0x0031);
    SpcLabel done = e.Here();
    e.bra(done);
    e.Bind(sub);
    e.movADp(0x10); // $0010, then $0110
    e.ret();
}

} // namespace

TEST_F(CpuRun, CodeTheDriverChangesRunsAsChanged) {
    const CodeChange cases[] = {
        {"an immediate patched ahead and behind", PatchAheadAndBehind, 0x0011, 0 + 1 + 2 + 3 + 4},
        {"a push over the next instruction", PushOverTheNextInstruction, 0x0013, 0xBD},
        {"one subroutine under P clear and set", SameCodeInBothDirectPages, 0x0031, 0x11 + 0x22},
    };
    for (bool exact : {false, true}) {
        for (const CodeChange& c : cases) {
            ResetProgramState();
            ResetRegisters.pc = Origin;
            if (exact) SetFlags(GlobalFlags, GF::ExactTiming);
            SpcEmitter e = Code();
            c.emit(e);
            e.Finish();
            Image()[0x0010] = 0x11;
            Image()[0x0110] = 0x22;
            ResetCpu(CaptureImage, ResetRegisters);
            RunCycles(2000);
            EXPECT_EQ(SpcRam[c.address], c.expected) << c.name << (exact ? ", exact" : "");
        }
    }
}

TEST_F(CpuRun, CodeChangedBetweenRunsRunsAsChanged) {
    for (bool exact : {false, true}) {
        ResetProgramState();
        ResetRegisters.pc = Origin;
        if (exact) SetFlags(GlobalFlags, GF::ExactTiming);
        SpcEmitter e = Code();
        SpcLabel loop = e.Here();
        e.movAImm(0x01); // immediate at Origin + 1
        e.movDpA(0x15);
        e.bra(loop);
        e.Finish();
        ResetCpu(CaptureImage, ResetRegisters);
        RunCycles(500);
        EXPECT_EQ(SpcRam[0x15], 0x01);
        WriteByte(Origin + 1, 0x02); // a store from outside the run loop
        RunCycles(500);
        EXPECT_EQ(SpcRam[0x15], 0x02) << (exact ? "exact" : "specified");
        SpcRam[Origin + 1] = 0x03; // memory changed directly, then announced
        ForgetAllCode();
        RunCycles(500);
        EXPECT_EQ(SpcRam[0x15], 0x03) << (exact ? "exact" : "specified");
    }
}

// Block starts that a simple map of addresses would put in one place: a loop
// at $0400 calling a subroutine at $0600 on every pass, each block decoded
// once however many passes run, in both timings and under either P.
TEST_F(CpuRun, HotBlocksAreDecodedOnce) {
    for (bool exact : {false, true}) {
        for (bool page : {false, true}) {
            SCOPED_TRACE(std::string(exact ? "exact" : "specified") + (page ? ", P set" : ", P clear"));
            ResetProgramState();
            if (exact) SetFlags(GlobalFlags, GF::ExactTiming);
            SpcEmitter e(CaptureImage.ram, 0x0400);
            SpcLabel loop = e.Here();
            e.call(0x0600);
            e.incDp(0x20);
            e.bra(loop);
            e.Org(0x0600);
            e.incwDp(0x22); // the passes
            e.ret();
            e.Finish();
            ResetRegisters.pc = 0x0400;
            ResetRegisters.psw = page ? PSW::P : 0;
            ResetCpu(CaptureImage, ResetRegisters);
            const uint64_t before = DecodedBlockCount();
            RunCycles(20000);
            const uint16_t passes = page ? 0x0122 : 0x0022;
            EXPECT_GT(SpcRam[passes] | SpcRam[passes + 1] << 8, 500) << "the loop ran";
            EXPECT_LE(DecodedBlockCount() - before, 3u);
        }
    }
}

// A driver that patches the operand of its JMP !abs on every pass, a
// dispatch between two routines: each pass goes where the operand now points,
// and the patch does not make the run loop decode code again.
TEST_F(CpuRun, PatchedJumpTargetsCostNoDecodes) {
    for (bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "exact" : "specified");
        ResetProgramState();
        if (exact) SetFlags(GlobalFlags, GF::ExactTiming);
        SpcEmitter e(CaptureImage.ram, 0x0400);
        SpcLabel loop = e.Here();
        e.movAAbs(0x0409); // the low byte of the jump's target
        e.eorAImm(0x10);   // $0500 <-> $0510
        e.movAbsA(0x0409);
        e.jmp(0x0500); // $0408, operand at $0409
        e.Org(0x0500);
        e.incwDp(0x20);
        e.jmp(loop);
        e.Org(0x0510);
        e.incwDp(0x22);
        e.jmp(loop);
        e.Finish();
        ResetRegisters.pc = 0x0400;
        ResetCpu(CaptureImage, ResetRegisters);
        const uint64_t before = DecodedBlockCount();
        RunCycles(20000);
        const unsigned first = SpcRam[0x20] | SpcRam[0x21] << 8, second = SpcRam[0x22] | SpcRam[0x23] << 8;
        EXPECT_GT(first, 300u);
        EXPECT_NEAR(first, second, 1) << "each pass goes to the target patched in";
        EXPECT_LE(DecodedBlockCount() - before, 4u);
    }
}

// Code up to $FFFF and one instruction whose operand wraps to $0000, which
// the run loop decodes alone.
TEST_F(CpuRun, CodeAcrossTheTopOfMemoryRuns) {
    for (bool exact : {false, true}) {
        ResetProgramState();
        if (exact) SetFlags(GlobalFlags, GF::ExactTiming);
        const uint8_t top[] = {0xE8, 0x42, 0xC4, 0x20, 0xE8}; // $FFFB: mov a,#$42; mov $20,a; mov a,#...
        std::memcpy(CaptureImage.highRam + 0x3B, top, sizeof top);
        const uint8_t bottom[] = {0x77, 0xC4, 0x21, 0x2F, 0xFE}; // $0000: ...$77; mov $21,a; bra self
        std::memcpy(Image(), bottom, sizeof bottom);
        ResetRegisters.pc = 0xFFFB;
        ResetCpu(CaptureImage, ResetRegisters);
        RunCycles(200);
        EXPECT_EQ(SpcRam[0x20], 0x42) << (exact ? "exact" : "specified");
        EXPECT_EQ(SpcRam[0x21], 0x77) << (exact ? "exact" : "specified");
        EXPECT_EQ(Cpu.pc, 0x0003);
    }
}
