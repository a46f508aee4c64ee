// Data accesses of the instructions, with the I/O registers at $00F0-$00FF.
#pragma once

#include <cstdint>

#include "common/globals.h"
#include "spc700/cpu.h"
#include "spc700/echo_region.h"
#include "spc700/memory.h"

// One register behaviour each, indexed by the low four bits of the address.
using IoReadHandler = uint8_t (*)(uint16_t address);
using IoWriteHandler = void (*)(uint16_t address, uint8_t value);
extern const IoReadHandler IoReadHandlers[16];
extern const IoWriteHandler IoWriteHandlers[16];

// The registers whose read is the stored byte ($F0-$F2, $F4-$FC), and the one
// whose write only stores ($F2): the data accesses serve these without a
// dispatch (io.cpp checks that the tables agree).
constexpr uint16_t StoredReadRegisters = 0x1FF7;
constexpr uint16_t StoredWriteRegisters = 0x0004;

// Every data access pays one range test on its full effective address; only
// $00F0-$00FF reaches the register behaviours ($01F0-$01FF is plain memory),
// and of those only the registers whose access is more than the stored byte.
[[gnu::always_inline]] constexpr bool IsIoRegister(uint16_t address) { return static_cast<unsigned>(address) - 0x00F0u < 0x10u; }
[[gnu::always_inline]] constexpr bool ReadReachesBehaviour(uint16_t address) {
    return IsIoRegister(address) && !((StoredReadRegisters >> (address & 0x0Fu)) & 1u);
}
[[gnu::always_inline]] constexpr bool WriteReachesBehaviour(uint16_t address) {
    return IsIoRegister(address) && !((StoredWriteRegisters >> (address & 0x0Fu)) & 1u);
}

// The running instruction's start as the echo follower takes it.
inline EchoTime InstructionEchoTime() {
    return {PlayClock.load(std::memory_order_relaxed), static_cast<int32_t>(InstructionStart() - Cpu.nextTickTime)};
}

// A data access outside the run loop (the loop's own, in instructions.cpp,
// also tells the behaviours the running instruction's start).
[[gnu::always_inline]] inline uint8_t ReadByte(uint16_t address) {
    if (ReadReachesBehaviour(address)) return IoReadHandlers[address & 0x0Fu](address);
    if (StoreMarks[address] & EchoMark) CatchUpEchoWrites(InstructionEchoTime());
    return SpcRam[address];
}

[[gnu::always_inline]] inline void WriteByte(uint16_t address, uint8_t value) {
    if (WriteReachesBehaviour(address)) {
        IoWriteHandlers[address & 0x0Fu](address, value);
        return;
    }
    if (StoreMarks[address] & EchoMark) CatchUpEchoWrites(InstructionEchoTime());
    NoteStore(SpcRam[address], value);
    StoreShared(SpcRam[address], value);
    if (StoreMarks[address] & CodeMark) ForgetCode(address);
}
