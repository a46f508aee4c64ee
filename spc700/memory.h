// The SPC700 address space and the blocks kept directly behind it.
#pragma once

#include <cstdint>

// 64 KB of RAM, then the 128 DSP registers, then the 64 bytes of high RAM.
// CaptureImage (capture/) has the same layout.
struct SpcMemoryBlock {
    uint8_t ram[0x10000];
    uint8_t dspRegisters[128];
    uint8_t highRam[64];
};
static_assert(sizeof(SpcMemoryBlock) == 65728);

extern SpcMemoryBlock SpcMemory;
inline constexpr uint8_t* SpcRam = SpcMemory.ram;
inline constexpr uint8_t* DspRegisters = SpcMemory.dspRegisters;
inline constexpr uint8_t* HighRam = SpcMemory.highRam;
