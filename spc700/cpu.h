// Processor state, the start from the capture, cycle accounting, timers and
// the two run operations of the play-control loop.
#pragma once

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
