// The SPC700 instruction set: a 256-entry handler table built from a few
// templates, and the stretch loop that runs it over decoded blocks. Each
// handler is an instruction body (an operation combined with an addressing
// form) wrapped with the opcode's fixed cycle count; it is given its
// instruction decoded (InstructionCode), so that an instruction costs one
// dispatch and no fetching.
//
// Data operands go through ReadData/WriteData (the I/O registers at
// $00F0-$00FF); opcode and operand bytes are decoded from SpcRam directly,
// and the pointer bytes of [dp+X] and [dp]+Y, the vectors of JMP [!abs+X]
// and TCALL, and the stack are read and written directly in SpcRam (a store
// to decoded code forgets it: StoreMarks).
#include <cstddef>
#include <cstring>
#include <utility>

#include "spc700/cpu.h"
#include "spc700/echo_region.h"
#include "spc700/io.h"
#include "spc700/trace.h"

// Cycles per opcode (rows: high hex digit). Conditional branches show the
// count when not taken; taking the branch adds 2. MOVW dp,YA ($DA) is 4,
// SLEEP and STOP ($EF, $FF) 3.
constexpr std::array<uint8_t, 256> InstructionCycles = {
    //  0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F
    2, 8, 4, 5, 3, 4, 3, 6, 2, 6, 5, 4, 5, 4, 6, 8,  // 0x
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 6, 5, 2, 2, 4, 6,  // 1x
    2, 8, 4, 5, 3, 4, 3, 6, 2, 6, 5, 4, 5, 4, 5, 4,  // 2x
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 6, 5, 2, 2, 3, 8,  // 3x
    2, 8, 4, 5, 3, 4, 3, 6, 2, 6, 4, 4, 5, 4, 6, 6,  // 4x
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 4, 5, 2, 2, 4, 3,  // 5x
    2, 8, 4, 5, 3, 4, 3, 6, 2, 6, 4, 4, 5, 4, 5, 5,  // 6x
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 5, 5, 2, 2, 3, 6,  // 7x
    2, 8, 4, 5, 3, 4, 3, 6, 2, 6, 5, 4, 5, 2, 4, 5,  // 8x
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 5, 5, 2, 2, 12, 5, // 9x
    3, 8, 4, 5, 3, 4, 3, 6, 2, 6, 4, 4, 5, 2, 4, 4,  // Ax
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 5, 5, 2, 2, 3, 4,  // Bx
    3, 8, 4, 5, 4, 5, 4, 7, 2, 5, 6, 4, 5, 2, 4, 9,  // Cx
    2, 8, 4, 5, 5, 6, 6, 7, 4, 5, 4, 5, 2, 2, 6, 3,  // Dx
    2, 8, 4, 5, 3, 4, 3, 6, 2, 4, 5, 3, 4, 3, 4, 3,  // Ex
    2, 8, 4, 5, 4, 5, 5, 6, 3, 4, 5, 4, 2, 2, 4, 3,  // Fx
};

namespace {

constexpr uint32_t BranchTakenCycles = 2;

// ----- Small helpers.

constexpr uint8_t Lo(unsigned value) { return static_cast<uint8_t>(value); }
constexpr uint16_t Word(unsigned value) { return static_cast<uint16_t>(value); }

// An instruction's operand bytes come decoded with it (InstructionCode):
// Fetch gives them in order, FetchWord both at once.
[[gnu::always_inline]] inline uint8_t Fetch(InstructionCode& code) {
    uint8_t value = Lo(code.operands);
    code.operands = Word(code.operands >> 8);
    code.direct = code.nextDirect;
    return value;
}

[[gnu::always_inline]] inline uint16_t FetchWord(InstructionCode& code) { return code.operands; }

// The direct-page address of the next operand byte, decoded with the P flag
// that the instruction's block was decoded under.
[[gnu::always_inline]] inline uint16_t FetchDirect(InstructionCode& code) {
    uint16_t address = code.direct;
    code.direct = code.nextDirect;
    code.operands = Word(code.operands >> 8);
    return address;
}

// Data accesses: like ReadByte and WriteByte, but a register behaviour is
// first told the running instruction's start (Stretch.relative, from the
// cycle count the loop keeps in the registers), and a counter read that
// skipped time marks the count (SkipMark), so that the loop leaves its
// instruction sequence after this instruction.
[[gnu::noinline, gnu::cold]] uint8_t ReadIo(uint16_t address, int32_t relative) {
    Stretch.relative = relative;
    if (!IsIoRegister(address)) [[unlikely]] { // a byte the echo may write (EchoMark)
        CatchUpEchoWrites(InstructionEchoTime());
        return SpcRam[address];
    }
    return IoReadHandlers[address & 0x0Fu](address);
}

[[gnu::noinline, gnu::cold]] void WriteIo(uint16_t address, uint8_t value, int32_t relative) {
    Stretch.relative = relative;
    IoWriteHandlers[address & 0x0Fu](address, value);
}

[[gnu::always_inline]] inline uint8_t ReadData(Regs& r, uint16_t address) {
    if (StoreMarks[address] & ReadMark) [[unlikely]] {
        uint8_t value = ReadIo(address, r.relative);
        if (Stretch.skipped != 0) r.relative = static_cast<int32_t>(SkipMark);
        return value;
    }
    return SpcRam[address];
}

// A store to a byte that decoded code was taken from: the blocks taken from
// it are forgotten, and the loop leaves the running block after this
// instruction (ForgetMark; the count at the instruction's start is kept in
// ForgottenAt), since the rest of it may be stale.
constexpr int32_t ForgetMark = 0x20000000;
static_assert(ForgetMark < static_cast<int32_t>(SkipMark));
int32_t ForgottenAt;

// A store into the echo region: the echo's writes before the store land
// first, with the byte as it was before (the echo may read it), and the
// stored byte stands until the echo next passes. The running block goes on
// unless the catch-up forgot code (the region grew over it).
[[gnu::noinline, gnu::cold]] int32_t AfterMarkedStore(uint16_t address, uint8_t before, int32_t relative) {
    if (StoreMarks[address] & EchoMark) {
        const uint8_t stored = SpcRam[address];
        StoreShared(SpcRam[address], before);
        Stretch.relative = relative == ForgetMark ? ForgottenAt : relative;
        const bool forgot = CatchUpEchoWrites(InstructionEchoTime());
        StoreShared(SpcRam[address], stored);
        if (forgot && relative != ForgetMark) {
            ForgottenAt = relative;
            relative = ForgetMark;
        }
        if (!(StoreMarks[address] & CodeMark)) return relative;
    }
    ForgetCode(address);
    if (relative != ForgetMark) ForgottenAt = relative;
    return ForgetMark;
}

// One test of StoreMarks tells a plain store from a register behaviour, a
// store to decoded code or one into the echo region (AfterMarkedStore).
[[gnu::always_inline]] inline void WriteData(Regs& r, uint16_t address, uint8_t value) {
    if (StoreMarks[address] != 0) [[unlikely]] {
        if (WriteReachesBehaviour(address)) {
            WriteIo(address, value, r.relative);
            return;
        }
        const uint8_t before = SpcRam[address];
        if (r.notesStores) NoteStore(SpcRam[address], value);
        StoreShared(SpcRam[address], value);
        r.relative = AfterMarkedStore(address, before, r.relative);
        return;
    }
    if (r.notesStores) NoteStore(SpcRam[address], value);
    StoreShared(SpcRam[address], value);
}

// A 16-bit pointer or vector read directly, low byte at address.
[[gnu::always_inline]] inline uint16_t ReadVector(uint16_t address) {
    return Word(SpcRam[address] | SpcRam[Word(address + 1)] << 8);
}

[[gnu::always_inline]] inline uint16_t DirectPage(const Regs& r, unsigned offset) { return Word(r.DirectPageBase() + Lo(offset)); }

[[gnu::always_inline]] inline void Push(Regs& r, uint8_t value) {
    WriteData(r, Word(0x0100u + r.sp), value);
    r.sp = Lo(r.sp - 1);
}

[[gnu::always_inline]] inline uint8_t Pop(Regs& r) {
    r.sp = Lo(r.sp + 1);
    return SpcRam[0x0100u + r.sp];
}

// N, Z and C are kept as the instructions leave them (Regs::nz, Regs::c),
// the other flags in Regs::psw. MergeFlags replaces exactly the flags of Mask
// (none of N, Z, C) with bits.
template <unsigned Mask>
[[gnu::always_inline]] inline void MergeFlags(Regs& r, unsigned bits) {
    static_assert((Mask & (PSW::N | PSW::Z | PSW::C)) == 0, "N, Z and C are kept apart");
    r.psw = Lo((r.psw & ~Mask) | (bits & Mask));
}

// nz: Z is set when its low byte is 0, N when bit 7 or bit 8 is set. An 8-bit
// result is its own nz; a 16-bit one has its high byte in the low byte, and
// bit 0 set when any bit is.
[[gnu::always_inline]] inline void SetNZ8(Regs& r, uint8_t value) { r.nz = value; }
[[gnu::always_inline]] inline void SetNZ16(Regs& r, uint16_t value) { r.nz = static_cast<uint16_t>((value >> 8) | (value != 0 ? 1u : 0u)); }
[[gnu::always_inline]] inline void SetNZ(Regs& r, bool n, bool z) { r.nz = static_cast<uint16_t>((n ? 0x100u : 0u) | (z ? 0u : 1u)); }
[[gnu::always_inline]] inline bool FlagN(const Regs& r) { return (r.nz & 0x180u) != 0; }
[[gnu::always_inline]] inline bool FlagZ(const Regs& r) { return Lo(r.nz) == 0; }
[[gnu::always_inline]] inline void SetCarry(Regs& r, bool carry) { r.c = carry ? 1 : 0; }

[[gnu::always_inline]] inline unsigned CarryIn(const Regs& r) { return r.c; }

// The whole PSW (internal order), and the registers' flags from one.
[[gnu::always_inline]] inline uint8_t PackedPsw(const Regs& r) {
    return Lo((r.psw & ~(PSW::N | PSW::Z | PSW::C)) | (FlagN(r) ? PSW::N : 0u) | (FlagZ(r) ? PSW::Z : 0u) | r.c);
}
[[gnu::always_inline]] inline void UnpackPsw(Regs& r, uint8_t psw) {
    r.psw = psw;
    SetCarry(r, (psw & PSW::C) != 0);
    SetNZ(r, (psw & PSW::N) != 0, (psw & PSW::Z) != 0);
}

[[gnu::always_inline]] inline uint16_t YA(const Regs& r) { return Word(r.y << 8 | r.a); }
[[gnu::always_inline]] inline void SetYA(Regs& r, uint16_t value) {
    r.a = Lo(value);
    r.y = Lo(value >> 8);
}

// ----- Registers.

struct RegA {
    [[gnu::always_inline]] static uint8_t& Ref(Regs& r) { return r.a; }
};
struct RegX {
    [[gnu::always_inline]] static uint8_t& Ref(Regs& r) { return r.x; }
};
struct RegY {
    [[gnu::always_inline]] static uint8_t& Ref(Regs& r) { return r.y; }
};
struct RegSP {
    [[gnu::always_inline]] static uint8_t& Ref(Regs& r) { return r.sp; }
};

// ----- Addressing modes. Each gives the effective address of its operand
// (fetching the operand bytes); Imm gives the value itself.

struct Imm {
    static constexpr bool IsImmediate = true;
    [[gnu::always_inline]] static uint8_t Value(InstructionCode& code, [[maybe_unused]] Regs& r) { return Fetch(code); }
};
struct Dp {
    [[gnu::always_inline]] static uint16_t Address(InstructionCode& code, [[maybe_unused]] Regs& r) { return FetchDirect(code); }
};
struct DpX {
    [[gnu::always_inline]] static uint16_t Address(InstructionCode& code, [[maybe_unused]] Regs& r) { return DirectPage(r, Fetch(code) + r.x); }
};
struct DpY {
    [[gnu::always_inline]] static uint16_t Address(InstructionCode& code, [[maybe_unused]] Regs& r) { return DirectPage(r, Fetch(code) + r.y); }
};
struct IndX {
    [[gnu::always_inline]] static uint16_t Address(InstructionCode&, [[maybe_unused]] Regs& r) { return DirectPage(r, r.x); }
};
struct IndY {
    [[gnu::always_inline]] static uint16_t Address(InstructionCode&, [[maybe_unused]] Regs& r) { return DirectPage(r, r.y); }
};
// (X)+: the address uses X as it was; X then steps on.
struct IndXInc {
    [[gnu::always_inline]] static uint16_t Address(InstructionCode&, [[maybe_unused]] Regs& r) {
        uint16_t address = DirectPage(r, r.x);
        r.x = Lo(r.x + 1);
        return address;
    }
};
struct Abs {
    [[gnu::always_inline]] static uint16_t Address(InstructionCode& code, [[maybe_unused]] Regs& r) { return FetchWord(code); }
};
struct AbsX {
    [[gnu::always_inline]] static uint16_t Address(InstructionCode& code, [[maybe_unused]] Regs& r) { return Word(FetchWord(code) + r.x); }
};
struct AbsY {
    [[gnu::always_inline]] static uint16_t Address(InstructionCode& code, [[maybe_unused]] Regs& r) { return Word(FetchWord(code) + r.y); }
};
// [dp+X]: the pointer's high byte is the next byte in memory, so for
// d + X = $FF it comes from the first byte of the next page.
struct IndDpX {
    [[gnu::always_inline]] static uint16_t Address(InstructionCode& code, [[maybe_unused]] Regs& r) { return ReadVector(DirectPage(r, Fetch(code) + r.x)); }
};
struct IndDpY {
    [[gnu::always_inline]] static uint16_t Address(InstructionCode& code, [[maybe_unused]] Regs& r) { return Word(ReadVector(FetchDirect(code)) + r.y); }
};

template <class Mode>
[[gnu::always_inline]] inline uint8_t ReadOperand(InstructionCode& code, Regs& r) {
    if constexpr (requires { Mode::IsImmediate; }) {
        return Mode::Value(code, r);
    } else {
        return ReadData(r, Mode::Address(code, r));
    }
}

// ----- Two-operand operations: first op second, flags merged; Stores is false
// for the compares, which never write.

struct OrOp {
    static constexpr bool Stores = true;
    [[gnu::always_inline]] static uint8_t Apply(Regs& r, uint8_t first, uint8_t second) {
        uint8_t result = Lo(first | second);
        SetNZ8(r, result);
        return result;
    }
};
struct AndOp {
    static constexpr bool Stores = true;
    [[gnu::always_inline]] static uint8_t Apply(Regs& r, uint8_t first, uint8_t second) {
        uint8_t result = Lo(first & second);
        SetNZ8(r, result);
        return result;
    }
};
struct EorOp {
    static constexpr bool Stores = true;
    [[gnu::always_inline]] static uint8_t Apply(Regs& r, uint8_t first, uint8_t second) {
        uint8_t result = Lo(first ^ second);
        SetNZ8(r, result);
        return result;
    }
};
struct CmpOp {
    static constexpr bool Stores = false;
    [[gnu::always_inline]] static uint8_t Apply(Regs& r, uint8_t first, uint8_t second) {
        uint8_t difference = Lo(first - second);
        SetNZ8(r, difference);
        SetCarry(r, first >= second);
        return difference;
    }
};

// Add with carry, the flags taken from the bits of the sum: bit 8 is the carry
// out of bit 7 and bit 4 of first ^ second ^ sum the carry out of bit 3
// (already at H's place). FlipH inverts H for the subtraction.
template <unsigned FlipH>
[[gnu::always_inline]] inline uint8_t AddWithCarry(Regs& r, unsigned first, unsigned second) {
    unsigned sum = first + second + CarryIn(r);
    uint8_t result = Lo(sum);
    unsigned flags = ((first ^ second ^ sum) & PSW::H) | ((~(first ^ second) & (first ^ sum) & 0x80u) >> 6);
    MergeFlags<PSW::H | PSW::V>(r, flags ^ FlipH);
    SetNZ8(r, result);
    r.c = Lo(sum >> 8);
    return result;
}

struct AdcOp {
    static constexpr bool Stores = true;
    [[gnu::always_inline]] static uint8_t Apply(Regs& r, uint8_t first, uint8_t second) { return AddWithCarry<0>(r, first, second); }
};
// Subtract with carry is first + NOT second + C: C = 1 when no borrow. In the
// processor's own rules H = 1 when the low nibble needed a borrow, that is
// when the sum carried no bit out of bit 3 (the emulator's convention; DAS
// reads H the same way); in the chip's, H = 1 when it did not borrow.
template <unsigned FlipH>
struct SbcWith {
    static constexpr bool Stores = true;
    [[gnu::always_inline]] static uint8_t Apply(Regs& r, uint8_t first, uint8_t second) {
        return AddWithCarry<FlipH>(r, first, second ^ 0xFFu);
    }
};
using SbcOp = SbcWith<PSW::H>;

// ----- One-operand operations (INC, DEC, shifts, rotates).

struct IncOp {
    [[gnu::always_inline]] static uint8_t Apply(Regs& r, uint8_t value) {
        uint8_t result = Lo(value + 1);
        SetNZ8(r, result);
        return result;
    }
};
struct DecOp {
    [[gnu::always_inline]] static uint8_t Apply(Regs& r, uint8_t value) {
        uint8_t result = Lo(value - 1);
        SetNZ8(r, result);
        return result;
    }
};
struct AslOp {
    [[gnu::always_inline]] static uint8_t Apply(Regs& r, uint8_t value) {
        uint8_t result = Lo(value << 1);
        SetNZ8(r, result);
        r.c = Lo(value >> 7);
        return result;
    }
};
struct LsrOp {
    [[gnu::always_inline]] static uint8_t Apply(Regs& r, uint8_t value) {
        uint8_t result = Lo(value >> 1);
        SetNZ8(r, result);
        r.c = Lo(value & 1u);
        return result;
    }
};
struct RolOp {
    [[gnu::always_inline]] static uint8_t Apply(Regs& r, uint8_t value) {
        uint8_t result = Lo(value << 1 | CarryIn(r));
        SetNZ8(r, result);
        r.c = Lo(value >> 7);
        return result;
    }
};
struct RorOp {
    [[gnu::always_inline]] static uint8_t Apply(Regs& r, uint8_t value) {
        uint8_t result = Lo(value >> 1 | CarryIn(r) << 7);
        SetNZ8(r, result);
        r.c = Lo(value & 1u);
        return result;
    }
};

// ----- Instruction bodies. Exec() performs the instruction and returns the
// cycles beyond the opcode's fixed count (2 for a taken branch, else 0).

// Register op operand: A, X or Y with any source form.
template <class Op, class Reg, class Mode>
struct AluReg {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint8_t second = ReadOperand<Mode>(code, r);
        uint8_t result = Op::Apply(r, Reg::Ref(r), second);
        if constexpr (Op::Stores) Reg::Ref(r) = result;
        return 0;
    }
};

// The three memory-destination forms: the operands are fetched and the
// second operand read in the form's order, then the destination is read,
// combined and (unless the operation only compares) written.
template <class Op, class Form>
struct AluMemory {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        const auto [second, destination] = Form::Operands(code, r);
        uint8_t result = Op::Apply(r, ReadData(r, destination), second);
        if constexpr (Op::Stores) WriteData(r, destination, result);
        return 0;
    }
};

struct MemoryOperands {
    uint8_t second;
    uint16_t destination;
};

// dp(d), dp(s): byte 1 is the source, byte 2 the destination; the source is
// read first.
struct DpFromDp {
    [[gnu::always_inline]] static MemoryOperands Operands(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint16_t source = FetchDirect(code);
        uint16_t destination = FetchDirect(code);
        return {ReadData(r, source), destination};
    }
};

// dp, #imm: byte 1 is the immediate, byte 2 the destination.
struct DpFromImmediate {
    [[gnu::always_inline]] static MemoryOperands Operands(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint8_t second = Fetch(code);
        return {second, FetchDirect(code)};
    }
};

// (X), (Y): (Y) is read first, then (X).
struct IndirectXFromIndirectY {
    [[gnu::always_inline]] static MemoryOperands Operands(InstructionCode&, [[maybe_unused]] Regs& r) { return {ReadData(r, DirectPage(r, r.y)), DirectPage(r, r.x)}; }
};

template <class Reg, class Mode>
struct Load {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint8_t value = ReadOperand<Mode>(code, r);
        Reg::Ref(r) = value;
        SetNZ8(r, value);
        return 0;
    }
};

// A store writes without reading first.
template <class Reg, class Mode>
struct Store {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        WriteData(r, Mode::Address(code, r), Reg::Ref(r));
        return 0;
    }
};

template <class To, class From, bool SetsFlags>
struct Transfer {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode&, [[maybe_unused]] Regs& r) {
        To::Ref(r) = From::Ref(r);
        if constexpr (SetsFlags) SetNZ8(r, To::Ref(r));
        return 0;
    }
};

// MOV dp, dp: byte 1 the source, byte 2 the destination.
struct MovDpDp {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint16_t source = FetchDirect(code);
        uint16_t destination = FetchDirect(code);
        WriteData(r, destination, ReadData(r, source));
        return 0;
    }
};

// MOV dp, #imm: byte 1 the value, byte 2 the destination.
struct MovDpImm {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint8_t value = Fetch(code);
        WriteData(r, FetchDirect(code), value);
        return 0;
    }
};

template <class Op, class Reg>
struct ModifyReg {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode&, [[maybe_unused]] Regs& r) {
        Reg::Ref(r) = Op::Apply(r, Reg::Ref(r));
        return 0;
    }
};

// Read, then write (a counter register's write half is ignored).
template <class Op, class Mode>
struct ModifyMem {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint16_t address = Mode::Address(code, r);
        WriteData(r, address, Op::Apply(r, ReadData(r, address)));
        return 0;
    }
};

// ----- Word operations on the word at dp: the high byte at dp + ((d + 1) mod
// 256), wrapping within the page.

struct WordAt {
    uint16_t low, high;
    [[gnu::always_inline]] static WordAt Fetched(InstructionCode& code, const Regs& r) {
        uint8_t offset = Fetch(code);
        return {DirectPage(r, offset), DirectPage(r, offset + 1u)};
    }
    [[gnu::always_inline]] uint16_t Read(Regs& r) const {
        uint8_t lowByte = ReadData(r, low);
        return Word(lowByte | ReadData(r, high) << 8);
    }
};

struct MovwYADp {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint16_t value = WordAt::Fetched(code, r).Read(r);
        SetYA(r, value);
        SetNZ16(r, value);
        return 0;
    }
};

struct MovwDpYA {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        WordAt word = WordAt::Fetched(code, r);
        WriteData(r, word.low, r.a);
        WriteData(r, word.high, r.y);
        return 0;
    }
};

// INCW and DECW: read low, read high, write high, write low.
template <int Delta>
struct StepWord {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        WordAt word = WordAt::Fetched(code, r);
        uint16_t value = Word(word.Read(r) + Delta);
        // The flags first: N and Z do not live across the stores, whose
        // cold paths left them spilled in halves that the host's load of
        // the whole could not take from its store buffer.
        SetNZ16(r, value);
        WriteData(r, word.high, Lo(value >> 8));
        WriteData(r, word.low, Lo(value));
        return 0;
    }
};

// ADDW and SUBW, with H taken at the bit below HalfMask's top: bit 3 in the
// processor's own rules, bit 11 in the chip's. SUBW's H means "borrowed" in
// the processor's own rules and "did not borrow" in the chip's.
template <unsigned HalfMask>
struct AddwWith {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint16_t first = YA(r);
        uint16_t second = WordAt::Fetched(code, r).Read(r);
        unsigned sum = first + second;
        uint16_t result = Word(sum);
        unsigned flags = ((first & HalfMask) + (second & HalfMask) > HalfMask ? PSW::H : 0u) |
                         ((~(first ^ second) & (first ^ result) & 0x8000u) ? PSW::V : 0u);
        MergeFlags<PSW::H | PSW::V>(r, flags);
        SetNZ16(r, result);
        SetCarry(r, sum > 0xFFFF);
        SetYA(r, result);
        return 0;
    }
};

template <unsigned HalfMask, bool HalfMeansNoBorrow>
struct SubwWith {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint16_t first = YA(r);
        uint16_t second = WordAt::Fetched(code, r).Read(r);
        uint16_t result = Word(first - second);
        const bool borrowed = (first & HalfMask) < (second & HalfMask);
        unsigned flags = (borrowed != HalfMeansNoBorrow ? PSW::H : 0u) |
                         (((first ^ second) & (first ^ result) & 0x8000u) ? PSW::V : 0u);
        MergeFlags<PSW::H | PSW::V>(r, flags);
        SetNZ16(r, result);
        SetCarry(r, first >= second);
        SetYA(r, result);
        return 0;
    }
};

using AddwYADp = AddwWith<0x0Fu>;
using SubwYADp = SubwWith<0x0Fu, false>;

struct CmpwYADp {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint16_t first = YA(r);
        uint16_t second = WordAt::Fetched(code, r).Read(r);
        SetNZ16(r, Word(first - second));
        SetCarry(r, first >= second);
        return 0;
    }
};

// ----- Multiply, divide, decimal adjust, nibble exchange.

// N and Z come from the whole 16-bit product.
struct Mul {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode&, [[maybe_unused]] Regs& r) {
        uint16_t product = Word(r.y * r.a);
        SetYA(r, product);
        SetNZ16(r, product);
        return 0;
    }
};

// With X = 0 both results are $FF with N, V and H set and Z clear. Otherwise
// A is the quotient modulo 256 and Y the remainder, N and Z follow A, V tells
// a quotient beyond 255, and H is left as it was. C, I, B and P never change.
struct Div {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode&, [[maybe_unused]] Regs& r) {
        if (r.x == 0) {
            r.a = r.y = 0xFF;
            MergeFlags<PSW::V | PSW::H>(r, PSW::V | PSW::H);
            SetNZ(r, true, false);
            return 0;
        }
        uint16_t dividend = YA(r);
        unsigned quotient = dividend / r.x;
        r.a = Lo(quotient);
        r.y = Lo(dividend % r.x);
        MergeFlags<PSW::V>(r, quotient > 0xFF ? PSW::V : 0u);
        SetNZ8(r, r.a);
        return 0;
    }
};

// Both tests look at A as it was before the instruction.
struct Daa {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode&, [[maybe_unused]] Regs& r) {
        uint8_t original = r.a;
        unsigned psw = r.psw;
        unsigned carry = 0;
        if (r.c || original > 0x99) {
            r.a = Lo(r.a + 0x60);
            carry = PSW::C;
        }
        if ((psw & PSW::H) || (original & 0x0Fu) > 9) r.a = Lo(r.a + 6);
        SetNZ8(r, r.a);
        r.c = Lo(carry);
        return 0;
    }
};

// Decimal adjust after SBC, in SBC's conventions: C = 0 means the byte
// borrowed; H = 1 means the low nibble borrowed in the processor's own rules,
// H = 0 in the chip's (HalfMeansNoBorrow). A borrow (or a high digit out of
// range) takes $60 off and leaves C clear; a low-nibble borrow (or a low
// digit out of range) takes 6 off. Both tests look at the original A; N, Z
// and C are replaced, H and V kept.
template <bool HalfMeansNoBorrow>
struct DasWith {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode&, [[maybe_unused]] Regs& r) {
        uint8_t original = r.a;
        unsigned psw = r.psw;
        unsigned carry = PSW::C;
        if (!r.c || original > 0x99) {
            r.a = Lo(r.a - 0x60);
            carry = 0;
        }
        const bool halfBorrowed = ((psw & PSW::H) != 0) != HalfMeansNoBorrow;
        if (halfBorrowed || (original & 0x0Fu) > 9) r.a = Lo(r.a - 6);
        SetNZ8(r, r.a);
        r.c = Lo(carry);
        return 0;
    }
};
using Das = DasWith<false>;

struct Xcn {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode&, [[maybe_unused]] Regs& r) {
        r.a = Lo(r.a >> 4 | r.a << 4);
        SetNZ8(r, r.a);
        return 0;
    }
};

// ----- Bit instructions.

// SET1 / CLR1 dp.bit.
template <unsigned Bit, bool Set>
struct ChangeDpBit {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint16_t address = FetchDirect(code);
        uint8_t value = ReadData(r, address);
        WriteData(r, address, Set ? Lo(value | 1u << Bit) : Lo(value & ~(1u << Bit)));
        return 0;
    }
};

// TSET1 / TCLR1 !abs: N and Z from (m AND A), or under the chip's rules
// (Compares) from A - m; then write m OR A or m AND NOT A.
template <bool Set, bool Compares = false>
struct TestAndChange {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint16_t address = FetchWord(code);
        uint8_t value = ReadData(r, address);
        SetNZ8(r, Compares ? Lo(r.a - value) : Lo(value & r.a));
        WriteData(r, address, Set ? Lo(value | r.a) : Lo(value & ~r.a));
        return 0;
    }
};

// mem.bit: a 13-bit absolute address and the bit number in the top three bits.
struct MemBit {
    uint16_t address;
    unsigned bit;
    [[gnu::always_inline]] static MemBit Fetched(InstructionCode& code) {
        uint16_t word = FetchWord(code);
        return {Word(word & 0x1FFFu), static_cast<unsigned>(word >> 13)};
    }
    [[gnu::always_inline]] unsigned Read(Regs& r) const { return ReadData(r, address) >> bit & 1u; }
};

enum class CarryOp { And, AndNot, Or, OrNot, Eor, Move };

// AND1, OR1, EOR1, MOV1 C, mem.bit: these only read.
template <CarryOp Kind>
struct CarryWithBit {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        unsigned bit = MemBit::Fetched(code).Read(r);
        unsigned carry = CarryIn(r);
        switch (Kind) {
        case CarryOp::And: carry &= bit; break;
        case CarryOp::AndNot: carry &= bit ^ 1u; break;
        case CarryOp::Or: carry |= bit; break;
        case CarryOp::OrNot: carry |= bit ^ 1u; break;
        case CarryOp::Eor: carry ^= bit; break;
        case CarryOp::Move: carry = bit; break;
        }
        r.c = Lo(carry);
        return 0;
    }
};

// MOV1 mem.bit, C and NOT1 mem.bit: read, change the bit, write.
template <bool FromCarry>
struct ChangeMemBit {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        MemBit operand = MemBit::Fetched(code);
        uint8_t value = ReadData(r, operand.address);
        uint8_t mask = Lo(1u << operand.bit);
        if constexpr (FromCarry) {
            value = CarryIn(r) ? Lo(value | mask) : Lo(value & ~mask);
        } else {
            value = Lo(value ^ mask);
        }
        WriteData(r, operand.address, value);
        return 0;
    }
};

// ----- Flag instructions: clear, then set, then invert fixed masks (the
// direct page follows P: Regs::DirectPageBase).

template <uint8_t Clear, uint8_t Set, uint8_t Invert = 0>
struct ChangeFlags {
    static constexpr bool ChangesPage = ((Clear | Set | Invert) & PSW::P) != 0;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode&, [[maybe_unused]] Regs& r) {
        static_assert(((Clear | Set | Invert) & (PSW::N | PSW::Z)) == 0);
        r.psw = Lo(((r.psw & ~Clear) | Set) ^ Invert);
        if constexpr (((Clear | Set | Invert) & PSW::C) != 0) r.c = Lo((((r.c & ~Clear) | Set) ^ Invert) & PSW::C);
        return 0;
    }
};

// Where a jump goes when its target is in its decoded bytes: the
// displacement of a branch.
enum class StaticTarget : uint8_t { None, Relative };

// ----- Branches: the displacement is the last byte, relative to the
// following instruction.

[[gnu::always_inline]] inline uint32_t BranchIf(InstructionCode& code, bool taken) {
    int8_t displacement = static_cast<int8_t>(Fetch(code));
    if (!taken) return 0;
    code.pc = Word(code.pc + displacement);
    return BranchTakenCycles;
}

template <uint8_t Flag, bool WhenSet>
struct BranchOnFlag {
    static constexpr bool Branches = true;
    static constexpr StaticTarget Target = StaticTarget::Relative;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        bool set;
        if constexpr (Flag == PSW::N) {
            set = FlagN(r);
        } else if constexpr (Flag == PSW::Z) {
            set = FlagZ(r);
        } else if constexpr (Flag == PSW::C) {
            set = r.c != 0;
        } else {
            set = (r.psw & Flag) != 0;
        }
        return BranchIf(code, set == WhenSet);
    }
};

// BRA: the table's count already includes the jump.
struct BranchAlways {
    static constexpr bool Jumps = true;
    static constexpr StaticTarget Target = StaticTarget::Relative;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        BranchIf(code, true);
        return 0;
    }
};

// BBS / BBC dp.bit, rel.
template <unsigned Bit, bool WhenSet>
struct BranchOnBit {
    static constexpr bool Branches = true;
    static constexpr StaticTarget Target = StaticTarget::Relative;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint16_t address = FetchDirect(code);
        bool set = (ReadData(r, address) >> Bit & 1u) != 0;
        return BranchIf(code, set == WhenSet);
    }
};

// CBNE dp / dp+X, rel: no flags change.
template <class Mode>
struct CompareBranch {
    static constexpr bool Branches = true;
    static constexpr StaticTarget Target = StaticTarget::Relative;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint8_t value = ReadData(r, Mode::Address(code, r));
        return BranchIf(code, value != r.a);
    }
};

struct DbnzDp {
    static constexpr bool Branches = true;
    static constexpr StaticTarget Target = StaticTarget::Relative;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint16_t address = FetchDirect(code);
        uint8_t value = Lo(ReadData(r, address) - 1);
        WriteData(r, address, value);
        return BranchIf(code, value != 0);
    }
};

struct DbnzY {
    static constexpr bool Branches = true;
    static constexpr StaticTarget Target = StaticTarget::Relative;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        r.y = Lo(r.y - 1);
        return BranchIf(code, r.y != 0);
    }
};

// ----- Jumps, calls and the stack.

[[gnu::always_inline]] inline void PushWord(Regs& r, uint16_t value) {
    Push(r, Lo(value >> 8));
    Push(r, Lo(value));
}

// Drivers patch the target of JMP !abs to dispatch: it is read from memory
// when the jump runs, not decoded, and its bytes are not marked as decoded
// code (ReadsOwnOperand), so that a patch is a plain store.
struct JmpAbs {
    static constexpr bool Jumps = true;
    static constexpr bool ReadsOwnOperand = true;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        code.pc = ReadVector(Word(code.pc - 2u));
        return 0;
    }
};

struct JmpIndAbsX {
    static constexpr bool Jumps = true;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        code.pc = ReadVector(Word(FetchWord(code) + r.x));
        return 0;
    }
};

struct Call {
    static constexpr bool Jumps = true;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint16_t target = FetchWord(code);
        PushWord(r, code.pc);
        code.pc = target;
        return 0;
    }
};

struct Pcall {
    static constexpr bool Jumps = true;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint8_t offset = Fetch(code);
        PushWord(r, code.pc);
        code.pc = Word(0xFF00u + offset);
        return 0;
    }
};

template <unsigned N>
struct Tcall {
    static constexpr bool Jumps = true;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        PushWord(r, code.pc);
        code.pc = ReadVector(Word(0xFFDEu - 2u * N));
        return 0;
    }
};

struct Ret {
    static constexpr bool Jumps = true;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        uint8_t low = Pop(r);
        code.pc = Word(low | Pop(r) << 8);
        return 0;
    }
};

template <class Reg>
struct PushReg {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode&, [[maybe_unused]] Regs& r) {
        Push(r, Reg::Ref(r));
        return 0;
    }
};

template <class Reg>
struct PopReg {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode&, [[maybe_unused]] Regs& r) {
        Reg::Ref(r) = Pop(r);
        return 0;
    }
};

// The stack holds PSW in the SPC700's own flag order.
struct PushPsw {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode&, [[maybe_unused]] Regs& r) {
        Push(r, SwapFlagOrder[PackedPsw(r)]);
        return 0;
    }
};

struct PopPsw {
    static constexpr bool ChangesPage = true;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode&, [[maybe_unused]] Regs& r) {
        UnpackPsw(r, SwapFlagOrder[Pop(r)]);
        return 0;
    }
};

// NOP, and also BRK and RETI: there is no interrupt, so these only step past
// their opcode; nothing is pushed or popped and no flag changes.
struct NoOperation {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode&, [[maybe_unused]] Regs& r) { return 0; }
};

// SLEEP and STOP stay on themselves, so they run again and again while time
// goes on.
struct Halt {
    static constexpr bool Jumps = true;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        code.pc = Word(code.pc - 1);
        return 0;
    }
};

// ----- The chip's rules, for the table of the option exact.

// The pointer's high byte wraps within the direct page.
[[gnu::always_inline]] inline uint16_t ReadDirectPagePointer(const Regs& r, unsigned offset) {
    return Word(SpcRam[DirectPage(r, offset)] | SpcRam[DirectPage(r, offset + 1u)] << 8);
}
struct ChipIndDpX {
    [[gnu::always_inline]] static uint16_t Address(InstructionCode& code, [[maybe_unused]] Regs& r) { return ReadDirectPagePointer(r, Lo(Fetch(code) + r.x)); }
};
struct ChipIndDpY {
    [[gnu::always_inline]] static uint16_t Address(InstructionCode& code, [[maybe_unused]] Regs& r) { return Word(ReadDirectPagePointer(r, Fetch(code)) + r.y); }
};

// H = 1 when the low nibble did not borrow (the carry out of bit 3 of
// first + NOT second + C).
using ChipSbcOp = SbcWith<0>;

struct ChipHalt {
    static constexpr bool Jumps = true;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode&, [[maybe_unused]] Regs& r) {
        Stretch.relative = r.relative;
        HaltProcessor();
        r.relative = static_cast<int32_t>(SkipMark);
        return 0;
    }
};

// BRK: push the return address and PSW, set B, clear I, jump through $FFDE.
struct ChipBrk {
    static constexpr bool Jumps = true;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        PushWord(r, code.pc);
        Push(r, SwapFlagOrder[PackedPsw(r)]);
        r.psw = Lo((r.psw | PSW::B) & ~PSW::I);
        code.pc = ReadVector(0xFFDE);
        return 0;
    }
};

// RETI: pop PSW, then the return address.
struct ChipReti {
    static constexpr bool Jumps = true;
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode& code, [[maybe_unused]] Regs& r) {
        PopPsw::Exec(code, r);
        return Ret::Exec(code, r);
    }
};

// TSET1 / TCLR1: N and Z from A - m.
template <bool Set>
using ChipTestAndChange = TestAndChange<Set, true>;

// MUL: N and Z from Y, the high byte of the product.
struct ChipMul {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode&, [[maybe_unused]] Regs& r) {
        SetYA(r, Word(r.y * r.a));
        SetNZ8(r, r.y);
        return 0;
    }
};

// DIV: the chip's divider gives the quotient and remainder while the quotient
// fits in 9 bits (Y < 2X); beyond, and for X = 0, its results follow from
// dividing what is left over after 2X x 256 by 256 - X. H tells whether the
// low nibble of Y is at least X's, V whether Y >= X.
struct ChipDiv {
    [[gnu::always_inline]] static uint32_t Exec(InstructionCode&, [[maybe_unused]] Regs& r) {
        unsigned dividend = YA(r), divisor = r.x, high = r.y;
        unsigned flags = ((high & 0x0Fu) >= (divisor & 0x0Fu) ? PSW::H : 0u) | (high >= divisor ? PSW::V : 0u);
        if (high < divisor << 1) {
            r.a = Lo(dividend / divisor);
            r.y = Lo(dividend % divisor);
        } else {
            unsigned rest = dividend - (divisor << 9);
            r.a = Lo(255u - rest / (256u - divisor));
            r.y = Lo(divisor + rest % (256u - divisor));
        }
        MergeFlags<PSW::V | PSW::H>(r, flags);
        SetNZ8(r, r.a);
        return 0;
    }
};

using ChipAddw = AddwWith<0x0FFFu>;
using ChipSubw = SubwWith<0x0FFFu, true>;

// DAS in the chip's convention: H = 0 means the low nibble borrowed.
using ChipDas = DasWith<true>;

// ----- The table.

// The handlers, and which opcodes have been given one (kept apart from the
// pointers so that the checks below are plain constant expressions).
// leaves: the instruction may go on elsewhere than at the next one; jumps:
// it does so unless it is a conditional branch; endsBlock: a decoded block
// ends after it (it jumps, or it may change P, under which the block's
// direct-page addresses were decoded).
struct Table {
    std::array<InstructionHandler, 256> handlers{};
    std::array<bool, 256> leaves{};
    std::array<bool, 256> jumps{};
    std::array<bool, 256> endsBlock{};
    std::array<StaticTarget, 256> targets{};
    std::array<bool, 256> readsOwnOperand{}; // the operand bytes are read when it runs
    std::array<bool, 256> given{};
};

template <uint8_t Cycles, class Body>
[[gnu::always_inline]] inline HandlerResult Run(InstructionCode code, Regs& r) {
    uint32_t cycles = Cycles + Body::Exec(code, r);
    return {code.pc, cycles};
}

// Gives Opcode its handler; Replace (for the chip's table, built from the
// specified one) gives it another.
enum class Giving { Once, Replace };

template <unsigned Opcode, class Body, Giving How = Giving::Once, uint8_t Cycles = InstructionCycles[Opcode]>
constexpr void Put(Table& table) {
    static_assert(Opcode < 256);
    // Evaluated at compile time: an opcode given twice does not compile.
    if constexpr (How == Giving::Once) {
        if (table.given[Opcode]) throw "opcode given two handlers";
    } else {
        if (!table.given[Opcode]) throw "replacing an opcode without a handler";
    }
    table.given[Opcode] = true;
    table.handlers[Opcode] = &Run<Cycles, Body>;
    table.jumps[Opcode] = requires { Body::Jumps; };
    table.leaves[Opcode] = table.jumps[Opcode] || requires { Body::Branches; };
    if constexpr (requires { Body::Target; }) table.targets[Opcode] = Body::Target;
    table.readsOwnOperand[Opcode] = requires { Body::ReadsOwnOperand; };
    if constexpr (requires { Body::ChangesPage; }) table.endsBlock[Opcode] = table.jumps[Opcode] || Body::ChangesPage;
    else table.endsBlock[Opcode] = table.jumps[Opcode];
}

// OR, AND, EOR, CMP, ADC, SBC in their twelve forms at base + offset.
template <unsigned Base, class Op, class IndirectX = IndDpX, class IndirectY = IndDpY, Giving How = Giving::Once>
constexpr void PutAluGroup(Table& t) {
    Put<Base + 0x04, AluReg<Op, RegA, Dp>, How>(t);
    Put<Base + 0x05, AluReg<Op, RegA, Abs>, How>(t);
    Put<Base + 0x06, AluReg<Op, RegA, IndX>, How>(t);
    Put<Base + 0x07, AluReg<Op, RegA, IndirectX>, How>(t);
    Put<Base + 0x08, AluReg<Op, RegA, Imm>, How>(t);
    Put<Base + 0x09, AluMemory<Op, DpFromDp>, How>(t);
    Put<Base + 0x14, AluReg<Op, RegA, DpX>, How>(t);
    Put<Base + 0x15, AluReg<Op, RegA, AbsX>, How>(t);
    Put<Base + 0x16, AluReg<Op, RegA, AbsY>, How>(t);
    Put<Base + 0x17, AluReg<Op, RegA, IndirectY>, How>(t);
    Put<Base + 0x18, AluMemory<Op, DpFromImmediate>, How>(t);
    Put<Base + 0x19, AluMemory<Op, IndirectXFromIndirectY>, How>(t);
}

// INC, DEC, ASL, LSR, ROL, ROR: dp at +$0B, !abs at +$0C, dp+X at +$1B and A
// at +$1C.
template <unsigned Base, class Op>
constexpr void PutModifyGroup(Table& t) {
    Put<Base + 0x0B, ModifyMem<Op, Dp>>(t);
    Put<Base + 0x0C, ModifyMem<Op, Abs>>(t);
    Put<Base + 0x1B, ModifyMem<Op, DpX>>(t);
    Put<Base + 0x1C, ModifyReg<Op, RegA>>(t);
}

// Per bit number n: SET1, BBS at n*$20 + 2, 3; CLR1, BBC at n*$20 + $12, $13.
template <unsigned Bit>
constexpr void PutBitGroup(Table& t) {
    Put<Bit * 0x20 + 0x02, ChangeDpBit<Bit, true>>(t);
    Put<Bit * 0x20 + 0x03, BranchOnBit<Bit, true>>(t);
    Put<Bit * 0x20 + 0x12, ChangeDpBit<Bit, false>>(t);
    Put<Bit * 0x20 + 0x13, BranchOnBit<Bit, false>>(t);
}

template <size_t... Bits, size_t... Vectors>
constexpr void PutNumberedGroups(Table& t, std::index_sequence<Bits...>, std::index_sequence<Vectors...>) {
    (PutBitGroup<Bits>(t), ...);
    (Put<Vectors * 0x10 + 0x01, Tcall<Vectors>>(t), ...);
}

constexpr Table MakeInstructionHandlers() {
    Table t{};
    PutAluGroup<0x00, OrOp>(t);
    PutAluGroup<0x20, AndOp>(t);
    PutAluGroup<0x40, EorOp>(t);
    PutAluGroup<0x60, CmpOp>(t);
    PutAluGroup<0x80, AdcOp>(t);
    PutAluGroup<0xA0, SbcOp>(t);
    PutModifyGroup<0x00, AslOp>(t);
    PutModifyGroup<0x20, RolOp>(t);
    PutModifyGroup<0x40, LsrOp>(t);
    PutModifyGroup<0x60, RorOp>(t);
    PutModifyGroup<0x80, DecOp>(t);
    PutModifyGroup<0xA0, IncOp>(t);
    PutNumberedGroups(t, std::make_index_sequence<8>{}, std::make_index_sequence<16>{});

    // Moves into A, X, Y.
    Put<0xE4, Load<RegA, Dp>>(t);
    Put<0xE5, Load<RegA, Abs>>(t);
    Put<0xE6, Load<RegA, IndX>>(t);
    Put<0xE7, Load<RegA, IndDpX>>(t);
    Put<0xE8, Load<RegA, Imm>>(t);
    Put<0xF4, Load<RegA, DpX>>(t);
    Put<0xF5, Load<RegA, AbsX>>(t);
    Put<0xF6, Load<RegA, AbsY>>(t);
    Put<0xF7, Load<RegA, IndDpY>>(t);
    Put<0xBF, Load<RegA, IndXInc>>(t);
    Put<0xCD, Load<RegX, Imm>>(t);
    Put<0xF8, Load<RegX, Dp>>(t);
    Put<0xF9, Load<RegX, DpY>>(t);
    Put<0xE9, Load<RegX, Abs>>(t);
    Put<0x8D, Load<RegY, Imm>>(t);
    Put<0xEB, Load<RegY, Dp>>(t);
    Put<0xFB, Load<RegY, DpX>>(t);
    Put<0xEC, Load<RegY, Abs>>(t);
    // Stores of A, X, Y.
    Put<0xC4, Store<RegA, Dp>>(t);
    Put<0xC5, Store<RegA, Abs>>(t);
    Put<0xC6, Store<RegA, IndX>>(t);
    Put<0xC7, Store<RegA, IndDpX>>(t);
    Put<0xD4, Store<RegA, DpX>>(t);
    Put<0xD5, Store<RegA, AbsX>>(t);
    Put<0xD6, Store<RegA, AbsY>>(t);
    Put<0xD7, Store<RegA, IndDpY>>(t);
    Put<0xAF, Store<RegA, IndXInc>>(t);
    Put<0xD8, Store<RegX, Dp>>(t);
    Put<0xD9, Store<RegX, DpY>>(t);
    Put<0xC9, Store<RegX, Abs>>(t);
    Put<0xCB, Store<RegY, Dp>>(t);
    Put<0xDB, Store<RegY, DpX>>(t);
    Put<0xCC, Store<RegY, Abs>>(t);
    // Register to register.
    Put<0x7D, Transfer<RegA, RegX, true>>(t);
    Put<0xDD, Transfer<RegA, RegY, true>>(t);
    Put<0x5D, Transfer<RegX, RegA, true>>(t);
    Put<0xFD, Transfer<RegY, RegA, true>>(t);
    Put<0x9D, Transfer<RegX, RegSP, true>>(t);
    Put<0xBD, Transfer<RegSP, RegX, false>>(t);
    Put<0xFA, MovDpDp>(t);
    Put<0x8F, MovDpImm>(t);

    // Compares with X and Y.
    Put<0xC8, AluReg<CmpOp, RegX, Imm>>(t);
    Put<0x3E, AluReg<CmpOp, RegX, Dp>>(t);
    Put<0x1E, AluReg<CmpOp, RegX, Abs>>(t);
    Put<0xAD, AluReg<CmpOp, RegY, Imm>>(t);
    Put<0x7E, AluReg<CmpOp, RegY, Dp>>(t);
    Put<0x5E, AluReg<CmpOp, RegY, Abs>>(t);

    // Increment and decrement of X and Y.
    Put<0x3D, ModifyReg<IncOp, RegX>>(t);
    Put<0xFC, ModifyReg<IncOp, RegY>>(t);
    Put<0x1D, ModifyReg<DecOp, RegX>>(t);
    Put<0xDC, ModifyReg<DecOp, RegY>>(t);

    // Words, multiply, divide, decimal adjust, nibble exchange.
    Put<0xBA, MovwYADp>(t);
    Put<0xDA, MovwDpYA>(t);
    Put<0x3A, StepWord<1>>(t);
    Put<0x1A, StepWord<-1>>(t);
    Put<0x7A, AddwYADp>(t);
    Put<0x9A, SubwYADp>(t);
    Put<0x5A, CmpwYADp>(t);
    Put<0xCF, Mul>(t);
    Put<0x9E, Div>(t);
    Put<0xDF, Daa>(t);
    Put<0xBE, Das>(t);
    Put<0x9F, Xcn>(t);

    // Bits of absolute operands.
    Put<0x0E, TestAndChange<true>>(t);
    Put<0x4E, TestAndChange<false>>(t);
    Put<0x4A, CarryWithBit<CarryOp::And>>(t);
    Put<0x6A, CarryWithBit<CarryOp::AndNot>>(t);
    Put<0x0A, CarryWithBit<CarryOp::Or>>(t);
    Put<0x2A, CarryWithBit<CarryOp::OrNot>>(t);
    Put<0x8A, CarryWithBit<CarryOp::Eor>>(t);
    Put<0xAA, CarryWithBit<CarryOp::Move>>(t);
    Put<0xCA, ChangeMemBit<true>>(t);
    Put<0xEA, ChangeMemBit<false>>(t);

    // Flags.
    Put<0x60, ChangeFlags<PSW::C, 0>>(t);
    Put<0x80, ChangeFlags<0, PSW::C>>(t);
    Put<0xED, ChangeFlags<0, 0, PSW::C>>(t);
    Put<0xE0, ChangeFlags<PSW::V | PSW::H, 0>>(t);
    Put<0x20, ChangeFlags<PSW::P, 0>>(t);
    Put<0x40, ChangeFlags<PSW::I, PSW::P>>(t);
    Put<0xA0, ChangeFlags<0, PSW::I>>(t);
    Put<0xC0, ChangeFlags<PSW::I, 0>>(t);

    // Branches.
    Put<0x2F, BranchAlways>(t);
    Put<0x10, BranchOnFlag<PSW::N, false>>(t);
    Put<0x30, BranchOnFlag<PSW::N, true>>(t);
    Put<0x50, BranchOnFlag<PSW::V, false>>(t);
    Put<0x70, BranchOnFlag<PSW::V, true>>(t);
    Put<0x90, BranchOnFlag<PSW::C, false>>(t);
    Put<0xB0, BranchOnFlag<PSW::C, true>>(t);
    Put<0xD0, BranchOnFlag<PSW::Z, false>>(t);
    Put<0xF0, BranchOnFlag<PSW::Z, true>>(t);
    Put<0x2E, CompareBranch<Dp>>(t);
    Put<0xDE, CompareBranch<DpX>>(t);
    Put<0x6E, DbnzDp>(t);
    Put<0xFE, DbnzY>(t);

    // Jumps, calls, the stack.
    Put<0x5F, JmpAbs>(t);
    Put<0x1F, JmpIndAbsX>(t);
    Put<0x3F, Call>(t);
    Put<0x4F, Pcall>(t);
    Put<0x6F, Ret>(t);
    Put<0x7F, NoOperation>(t); // RETI
    Put<0x0F, NoOperation>(t); // BRK
    Put<0x2D, PushReg<RegA>>(t);
    Put<0x4D, PushReg<RegX>>(t);
    Put<0x6D, PushReg<RegY>>(t);
    Put<0x0D, PushPsw>(t);
    Put<0xAE, PopReg<RegA>>(t);
    Put<0xCE, PopReg<RegX>>(t);
    Put<0xEE, PopReg<RegY>>(t);
    Put<0x8E, PopPsw>(t);

    // Others.
    Put<0x00, NoOperation>(t);
    Put<0xEF, Halt>(t);
    Put<0xFF, Halt>(t);
    return t;
}

constexpr bool EveryOpcodeHasAHandler(const Table& table) {
    for (bool given : table.given) {
        if (!given) return false;
    }
    return true;
}

constexpr Table BuiltTable = MakeInstructionHandlers();
static_assert(EveryOpcodeHasAHandler(BuiltTable));

// The chip's rules where the specified ones depart from them: MOVW dp,YA
// takes 5 cycles; SLEEP and STOP halt; BRK and RETI take and return from the
// interrupt vector; SETP leaves I; TSET1 and TCLR1 compare A with the byte;
// MUL takes N and Z from Y; DIV is the chip's divider; SBC's H means "no
// borrow from bit 3", which DAS reads; ADDW and SUBW take H from bit 11; the
// pointers of [dp+X] and [dp]+Y wrap within the direct page.
constexpr Table MakeChipInstructionHandlers() {
    constexpr Giving R = Giving::Replace;
    Table t = MakeInstructionHandlers();
    PutAluGroup<0x00, OrOp, ChipIndDpX, ChipIndDpY, R>(t);
    PutAluGroup<0x20, AndOp, ChipIndDpX, ChipIndDpY, R>(t);
    PutAluGroup<0x40, EorOp, ChipIndDpX, ChipIndDpY, R>(t);
    PutAluGroup<0x60, CmpOp, ChipIndDpX, ChipIndDpY, R>(t);
    PutAluGroup<0x80, AdcOp, ChipIndDpX, ChipIndDpY, R>(t);
    PutAluGroup<0xA0, ChipSbcOp, ChipIndDpX, ChipIndDpY, R>(t);
    Put<0xE7, Load<RegA, ChipIndDpX>, R>(t);
    Put<0xF7, Load<RegA, ChipIndDpY>, R>(t);
    Put<0xC7, Store<RegA, ChipIndDpX>, R>(t);
    Put<0xD7, Store<RegA, ChipIndDpY>, R>(t);
    Put<0xDA, MovwDpYA, R, 5>(t);
    Put<0xEF, ChipHalt, R>(t);
    Put<0xFF, ChipHalt, R>(t);
    Put<0x0F, ChipBrk, R>(t);
    Put<0x7F, ChipReti, R>(t);
    Put<0x40, ChangeFlags<0, PSW::P>, R>(t);
    Put<0x0E, ChipTestAndChange<true>, R>(t);
    Put<0x4E, ChipTestAndChange<false>, R>(t);
    Put<0xCF, ChipMul, R>(t);
    Put<0x9E, ChipDiv, R>(t);
    Put<0x7A, ChipAddw, R>(t);
    Put<0x9A, ChipSubw, R>(t);
    Put<0xBE, ChipDas, R>(t);
    return t;
}

constexpr Table BuiltChipTable = MakeChipInstructionHandlers();
static_assert(EveryOpcodeHasAHandler(BuiltChipTable));

constexpr std::array<uint8_t, 0x10000> RegisterMarksOnly() {
    std::array<uint8_t, 0x10000> marks{};
    for (unsigned address = 0x00F0; address <= 0x00FF; ++address) {
        if (WriteReachesBehaviour(static_cast<uint16_t>(address))) marks[address] = RegisterMark;
        if (ReadReachesBehaviour(static_cast<uint16_t>(address))) marks[address] |= ReadMark;
    }
    return marks;
}

// Every register a read reaches is one a store reaches: WriteData's one test
// of the whole byte sees it.
constexpr bool ReadMarksAreStoreMarks() {
    for (unsigned address = 0x00F0; address <= 0x00FF; ++address)
        if (ReadReachesBehaviour(static_cast<uint16_t>(address)) && !WriteReachesBehaviour(static_cast<uint16_t>(address)))
            return false;
    return true;
}
static_assert(ReadMarksAreStoreMarks());

} // namespace

constinit std::array<uint8_t, 0x10000> StoreMarks = RegisterMarksOnly();

namespace {

// ----- Decoded blocks.
//
// A block is the straight-line code from one address: its instructions
// decoded (the label of the opcode's code in the stretch loop, the next PC
// and the operand bytes), on over conditional branches (a branch taken
// leaves the block), up to and including the first jump, at most
// BlockInstructions of them. The stretch loop keeps one cache of blocks
// for each table: a pool of PoolBlocks blocks and an index from every block
// key (address and P) to its block in the pool, so that no two hot blocks can
// push each other out; a full pool is emptied and filled afresh. In front of
// the index, FrontSlots direct-mapped slots give the blocks of the hottest
// keys with one compare that the host predicts well (a chain of loads through
// the index would wait on each); a slot that two keys share is refilled from
// the index, not decoded again.
// Instructions whose bytes reach the I/O registers ($00F0-$00FF: the timers
// change them) or wrap past $FFFF are never kept: they are decoded alone each
// time they run.
constexpr unsigned BlockInstructions = 32;
constexpr unsigned PoolBlocks = 2048;
constexpr unsigned FrontSlots = 512;
constexpr unsigned MaxInstructionLength = 3;
constexpr unsigned MaxBlockBytes = BlockInstructions * MaxInstructionLength;

// jump: for a jump with a static target within the block, the distance in
// bytes to its decoded instruction (NoJump otherwise), so that a loop within
// a block runs without looking its block up, and goes there with one add.
constexpr int16_t NoJump = 0x7FFF;
struct DecodedInstruction {
    const void* label;
    InstructionCode code;
    int16_t jump;
};

struct DecodedBlock {
    uint32_t key;   // BlockKey of the block
    uint16_t bytes; // the length of the code it was decoded from
    // After the last instruction, one whose label leads on to the next block.
    DecodedInstruction instructions[BlockInstructions + 1];
};

[[gnu::always_inline]] inline const DecodedInstruction* JumpWithin(const DecodedInstruction* at) {
    return reinterpret_cast<const DecodedInstruction*>(reinterpret_cast<const char*>(at) + at->jump);
}
static_assert(BlockInstructions * sizeof(DecodedInstruction) < NoJump);

// A block's key: its address and the P flag it was decoded under
// (Regs::psw & PSW::P), an index into BlockCache::index.
[[gnu::always_inline]] inline uint32_t BlockKey(uint32_t pc, uint8_t page) { return pc | uint32_t{page} << 11; }
static_assert(PSW::P << 11 == 0x10000);
constexpr uint32_t BlockKeys = 0x20000;

// Block 0 of the pool is no block: its one instruction's label is the loop's
// decoding step, so that a key without a block leads there with the same
// look-up and jump as one with a block.
struct BlockCache {
    uint32_t frontKeys[FrontSlots]; // the key of each front slot's block plus 1, 0 for none
    const DecodedInstruction* front[FrontSlots];
    uint16_t index[BlockKeys]; // the pool's block of each key, 0 for none
    uint16_t used = 1;         // pool[1] to pool[used - 1] have been handed out
    uint16_t freeCount = 0;
    uint16_t freeBlocks[PoolBlocks]; // blocks forgotten, to be handed out again
    DecodedBlock pool[PoolBlocks];
    DecodedBlock alone; // an instruction that is never kept
};

// One cache for each stretch loop, since a decoded instruction holds its
// loop's label.
template <const Table& T, bool NotesStores>
BlockCache CacheOf;

BlockCache* const Caches[] = {&CacheOf<BuiltTable, false>, &CacheOf<BuiltChipTable, false>,
                              &CacheOf<BuiltChipTable, true>};

[[gnu::always_inline]] inline unsigned FrontSlot(uint32_t key) { return (key ^ key >> 10) & (FrontSlots - 1); }

// The block kept for a key from the index, put in its front slot; block 0
// when there is none.
[[gnu::noinline]] const DecodedInstruction* RefillFront(BlockCache& cache, uint32_t key) {
    const uint16_t block = cache.index[key];
    if (block != 0) {
        cache.frontKeys[FrontSlot(key)] = key + 1;
        cache.front[FrontSlot(key)] = cache.pool[block].instructions;
    }
    return cache.pool[block].instructions;
}

// The block kept for a key, or block 0.
[[gnu::always_inline]] inline const DecodedInstruction* FindBlock(BlockCache& cache, uint32_t pc, uint8_t page) {
    const uint32_t key = BlockKey(pc, page);
    if (cache.frontKeys[FrontSlot(key)] == key + 1) [[likely]] return cache.front[FrontSlot(key)];
    return RefillFront(cache, key);
}

void ForgetBlock(BlockCache& cache, uint32_t key) {
    const uint16_t block = cache.index[key];
    cache.index[key] = 0;
    cache.freeBlocks[cache.freeCount++] = block;
    if (cache.frontKeys[FrontSlot(key)] == key + 1) cache.frontKeys[FrontSlot(key)] = 0;
}

void EmptyCache(BlockCache& cache) {
    if (cache.used == 1) return; // nothing handed out: untouched pages stay so
    for (unsigned block = 1; block < cache.used; ++block) cache.index[cache.pool[block].key] = 0;
    cache.used = 1;
    cache.freeCount = 0;
    std::memset(cache.frontKeys, 0, sizeof cache.frontKeys);
}

// A block of the pool for a new key: a forgotten one, a fresh one, or, with
// the pool full, the first of an emptied pool.
DecodedBlock& TakeBlock(BlockCache& cache, uint32_t key) {
    uint16_t block;
    if (cache.freeCount != 0) {
        block = cache.freeBlocks[--cache.freeCount];
    } else {
        if (cache.used == PoolBlocks) EmptyCache(cache);
        block = cache.used++;
    }
    cache.index[key] = block;
    cache.pool[block].key = key;
    cache.frontKeys[FrontSlot(key)] = key + 1;
    cache.front[FrontSlot(key)] = cache.pool[block].instructions;
    return cache.pool[block];
}

// Whether the instruction at pc of length bytes may be kept decoded.
[[gnu::always_inline]] inline bool Keepable(uint32_t pc, uint32_t length) {
    const uint32_t end = pc + length;
    return end <= 0x10000u && (end <= 0x00F0u || pc >= 0x0100u);
}

// Decodes the block at pc with the loop's labels (onward: the one after the
// last instruction) and returns it: its slot, or the cache's block for an
// instruction that is never kept.
uint64_t BlocksDecoded = 0;

DecodedBlock& DecodeBlock(BlockCache& cache, const Table& table, const void* const labels[256], const void* onward, uint32_t pc,
                          uint8_t page) {
    ++BlocksDecoded;
    // An instruction that is never kept goes to the cache's block for it;
    // others to a block taken once the first instruction is known keepable.
    DecodedBlock* block = &cache.alone;
    const unsigned base = page != 0 ? 0x0100u : 0u;
    uint16_t targets[BlockInstructions];
    bool hasTarget[BlockInstructions];
    unsigned count = 0;
    uint32_t at = pc;
    uint32_t unmarked = 0; // operand bytes at the end read when their instruction runs
    for (;;) {
        if (at > 0xFFFFu) break; // the block ends at the top of memory
        // An instruction whose bytes the echo may write runs from the bytes
        // as the echo has left them: decoded alone, after a catch-up.
        const bool echo = ((StoreMarks[at] | StoreMarks[Word(at + 1)] | StoreMarks[Word(at + 2)]) & EchoMark) != 0;
        if (echo) {
            if (count > 0) break;
            CatchUpEchoWrites(InstructionEchoTime());
        }
        const uint8_t opcode = SpcRam[at];
        const uint32_t length = OpcodeFormats[opcode].length;
        const bool keepable = Keepable(at, length) && !echo;
        if (!keepable && count > 0) break; // the block ends before it
        if (keepable && count == 0) block = &TakeBlock(cache, BlockKey(pc, page));
        const uint8_t byte1 = SpcRam[Word(at + 1)], byte2 = SpcRam[Word(at + 2)];
        const uint16_t next = Word(at + length);
        targets[count] = Word(next + static_cast<int8_t>(length == 3 ? byte2 : byte1));
        hasTarget[count] = table.targets[opcode] != StaticTarget::None;
        block->instructions[count++] = {
            labels[opcode], {next, Word(byte1 | byte2 << 8), Word(base + byte1), Word(base + byte2)}, NoJump};
        at += length;
        unmarked = table.readsOwnOperand[opcode] ? length - 1 : 0;
        if (!keepable || table.endsBlock[opcode] || count == BlockInstructions) break;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (!hasTarget[i]) continue;
        for (unsigned k = 0; k < count; ++k) {
            const uint16_t start = k == 0 ? Word(pc) : block->instructions[k - 1].code.pc;
            if (start == targets[i]) block->instructions[i].jump =
                static_cast<int16_t>((static_cast<int>(k) - static_cast<int>(i)) * static_cast<int>(sizeof(DecodedInstruction)));
        }
    }
    block->instructions[count].label = onward;
    block->instructions[count].code.pc = Word(at);
    block->bytes = Word(at - pc - unmarked);
    if (block != &cache.alone) std::memset(StoreMarks.data() + pc, CodeMark, block->bytes);
    return *block;
}

// The stretch loop over one of the tables, direct-threaded over decoded
// blocks: every opcode's handler (its table entry, a constant that is inlined
// here) is followed by its own test of the cycle count and a jump to the next
// decoded instruction's label. That is one dispatch and one sign test per
// instruction, with no fetching or decoding, and PC and the cycle count in
// registers; a block is looked up once for each jump that leaves its block.
// The loop is kept out of hot/cold partitioning, which would move the
// dispatch jumps into the cold part.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#define SPC_LABEL(h, l) &&op_##h##l,
#define SPC_OP(h, l)                                                                      \
    op_##h##l : result = T.handlers[0x##h##l](at->code, r);                                 \
    if (T.leaves[0x##h##l]) pc = static_cast<uint32_t>(result.pc);                        \
    r.relative += static_cast<int32_t>(result.cycles);                                    \
    if (r.relative >= 0) {                                                                \
        if (!T.leaves[0x##h##l]) pc = at->code.pc;                                        \
        goto done;                                                                        \
    }                                                                                     \
    if (T.leaves[0x##h##l] && pc != at->code.pc) {                                        \
        if (T.targets[0x##h##l] != StaticTarget::None && at->jump != NoJump) {            \
            at = JumpWithin(at);                                                          \
            goto* at->label;                                                              \
        }                                                                                 \
        /* The block's lookup, at the jump's own dispatch. */                           \
        at = FindBlock(cache, pc, r.psw & PSW::P);                                        \
        goto* at->label;                                                                  \
    }                                                                                     \
    ++at;                                                                                 \
    goto* at->label;
#define SPC_ROW(M, h)                                                                     \
    M(h, 0) M(h, 1) M(h, 2) M(h, 3) M(h, 4) M(h, 5) M(h, 6) M(h, 7) M(h, 8) M(h, 9) M(h, A) M(h, B) M(h, C) \
    M(h, D) M(h, E) M(h, F)
#define SPC_ALL(M)                                                                        \
    SPC_ROW(M, 0) SPC_ROW(M, 1) SPC_ROW(M, 2) SPC_ROW(M, 3) SPC_ROW(M, 4) SPC_ROW(M, 5) SPC_ROW(M, 6)   \
    SPC_ROW(M, 7) SPC_ROW(M, 8) SPC_ROW(M, 9) SPC_ROW(M, A) SPC_ROW(M, B) SPC_ROW(M, C) SPC_ROW(M, D)   \
    SPC_ROW(M, E) SPC_ROW(M, F)

template <const Table& T, bool NotesStores>
[[gnu::optimize("no-reorder-blocks-and-partition")]] uint16_t RunStretchWith(uint32_t pc, int32_t relative) {
    static const void* const labels[256] = {SPC_ALL(SPC_LABEL)};
    BlockCache& cache = CacheOf<T, NotesStores>;
    // The registers live in this function's locals (machine registers)
    // for the whole stretch.
    Regs r{Cpu.a, Cpu.x, Cpu.y, Cpu.sp, 0, 0, 0, relative, NotesStores};
    Stretch.notesStores = NotesStores;
    UnpackPsw(r, Cpu.psw);
    HandlerResult result{};
    const DecodedInstruction* at;
    cache.pool[0].instructions[0].label = &&decode_block;
next_block:
    at = FindBlock(cache, pc, r.psw & PSW::P);
    goto* at->label;
decode_block:
    Stretch.relative = r.relative; // the time of a catch-up of the echo
    at = DecodeBlock(cache, T, labels, &&block_end, pc, r.psw & PSW::P).instructions;
    goto* at->label;
block_end:
    // Only instructions that may jump keep PC up to date; after the last
    // one, the block's end address stands in its place.
    pc = at->code.pc;
    goto next_block;
    SPC_ALL(SPC_OP)
done:
    if (Stretch.skipped != 0) {
        // A counter read moved time on to the next timer event, or a halt
        // stopped it at the instruction's start (CycleCount), or a read found
        // the driver behind (EndMark): the count goes on from there plus the
        // instruction's cycles, and after a skip the stretch goes on without
        // leaving the loop.
        const bool ends = Stretch.skipped == EndMark;
        Stretch.skipped = 0;
        r.relative = static_cast<int32_t>(Cpu.cycleCount + static_cast<uint32_t>(result.cycles) - Stretch.limit);
        if (r.relative < 0 && !Cpu.halted && !ends) goto next_block;
    } else if (r.relative >= ForgetMark) {
        // The instruction changed decoded code: the stretch goes on from a
        // block decoded afresh.
        r.relative = ForgottenAt + static_cast<int32_t>(result.cycles);
        if (r.relative < 0) goto next_block;
    }
    Stretch.relative = r.relative;
    Cpu.a = r.a;
    Cpu.x = r.x;
    Cpu.y = r.y;
    Cpu.sp = r.sp;
    SetPsw(PackedPsw(r));
    return static_cast<uint16_t>(pc);
}

#undef SPC_ALL
#undef SPC_ROW
#undef SPC_OP
#undef SPC_LABEL
#pragma GCC diagnostic pop

} // namespace

void ForgetCode(uint16_t address) {
    StoreMarks[address] = static_cast<uint8_t>(StoreMarks[address] & ~CodeMark);
    // The blocks that may hold the byte start at most MaxBlockBytes - 1 bytes
    // before it, under either P.
    for (unsigned back = 0; back < MaxBlockBytes; ++back) {
        const uint16_t start = Word(address - back);
        for (BlockCache* cache : Caches) {
            for (uint8_t page : {uint8_t{0}, uint8_t{PSW::P}}) {
                const uint32_t key = BlockKey(start, page);
                const uint16_t block = cache->index[key];
                if (block != 0 && back < cache->pool[block].bytes) ForgetBlock(*cache, key);
            }
        }
    }
}

uint64_t DecodedBlockCount() { return BlocksDecoded; }

void ForgetAllCode() {
    for (BlockCache* cache : Caches) EmptyCache(*cache);
    StoreMarks = RegisterMarksOnly();
    MarkEchoRegionAgain(); // the echo region stays where it is
}

uint16_t RunSpecifiedStretch(uint32_t pc, int32_t relative) { return RunStretchWith<BuiltTable, false>(pc, relative); }

uint16_t RunChipStretch(uint32_t pc, int32_t relative) { return RunStretchWith<BuiltChipTable, false>(pc, relative); }

uint16_t RunChipNotingStretch(uint32_t pc, int32_t relative) {
    return RunStretchWith<BuiltChipTable, true>(pc, relative);
}
