// The names of the 128 General MIDI programs.
#pragma once

#include <cstdint>

// The GM program's name (0-127; higher values count by their low 7 bits).
const char* GmProgramName(uint8_t program);
