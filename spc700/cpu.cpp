// Processor state, the start from the loaded capture, cycle accounting, the
// three timers and the run loop.
#include "spc700/cpu.h"

#include <cstring>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "spc700/echo_region.h"

CpuState Cpu;
CycleStretch Stretch;

namespace {

constexpr uint16_t ControlRegister = 0x00F1;
constexpr uint16_t TargetRegisters = 0x00FA;  // $FA, $FB, $FC
constexpr uint16_t CounterRegisters = 0x00FD; // $FD, $FE, $FF
constexpr uint32_t RebaseBit = 0x80000000u;
constexpr uint8_t SlowPhaseStep = 0x20;

inline void AdvancePlayClock(uint32_t ticks) {
    // Only the run loop writes PlayClock; the render thread reads it whole.
    PlayClock.store(PlayClock.load(std::memory_order_relaxed) + ticks, std::memory_order_relaxed);
}

inline void IncrementCounter(unsigned t, uint32_t increments) {
    uint8_t& counter = SpcRam[CounterRegisters + t];
    // A count that the driver has not taken by the next increment: it does
    // not poll this counter (or no longer does).
    if (counter != 0 || increments > 1) Cpu.readCounters = static_cast<uint8_t>(Cpu.readCounters & ~(1u << t));
    StoreShared(counter, static_cast<uint8_t>((counter + increments) & Cpu.counterMask));
}

// One divider step of timer t: when the divider runs out, the counter
// increments and the divider reloads from the target (0 counts 256).
inline void StepTimer(unsigned t) {
    uint8_t divider = static_cast<uint8_t>(Cpu.timerDivider[t] - 1);
    if (divider == 0) {
        IncrementCounter(t, 1);
        divider = SpcRam[TargetRegisters + t];
    }
    Cpu.timerDivider[t] = divider;
}

// steps divider steps of timer t at once, with the target as it stands.
void StepTimerBy(unsigned t, uint32_t steps) {
    if (steps == 0) return;
    uint32_t divider = Cpu.timerDivider[t];
    uint32_t untilIncrement = divider == 0 ? 256u : divider;
    if (steps < untilIncrement) {
        Cpu.timerDivider[t] = static_cast<uint8_t>(divider - steps);
        return;
    }
    uint32_t target = SpcRam[TargetRegisters + t];
    uint32_t period = target == 0 ? 256u : target;
    uint32_t beyond = steps - untilIncrement;
    if (beyond < period) { // one increment: the common case, without a division
        IncrementCounter(t, 1);
        Cpu.timerDivider[t] = static_cast<uint8_t>(target - beyond);
        return;
    }
    IncrementCounter(t, 1 + beyond / period);
    Cpu.timerDivider[t] = static_cast<uint8_t>(target - beyond % period);
}

// One fast timer tick.
inline void Tick() {
    uint8_t control = SpcRam[ControlRegister];
    bool slowStep = Cpu.slowPhase < SlowPhaseStep; // the subtraction borrows
    Cpu.slowPhase = static_cast<uint8_t>(Cpu.slowPhase - SlowPhaseStep);
    if (slowStep) {
        if (control & 0x01u) StepTimer(0);
        if (control & 0x02u) StepTimer(1);
    }
    if (control & 0x04u) StepTimer(2);
    AdvancePlayClock(1);
    Cpu.nextTickTime += Cpu.tickCycles;
}

// ticks fast ticks at once: the slow timers step once for every borrow of
// the slow phase (on every 8th tick), timer 2 on every tick.
void Ticks(uint32_t ticks) {
    uint8_t control = SpcRam[ControlRegister];
    uint32_t phaseSteps = Cpu.slowPhase / SlowPhaseStep; // ticks before the next borrow, minus one
    uint32_t slowSteps = (ticks + 7u - phaseSteps) / 8u;
    Cpu.slowPhase = static_cast<uint8_t>(Cpu.slowPhase - ticks * SlowPhaseStep);
    if (control & 0x01u) StepTimerBy(0, slowSteps);
    if (control & 0x02u) StepTimerBy(1, slowSteps);
    if (control & 0x04u) StepTimerBy(2, ticks);
    AdvancePlayClock(ticks);
    Cpu.nextTickTime += ticks * Cpu.tickCycles;
}

// Performs every tick due at or before the cycle now.
inline void CatchUpTo(uint32_t now) {
    if (static_cast<int32_t>(now - Cpu.nextTickTime) < 0) return;
    uint32_t due = now - Cpu.nextTickTime;
    if (due < Cpu.tickCycles) {
        Tick();
    } else {
        // Two ticks or more at once (with the chip's short ticks a DSP write
        // or counter read often finds two or three due). The two tick
        // lengths as constants: a shift and a multiplication instead of a
        // division.
        Ticks((Cpu.chip ? due / ChipCyclesPerTick : due / CyclesPerTick) + 1);
    }
}

// Keeps CycleCount and NextTickTime below 2^31 so every comparison of the run
// loop stays unsigned-safe.
inline void Rebase() {
    if (Cpu.cycleCount >= RebaseBit) {
        Cpu.cycleCount -= RebaseBit;
        Cpu.nextTickTime -= RebaseBit;
    }
}

// A stretch runs instructions while the cycle count, held in a register
// relative to the stretch's limit, is negative: one dispatch and one
// sign test per instruction (RunSpecifiedStretch, RunChipStretch, and
// RunChipNotingStretch while a driver is behind its timer); a counter read
// that skips time, or a halt, moves the count on within the stretch
// (CycleStretch).
[[gnu::always_inline]] inline uint16_t RunStretch(uint32_t pc, int32_t relative) {
    if (!Cpu.chip) return RunSpecifiedStretch(pc, relative);
    return Cpu.behindCounters != 0 ? RunChipNotingStretch(pc, relative) : RunChipStretch(pc, relative);
}

// Runs the stretch up to limit from the current state and rebuilds
// CycleCount and PC.
[[gnu::always_inline]] inline void RunToLimit(uint32_t limit) {
    Stretch.limit = limit;
    Stretch.skipped = 0;
    Stretch.running = true;
    Cpu.pc = RunStretch(Cpu.pc, static_cast<int32_t>(Cpu.cycleCount - limit));
    Stretch.running = false;
    Cpu.cycleCount = limit + static_cast<uint32_t>(Stretch.relative);
}

// Runs until the first instruction boundary at or past RunEnd, then performs
// every tick that has fallen due by then. Between the two, nothing is
// observable but what the instructions themselves reach: the I/O registers
// that depend on the timers bring them up to date first (CatchUpTimers).
void RunToEnd() {
    while (static_cast<int32_t>(Cpu.cycleCount - Cpu.runEnd) < 0) {
        if (Cpu.halted) {
            Cpu.cycleCount = Cpu.runEnd;
            break;
        }
        RunToLimit(Cpu.runEnd);
    }
    CatchUpTo(Cpu.cycleCount);
}

} // namespace

void CatchUpTimersTo(uint32_t now) { CatchUpTo(now); }

void RestartTimers(uint8_t mask) {
    for (unsigned t = 0; t < 3; ++t) {
        if (!(mask & (1u << t))) continue;
        Cpu.timerDivider[t] = SpcRam[TargetRegisters + t];
        StoreShared(SpcRam[CounterRegisters + t], 0);
    }
}

void HaltProcessor() {
    Cpu.cycleCount = InstructionStart();
    Cpu.halted = true;
    Stretch.skipped = SkipMark;
}

void EndStretchAfterInstruction() {
    if (!Stretch.running || Stretch.skipped != 0) return;
    Cpu.cycleCount = InstructionStart();
    Stretch.skipped = EndMark;
}

void SetChipBehaviour(bool chip) {
    Cpu.chip = chip;
    Cpu.tickCycles = chip ? ChipCyclesPerTick : CyclesPerTick;
    Cpu.counterMask = chip ? 0x0F : 0xFF;
}

void SetPsw(uint8_t psw) {
    Cpu.psw = psw;
    Cpu.directPageBase = (psw & PSW::P) ? 0x0100 : 0x0000;
}

void ResetCpuState() {
    Cpu = CpuState{};
    Stretch = CycleStretch{};
    SetChipBehaviour(false);
    std::memset(&SpcMemory, 0, sizeof SpcMemory);
    ResetEchoRegion();
    ForgetAllCode();
}

void ResetCpu(const SpcMemoryBlock& image, const CpuStartRegisters& registers) {
    std::memcpy(&SpcMemory, &image, sizeof SpcMemory);
    std::memcpy(SpcRam + 0xFFC0, HighRam, sizeof SpcMemory.highRam);
    ForgetAllCode();
    CatchUpPlayClock = CatchUpTimersForLog;
    StartCapture();

    Cpu.a = registers.a;
    Cpu.y = registers.y;
    Cpu.x = registers.x;
    Cpu.pc = registers.pc;
    Cpu.sp = registers.sp;
    PlayClock.store(registers.savedPlayClock, std::memory_order_relaxed);

    // CycleCount is 0 here on the first start; it is set again so that a
    // repeated start (tests) begins on the same tick grid.
    Cpu.cycleCount = 0;
    Cpu.runEnd = 0;
    Cpu.halted = false;
    Cpu.readCounters = 0;
    Cpu.behindCounters = 0;
    Cpu.waitingCounters = 0;
    Cpu.memoryChanged = false;
    SetChipBehaviour(HasFlags(GlobalFlags, GF::ExactTiming));
    Cpu.nextTickTime = Cpu.tickCycles;
    SetPsw(registers.psw);

    for (unsigned t = 0; t < 3; ++t) Cpu.timerDivider[t] = SpcRam[TargetRegisters + t];
    // The stage counters are unknown in a capture: they start from 0, so
    // the first slow step falls on the 8th tick.
    Cpu.slowPhase = 0xE0;
    StartEchoRegion(Cpu.tickCycles);
}

void TimerTick() { Tick(); }

void SkipToTimerEvent() {
    CatchUpTimers();
    SkipCaughtUpToTimerEvent();
}

namespace {

// SkipCaughtUpToTimerEvent, inlined into the skip of a zero read.
[[gnu::always_inline]] inline void SkipToNextIncrement() {
    uint8_t control = SpcRam[ControlRegister];
    uint32_t phase = Cpu.slowPhase;

    // V: the distance to the next counter increment, as a 16-bit value in the
    // units of divider (high byte) and slow phase (low byte).
    uint32_t distance = 0xFF00u + phase;
    for (unsigned t = 0; t < 2; ++t) {
        if (control & (1u << t)) {
            uint32_t slow = (static_cast<uint8_t>(Cpu.timerDivider[t] - 1) << 8) + phase;
            if (slow <= distance) distance = slow;
        }
    }
    if (control & 0x04u) {
        uint32_t fast = static_cast<uint32_t>(static_cast<uint8_t>(Cpu.timerDivider[2] - 1)) * 32u;
        if (fast <= distance) distance = fast;
    }
    uint32_t ticks = distance / 32u;

    // Advance every divider by the skipped ticks, enabled or not, without
    // counter increments or reloads: the low byte of V comes off the slow
    // phase, and both slow dividers take its borrow and the high byte.
    uint32_t low = distance & 0xFFu;
    uint32_t high = (distance >> 8) + (phase < low ? 1u : 0u);
    Cpu.slowPhase = static_cast<uint8_t>(phase - low);
    Cpu.timerDivider[0] = static_cast<uint8_t>(Cpu.timerDivider[0] - high);
    Cpu.timerDivider[1] = static_cast<uint8_t>(Cpu.timerDivider[1] - high);
    Cpu.timerDivider[2] = static_cast<uint8_t>(Cpu.timerDivider[2] - ticks);

    AdvancePlayClock(ticks);
    Cpu.nextTickTime += ticks * Cpu.tickCycles;
    Cpu.cycleCount = Cpu.nextTickTime;
    // The interrupted instruction adds its own cycles on top of this; the
    // mark ends the running stretch after it.
    Stretch.skipped = SkipMark;
}

// Whether the next fast tick increments timer t's counter.
bool NextTickIncrements(unsigned t) {
    if (!(SpcRam[ControlRegister] & (1u << t))) return false;
    if (t < 2 && Cpu.slowPhase >= SlowPhaseStep) return false;
    return Cpu.timerDivider[t] == 1;
}

// Whether the skip that has just landed is the last one of a driver waiting
// on timer t's counter alone; if not, the tick it lands on and the next skip
// follow.
bool WaitGoesOn(unsigned t, unsigned othersPolled) {
    if (NextTickIncrements(t)) return false;
    // The pass after the landing tick must end within the stretch: a stretch
    // that ends in it leaves the rest to the next run.
    if (!Stretch.running || static_cast<int32_t>(Cpu.nextTickTime + Cpu.tickCycles - Stretch.limit) > 0) return false;
    // A polled counter holding a count holds up the skip: the driver's next
    // read would not skip.
    for (unsigned u = 0; u < 3; ++u)
        if ((othersPolled >> u & 1u) && (SpcRam[CounterRegisters + u] != 0 || NextTickIncrements(u))) return false;
    return true;
}

// Takes the skips that a driver waiting on timer t's counter alone would
// take at the other timers' increments, each with its landing tick.
[[gnu::noinline]] uint8_t SkipOtherTimers(unsigned t) {
    const unsigned othersPolled = Cpu.readCounters & ~(1u << t);
    while (WaitGoesOn(t, othersPolled)) {
        Tick();
        SkipToNextIncrement();
    }
    Cpu.waitClock = PlayClock.load(std::memory_order_relaxed);
    return 0;
}

} // namespace

void SkipCaughtUpToTimerEvent() { SkipToNextIncrement(); }

uint8_t SkipForZeroRead(unsigned t, bool repeated) {
    const bool waitsAlone = repeated && PlayClock.load(std::memory_order_relaxed) == Cpu.waitClock + 1u;
    SkipToNextIncrement();
    ++Cpu.skips;
    Cpu.waitCounter = static_cast<uint8_t>(1u << t);
    if (waitsAlone) [[unlikely]] return SkipOtherTimers(t);
    Cpu.waitClock = PlayClock.load(std::memory_order_relaxed);
    return 0;
}

void ExecuteInstruction() {
    // A stretch whose limit is one cycle ahead runs exactly one instruction.
    RunToLimit(Cpu.cycleCount + 1);
}

void RunCycles(uint32_t budget) {
    budget &= 0x1FFFFFu;
    Rebase();
    Cpu.runEnd = Cpu.cycleCount + budget;
    RunToEnd();
}

void RunEachInstruction(uint32_t budget, void (*afterEach)()) {
    budget &= 0xFFFFu;
    Rebase();
    uint32_t finalEnd = Cpu.cycleCount + budget;
    do {
        if (Cpu.halted) {
            // Nothing runs: time goes on to the end of the budget.
            Cpu.runEnd = finalEnd;
            RunToEnd();
            return;
        }
        Cpu.runEnd = Cpu.cycleCount + 1;
        RunToEnd();
        afterEach();
    } while (static_cast<int32_t>(Cpu.cycleCount - finalEnd) < 0);
}
