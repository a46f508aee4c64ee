// The SPC700 address space and the blocks kept directly behind it.
#pragma once

#include <array>
#include <atomic>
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

// The render thread decodes samples from this memory, and reads DIR, while
// the emulation on the main thread goes on writing it (a driver may load new
// sample data as it plays). So the emulation's stores to RAM and to the DSP
// registers, and the decoder's loads, are relaxed atomic byte accesses; the
// emulation's own loads stay plain. On the machines we build for both compile
// to ordinary moves.
inline void StoreShared(uint8_t& byte, uint8_t value) {
    std::atomic_ref<uint8_t>(byte).store(value, std::memory_order_relaxed);
}
inline uint8_t LoadShared(uint8_t& byte) { return std::atomic_ref<uint8_t>(byte).load(std::memory_order_relaxed); }

// The run loop keeps the code it runs decoded, in blocks of straight-line
// instructions. A store to a byte marked here is more than a plain store: the
// I/O registers whose writes have a behaviour (RegisterMark, always set), and
// the bytes that decoded code was taken from (CodeMark; not the operand of
// JMP !abs, which is read when the jump runs): a store to one of
// those forgets the blocks taken from it (ForgetCode), so that code the
// driver writes or changes is decoded afresh. The processor's own stores
// check the marks; memory changed in any other way (a capture loaded, tests)
// is followed by ForgetAllCode. The run loop's data reads test the same
// table: ReadMark marks the I/O registers whose reads have a behaviour (each
// of them has a write behaviour as well, so a store still tests the byte
// whole), one load and test in place of a range test on every read.
// EchoMark marks the bytes the S-DSP's echo may write before it next catches
// up with the processor (spc700/echo_region.h), always with ReadMark, so
// that the reads' one test finds them: a read, a store or a decode of one of
// them first brings the echo's writes up to the processor's time. The I/O
// registers are never in the echo's marks, and code is never kept decoded
// from a byte with EchoMark.
constexpr uint8_t CodeMark = 1;
constexpr uint8_t RegisterMark = 2;
constexpr uint8_t ReadMark = 4;
constexpr uint8_t EchoMark = 8;
constexpr uint8_t EchoMarks = EchoMark | ReadMark;
extern std::array<uint8_t, 0x10000> StoreMarks;
void ForgetCode(uint16_t address);
void ForgetAllCode();
// The blocks the run loop has decoded since the program started (each decode
// of a block counts, also of one decoded again): for tests.
uint64_t DecodedBlockCount();
