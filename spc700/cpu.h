// Processor state, the start from the capture, cycle accounting, timers and
// the two run operations of the play-control loop.
#pragma once

#include <array>
#include <cstdint>

#include "spc700/flags.h"
#include "spc700/memory.h"

constexpr uint32_t CyclesPerTick = 39;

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
};

extern CpuState Cpu;

void ResetCpu();
void RunCycles(uint32_t budget);
void RunTraced(uint32_t budget);
void ExecuteInstruction();
void SkipToTimerEvent();
void TimerTick();

// Back to the start-of-program values (before any capture): for tests.
void ResetCpuState();

// PSW (internal order) with DirectPageBase following P in the same step.
void SetPsw(uint8_t psw);

// The run loop holds the cycle count of a stretch relative to the stretch's
// limit, so that one sign test per instruction tells when the stretch is
// over: the absolute count is limit + relative (modulo 2^32), and relative
// counts up towards 0. Cpu.cycleCount is rebuilt from it between stretches.
// SkipToTimerEvent sets skipped to SkipMark, a value that, merged into the
// cycles of the reading instruction, makes the relative count non-negative
// (a stretch is never longer than 2^21 cycles), so the stretch ends there.
constexpr uint32_t SkipMark = 0x40000000u;
struct CycleStretch {
    uint32_t limit;
    int32_t relative;
    uint32_t skipped;
};
extern CycleStretch Stretch;

// The instruction handlers: each is given the PC of the byte after the opcode
// (taken modulo 65,536), fetches its operands, performs the instruction and
// returns the new PC and the cycles it costs, both in registers. PC travels in
// a register this way; Cpu.pc is current between instructions.
struct HandlerResult {
    uint64_t pc;     // 0-65,535
    uint64_t cycles; // the opcode's count, 2 more for a taken branch
};
using InstructionHandler = HandlerResult (*)(uint32_t pc);
extern const std::array<InstructionHandler, 256> InstructionHandlers;
// Cycles per opcode; a conditional branch costs 2 more when taken.
extern const std::array<uint8_t, 256> InstructionCycles;
