// The asm option's disassembly trace line.
#pragma once

#include <cstdint>

// One opcode's disassembly: mnemonic index, first and second operand form
// (0 = none) and the instruction's length in bytes.
struct OpcodeFormat {
    uint8_t mnemonic;
    uint8_t operand1;
    uint8_t operand2;
    uint8_t length;
};
extern const OpcodeFormat OpcodeFormats[256];

extern char TraceLine[256];
extern uint8_t TraceIndentBase;

// Builds TraceLine for the instruction at PC and returns it.
const char* BuildTraceLine();
// Builds and prints one line.
void PrintTraceLine();
// Runs budget cycles (at most $FFFF), printing one line after every instruction.
void RunTraced(uint32_t budget);
// Back to the start-of-program state (TraceIndentBase 0): for tests.
void ResetTrace();
