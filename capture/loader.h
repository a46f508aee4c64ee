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

// An SPC capture begins with its signature and holds the header, the 64 KB
// of RAM, the DSP registers and the high RAM: 66,048 bytes (its tag may
// follow).
constexpr char SpcSignature[] = "SNES-SPC700 Sound File Data";
constexpr uint32_t SpcSignatureSize = sizeof SpcSignature - 1;
constexpr uint32_t SpcCaptureSize = 0x10200;

enum class SpcShape { Whole, NoSignature, CutShort };
// What a file's first bytes and its size (all of it, or at least
// SpcCaptureSize) tell of it as an SPC capture.
SpcShape ShapeOfSpc(const uint8_t* start, uint32_t size);
// The problem as the loader words it ("not an SPC capture (no signature)",
// "cut short at 40,000 of 66,048 bytes"), in out when it needs the sizes;
// null for a whole capture.
const char* SpcShapeProblem(SpcShape shape, uint32_t size, char* out, uint32_t outSize);

// Back to the state before any load: for tests.
void ResetCaptureState();
