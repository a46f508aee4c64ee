// Processor state, the start from the capture, cycle accounting, timers and
// the two run operations of the play-control loop.
#pragma once

#include <array>
#include <cstdint>

#include "spc700/flags.h"
#include "spc700/memory.h"

constexpr uint32_t CyclesPerTick = 39;
// With the option exact: the chip's 1,024,000 cycles per second, 16 per
// 64 kHz tick (timers 0 and 1 step every 128 cycles).
constexpr uint32_t ChipCyclesPerTick = 16;

struct CpuState {
    uint8_t a, x, y, sp;
    uint16_t pc;
    uint8_t psw;             // internal flag order (spc700/flags.h)
    uint16_t directPageBase; // $0000 when P is clear, $0100 when set
    uint32_t cycleCount;
    uint32_t nextTickTime;
    uint32_t runEnd;
    uint8_t timerDivider[3];
    uint8_t slowPhase;
    // The timing and instruction behaviour in force (SetChipBehaviour).
    uint32_t tickCycles = CyclesPerTick;
    uint8_t counterMask = 0xFF; // the chip's counters are 4 bits wide
    bool chip = false;          // the chip's own timers and instruction rules
    bool halted = false;        // SLEEP or STOP executed under the chip's rules
    uint8_t readCounters = 0;   // bit t: the driver polls timer t's counter (ReadCounter)
    // Under the chip's rules, bit t: a read of timer t's counter found more
    // than one count, and the driver has not been seen waiting since
    // (ReadCounter).
    uint8_t behindCounters = 0;
    // Bit t: the last read of timer t's counter found 0 and nothing has
    // changed since (ReadCounter, NoteStateChange).
    uint8_t waitingCounters = 0;
    // A store has changed memory since a counter read of a driver behind its
    // timer last looked (NoteStore; ReadCounter clears it).
    bool memoryChanged = false;
    // Bit t: the last counter read was a zero read of timer t's counter that
    // skipped, landing at PlayClock waitClock, and no I/O register has been
    // written since (ReadCounter, NoteStateChange).
    uint8_t waitCounter = 0;
    uint32_t waitClock = 0;
    uint64_t skips = 0; // zero reads that skipped, since the start: for tests
};

extern CpuState Cpu;

// The registers the processor starts with, as plain values (the loader
// fills them from the capture).
struct CpuStartRegisters {
    uint16_t pc;
    uint8_t a;
    uint8_t y;
    uint8_t psw; // internal flag order
    uint8_t x;
    uint8_t sp;
    uint32_t savedPlayClock; // always 0
};

// Starts the processor from image (RAM, DSP registers, high RAM, in the
// layout of SpcMemoryBlock) and registers; the option exact
// (GF::ExactTiming) chooses the chip's timing and instruction behaviour.
void ResetCpu(const SpcMemoryBlock& image, const CpuStartRegisters& registers);
void RunCycles(uint32_t budget);
// Runs budget cycles (at most $FFFF) one instruction at a time, calling
// afterEach after every instruction (the asm option's trace, RunTraced).
void RunEachInstruction(uint32_t budget, void (*afterEach)());
void ExecuteInstruction();
void SkipToTimerEvent();
// The same once the timers have caught up with the running instruction's
// start (CatchUpTimers).
void SkipCaughtUpToTimerEvent();
// The skip of a zero read of timer t's counter (ReadCounter; returns the 0
// read). repeated: the last counter read was a zero read of the same counter
// that skipped. When that skip's tick is the only one performed since (the
// driver waits on this counter alone in a loop shorter than a tick), the
// skips that would stop at the other timers' increments, each followed by
// the tick it lands on and a pass of the loop, are taken at once, up to the
// increment of timer t.
uint8_t SkipForZeroRead(unsigned t, bool repeated);
void TimerTick();

// The specified behaviour (false) or the chip's (true): cycles per tick,
// counter width, timer restarts, the DSP address rule and the instruction
// table. ResetCpu sets it from the option; tests set it directly.
void SetChipBehaviour(bool chip);

// Timers are advanced lazily: CatchUpTimers performs every tick that has
// fallen due by the start of the running instruction. The I/O registers
// whose behaviour depends on the timers or on PlayClock (counters, control,
// targets, DSP data) call it first.
inline void CatchUpTimers();
void CatchUpTimersTo(uint32_t now);
// What the processor gives the event log as CatchUpPlayClock: the timers
// caught up to the running instruction's start (outside the run loop,
// nothing). With the I/O registers, which know the running stretch.
void CatchUpTimersForLog();
// An enable bit of $F1 going from 0 to 1 under the chip's rules: the timers
// of mask start counting afresh, their counters cleared.
void RestartTimers(uint8_t mask);
// The driver's state has changed (an I/O register was written, a counter read
// with a count): a zero counter read no longer counts as a pass of a waiting
// loop (ReadCounter). A store to memory notes itself in Cpu.memoryChanged
// (a flag set only when the byte changes: no read-modify-write of it on
// every store).
inline void NoteStateChange() {
    Cpu.waitingCounters = 0;
    Cpu.waitCounter = 0;
}
inline void NoteStore(const uint8_t& byte, uint8_t value) {
    if (byte != value) Cpu.memoryChanged = true;
}
// SLEEP and STOP under the chip's rules: the processor executes nothing more
// while time and the timers go on.
void HaltProcessor();
void EndStretchAfterInstruction();

// Back to the start-of-program values (before any capture): for tests.
void ResetCpuState();

// PSW (internal order) with DirectPageBase following P in the same step.
void SetPsw(uint8_t psw);

// The run loop holds the cycle count of a stretch relative to the stretch's
// limit (Regs::relative), so that one sign test per instruction tells when
// the stretch is over: the absolute count is limit + relative (modulo 2^32),
// and relative counts up towards 0. Cpu.cycleCount is rebuilt from it between
// stretches. An access to an I/O register behaviour first stores the count at
// the running instruction's start in relative here, so that the behaviour
// knows the time. SkipToTimerEvent (and HaltProcessor) set skipped to
// SkipMark; the access then sets the loop's count to SkipMark, which with the
// instruction's cycles is non-negative (a stretch is never longer than 2^21
// cycles), so the loop leaves its instruction sequence there. It takes the
// count up again from CycleCount plus the instruction's cycles: after a halt
// the stretch ends there; after a skip it goes on, unless that is past the
// limit.
constexpr uint32_t SkipMark = 0x40000000u;
// A counter read that finds the driver behind its timer while the running
// stretch does not note its stores sets skipped to EndMark instead: the time
// stays where it is (CycleCount holds the instruction's start), and the
// stretch ends after the instruction, so that the next one notes its stores
// and can see the driver waiting (EndStretchAfterInstruction).
constexpr uint32_t EndMark = 0x40000001u;
static_assert((SkipMark & 1u) == 0 && (EndMark & 1u) == 1);
struct CycleStretch {
    uint32_t limit;
    int32_t relative;
    uint32_t skipped;
    bool running;
    bool notesStores; // the running stretch notes its stores (NoteStore)
};
extern CycleStretch Stretch;

// The start of the running instruction. After a skip (or a halt) in it, the
// time already stands at the next tick, which falls due after the
// instruction: everything before it has been performed.
inline uint32_t InstructionStart() {
    // EndMark's low bit: the time stands at the start itself.
    if (Stretch.skipped != 0) return Cpu.cycleCount - 1u + (Stretch.skipped & 1u);
    if (Stretch.running) return Stretch.limit + static_cast<uint32_t>(Stretch.relative);
    return Cpu.cycleCount;
}

inline void CatchUpTimers() {
    uint32_t now = InstructionStart();
    if (static_cast<int32_t>(now - Cpu.nextTickTime) >= 0) CatchUpTimersTo(now);
}

// How far the running instruction stands into the current 64 kHz tick, in
// the chip's clocks (0-15: 16 a tick), for the time of a DSP write. After
// CatchUpTimers the next tick lies ahead of the instruction.
inline uint32_t ChipClocksIntoTick() {
    const uint32_t ahead = Cpu.nextTickTime - InstructionStart();
    if (ahead == 0 || ahead > Cpu.tickCycles) return 0;
    return (Cpu.tickCycles - ahead) * ChipCyclesPerTick / Cpu.tickCycles;
}

// The registers as the instruction handlers work on them: the stretch loop
// keeps them in its locals, so that they stay in machine registers from one
// instruction to the next; Cpu holds them between stretches.
struct Regs {
    uint8_t a, x, y, sp;
    uint8_t psw; // the flags but N, Z and C (those bits are stale)
    uint8_t c;   // C: 0 or 1
    uint16_t nz; // N and Z as the last instruction to set them left them
    int32_t relative; // the cycle count relative to the stretch's limit
    // Stores note their changes (NoteStore): a constant of the stretch
    // (RunChipNotingStretch).
    bool notesStores = false;
    uint16_t DirectPageBase() const { return static_cast<uint16_t>((psw & PSW::P) << 3); }
};
static_assert(PSW::P << 3 == 0x0100);

// An instruction as the run loop keeps it decoded: the address of the next
// instruction and the bytes after the opcode (byte 1 low), both taken modulo
// 65,536 from where it was decoded, and bytes 1 and 2 as direct-page
// addresses (under the P flag it was decoded with).
struct InstructionCode {
    uint16_t pc;
    uint16_t operands;
    uint16_t direct;
    uint16_t nextDirect;
};

// The instruction handlers: each is given its instruction's code and the
// registers, performs the instruction and returns the new PC and the cycles
// it costs, both in registers. Cpu.pc is current between stretches.
struct HandlerResult {
    uint64_t pc;     // 0-65,535
    uint64_t cycles; // the opcode's count, 2 more for a taken branch
};
using InstructionHandler = HandlerResult (*)(InstructionCode code, Regs& registers);

// A stretch: instructions from pc while the cycle count relative to the
// stretch's limit is negative (see CycleStretch); returns the PC reached,
// with the count reached in Stretch.relative. One for each table.
uint16_t RunSpecifiedStretch(uint32_t pc, int32_t relative);
uint16_t RunChipStretch(uint32_t pc, int32_t relative);
// The chip's, with every store that changes memory noted (NoteStore): run
// while a driver is behind its timer (Cpu.behindCounters).
uint16_t RunChipNotingStretch(uint32_t pc, int32_t relative);
// Cycles per opcode; a conditional branch costs 2 more when taken.
extern const std::array<uint8_t, 256> InstructionCycles;
