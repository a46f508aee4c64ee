/*
 * Holds the emulated memory, zeroed at program start.
 */
#include "spc700/memory.h"

// The DSP registers and high RAM also start on 64-byte boundaries.
alignas(64) SpcMemoryBlock SpcMemory;
