// Recognising a capture file by its extension and loading the sound-module state.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "spc700/cpu.h"
#include "spc700/memory.h"

// The registers a capture starts the processor with (ResetCpu takes them
// together with CaptureImage).
using ResetRegisterSet = CpuStartRegisters;

extern SpcMemoryBlock CaptureImage;
extern ResetRegisterSet ResetRegisters;

enum class CaptureType { None, Spc, Zst };

// The type a file name's extension gives (None when it is not accepted).
CaptureType CaptureTypeOf(const char* fileName);

// Loads FileName into CaptureImage and ResetRegisters.
Result LoadCapture();
Result LoadCaptureFile(const char* fileName);

// Back to the state before any load: for tests.
void ResetCaptureState();
