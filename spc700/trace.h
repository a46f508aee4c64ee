// The asm option's disassembly trace line.
#pragma once

#include <cstdint>

extern char TraceLine[256];
extern uint8_t TraceIndentBase;

// Builds TraceLine for the instruction at PC and returns it.
const char* BuildTraceLine();
// Builds and prints one line.
void PrintTraceLine();
