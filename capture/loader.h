// Recognising a capture file by its extension and loading the sound-module state.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "platform/files.h"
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
// Loads from an open file (read from its current position, front to back)
// as the capture named fileName, whose extension gives its type; the file
// stays open.
Result LoadCaptureFrom(FileHandle file, const char* fileName);

// The bytes of a file the loader reads at most: a ZST savestate's last DSP
// register (an SPC capture's xid6 tag ends earlier). Anything beyond never
// changes what is loaded.
constexpr uint32_t LargestCaptureRead = 0x411FF;

// Back to the state before any load: for tests.
void ResetCaptureState();
