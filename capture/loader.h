// Recognising a capture file by its extension and loading the sound-module state.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "spc700/memory.h"

struct ResetRegisterSet {
    uint16_t pc;
    uint8_t a;
    uint8_t y;
    uint8_t psw; // internal flag order
    uint8_t x;
    uint8_t sp;
    uint32_t savedPlayClock; // always 0
};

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
