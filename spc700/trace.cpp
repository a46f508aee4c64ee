// The asm option's disassembly trace: one line per instruction, showing the
// instruction about to run, the registers, the flags and the stack depth.
//
// The line is built from CpuState and the bytes of SpcRam, read directly, so
// building it never reaches the I/O register behaviours and has no effect on
// the emulation.
#include "spc700/trace.h"

#include <cstddef>

#include "common/console_output.h"
#include "spc700/cpu.h"
#include "spc700/memory.h"

// Formats the instruction at the CPU's program counter as one line of text and prints it as
// instructions run. BuildTraceLine fetches the opcode, looks up its mnemonic, operand forms and
// length in OpcodeFormats, writes the register and flag columns through a LineWriter, then lets
// ExpandTemplate fill each operand's template from the instruction bytes. RunTraced passes
// PrintTraceLine to RunEachInstruction as its callback. The text goes into the one shared
// TraceLine buffer, so a returned pointer shows the newest line only. TraceIndentBase is the other
// state kept between lines, so a line's indentation depends on the lines built before it.
char TraceLine[256];
// The stack depth drawn at column 0. Indentation moves it when the depth leaves the sixteen
// columns that start here.
uint8_t TraceIndentBase = 0;

namespace {

// Both counts must grow with their enum and table. A surplus initialiser does not compile, but a
// missing one leaves a zeroed last entry: an empty mnemonic, or a null template that
// ExpandTemplate would dereference.
constexpr uint32_t MnemonicCount = 66;
constexpr uint32_t OperandFormCount = 29;
constexpr uint8_t MaxIndent = 15;

// A mnemonic: its length, then at most seven characters.
struct MnemonicText {
    // The printing loop goes by this count and does not look for a terminator. The longest
    // entries, such as "pcall", have five characters.
    uint8_t length;
    char text[7];
};

// The values index MnemonicTable, so the order here and there must be the same. Tcall, for
// example, is value 40 and entry 40 is "tcall".
enum Mnemonic : uint8_t {
    Mov, Adc, Sbc, Cmp, And, Or, Eor, Inc, Dec, Asl, Lsr,
    Rol, Ror, Xcn, Movw, Incw, Decw, Addw, Subw, Cmpw, Mul, Div,
    Daa, Das, Bra, Beq, Bne, Bcs, Bcc, Bvs, Bvc, Bmi, Bpl,
    Bbs, Bbc, Cbne, Dbnz, Jmp, Call, Pcall, Tcall, Brk, Ret, Reti,
    Push, Pop, Set1, Clr1, Tset, Tclr, And1, Or1, Eor1, Not1, Mov1,
    Clrc, Setc, Notc, Clrv, Clrp, Setp, Ei, Di, Nop, Sleep, Stop,
};

constexpr MnemonicText MnemonicTable[MnemonicCount] = {
    {3, "mov"}, {3, "adc"}, {3, "sbc"}, {3, "cmp"}, {3, "and"}, {2, "or"},
    {3, "eor"}, {3, "inc"}, {3, "dec"}, {3, "asl"}, {3, "lsr"}, {3, "rol"},
    {3, "ror"}, {3, "xcn"}, {4, "movw"}, {4, "incw"}, {4, "decw"}, {4, "addw"},
    {4, "subw"}, {4, "cmpw"}, {3, "mul"}, {3, "div"}, {3, "daa"}, {3, "das"},
    {3, "bra"}, {3, "beq"}, {3, "bne"}, {3, "bcs"}, {3, "bcc"}, {3, "bvs"},
    {3, "bvc"}, {3, "bmi"}, {3, "bpl"}, {3, "bbs"}, {3, "bbc"}, {4, "cbne"},
    {4, "dbnz"}, {3, "jmp"}, {4, "call"}, {5, "pcall"}, {5, "tcall"}, {3, "brk"},
    {3, "ret"}, {4, "reti"}, {4, "push"}, {3, "pop"}, {4, "set1"}, {4, "clr1"},
    {4, "tset"}, {4, "tclr"}, {4, "and1"}, {3, "or1"}, {4, "eor1"}, {4, "not1"},
    {4, "mov1"}, {4, "clrc"}, {4, "setc"}, {4, "notc"}, {4, "clrv"}, {4, "clrp"},
    {4, "setp"}, {2, "ei"}, {2, "di"}, {3, "nop"}, {5, "sleep"}, {4, "stop"},
};

// Field codes inside an operand template.
namespace FIELD {
// Field codes start at 1 because 0 ends a template. In the templates they are hex escapes, which
// take in every hex digit that follows: a literal A-F or 0-9 directly after a code would become
// part of the escape.
constexpr char Byte1 = 1;      // instruction byte 1, two hex digits
constexpr char Word = 2;       // bytes 1-2, four hex digits
constexpr char HighNibble = 3; // opcode's high nibble, one hex digit
// The namespace keeps this code apart from the operand form MemBit, which is a different number.
constexpr char MemBit = 4;     // (word AND $1FFF) in hex, ".", word / 8192
constexpr char Target = 5;     // branch target, four hex digits
constexpr char BitNumber = 6;  // opcode / 32, one decimal digit
constexpr char DpByte1 = 7;    // P flag and byte 1, three hex digits
// The two-operand direct-page instructions hold the source in byte 1 and the destination in byte
// 2, while the trace prints the destination first. The bytes 09 10 20 with P clear give "or
// [020],[010]".
constexpr char DpByte2 = 8;    // P flag and byte 2
} // namespace FIELD

// Indices into OperandForms; 0 is no operand.
enum Operand : uint8_t {
    // None has to stay 0 and first, as an opcode without operands relies on it. Some forms expand
    // to the same text (AbsX and AbsXPtr, Imm and PcallOff) and differ in name only, to keep the
    // opcode table readable.
    None, RegA, RegX, RegY, RegYA, RegSp, RegPsw, Imm, IndX, IndXInc,
    IndY, Dp, DpX, DpY, Abs, AbsX, AbsY, DpXPtr, DpPtrY, Rel,
    Addr, MemBit, NotMemBit, DpBit, AbsXPtr, TcallNum, PcallOff, RegC, DpDest,
};

// The templates; bytes 1-8 are field codes, every other byte is printed.
constexpr const char* OperandForms[OperandFormCount] = {
    "",             // None
    "A",            // RegA
    "X",            // RegX
    "Y",            // RegY
    "YA",           // RegYA
    "Sp",           // RegSp
    "Psw",          // RegPsw
    "\x01",         // Imm
    "[X]",          // IndX
    "[X+]",         // IndXInc
    "[Y]",          // IndY
    "[\x07]",       // Dp
    "[\x07+X]",     // DpX
    "[\x07+Y]",     // DpY
    "[\x02]",       // Abs
    "[\x02+X]",     // AbsX
    "[\x02+Y]",     // AbsY
    "[[\x07+X]]",   // DpXPtr
    "[[\x07]+Y]",   // DpPtrY
    "\x05",         // Rel
    "\x02",         // Addr
    "[\x04]",       // MemBit
    "[-\x04]",      // NotMemBit
    "[\x07.\x06]",  // DpBit
    "[\x02+X]",     // AbsXPtr (JMP [!abs+X])
    "\x03",         // TcallNum
    "\x01",         // PcallOff
    "C",            // RegC
    "[\x08]",       // DpDest: the destination of the two-operand direct-page forms
};

} // namespace

// One byte per field without padding, so the 256 entries take 1 KB. A field added to the struct
// stops the build here, where the table needs the new value too.
static_assert(sizeof(OpcodeFormat) == 4);

// Indexed by the opcode itself, so an entry's position is its meaning: two rows of eight for each
// high nibble. Operands stand in print order, destination first, and a single operand takes the
// first slot. The length matters to the trace for branch targets, which count from the next
// instruction.
constexpr OpcodeFormat OpcodeFormats[256] = {
    // 0x
    {Nop, None, None, 1}, {Tcall, TcallNum, None, 1}, {Set1, DpBit, None, 2}, {Bbs, DpBit, Rel, 3}, {Or, RegA, Dp, 2}, {Or, RegA, Abs, 3}, {Or, RegA, IndX, 1}, {Or, RegA, DpXPtr, 2},
    {Or, RegA, Imm, 2}, {Or, DpDest, Dp, 3}, {Or1, RegC, MemBit, 3}, {Asl, Dp, None, 2}, {Asl, Abs, None, 3}, {Push, RegPsw, None, 1}, {Tset, Abs, RegA, 3}, {Brk, None, None, 1},
    // 1x
    {Bpl, Rel, None, 2}, {Tcall, TcallNum, None, 1}, {Clr1, DpBit, None, 2}, {Bbc, DpBit, Rel, 3}, {Or, RegA, DpX, 2}, {Or, RegA, AbsX, 3}, {Or, RegA, AbsY, 3}, {Or, RegA, DpPtrY, 2},
    {Or, DpDest, Imm, 3}, {Or, IndX, IndY, 1}, {Decw, Dp, None, 2}, {Asl, DpX, None, 2}, {Asl, RegA, None, 1}, {Dec, RegX, None, 1}, {Cmp, RegX, Abs, 3}, {Jmp, AbsXPtr, None, 3},
    // 2x
    {Clrp, None, None, 1}, {Tcall, TcallNum, None, 1}, {Set1, DpBit, None, 2}, {Bbs, DpBit, Rel, 3}, {And, RegA, Dp, 2}, {And, RegA, Abs, 3}, {And, RegA, IndX, 1}, {And, RegA, DpXPtr, 2},
    {And, RegA, Imm, 2}, {And, DpDest, Dp, 3}, {Or1, RegC, NotMemBit, 3}, {Rol, Dp, None, 2}, {Rol, Abs, None, 3}, {Push, RegA, None, 1}, {Cbne, Dp, Rel, 3}, {Bra, Rel, None, 2},
    // 3x
    {Bmi, Rel, None, 2}, {Tcall, TcallNum, None, 1}, {Clr1, DpBit, None, 2}, {Bbc, DpBit, Rel, 3}, {And, RegA, DpX, 2}, {And, RegA, AbsX, 3}, {And, RegA, AbsY, 3}, {And, RegA, DpPtrY, 2},
    {And, DpDest, Imm, 3}, {And, IndX, IndY, 1}, {Incw, Dp, None, 2}, {Rol, DpX, None, 2}, {Rol, RegA, None, 1}, {Inc, RegX, None, 1}, {Cmp, RegX, Dp, 2}, {Call, Addr, None, 3},
    // 4x
    {Setp, None, None, 1}, {Tcall, TcallNum, None, 1}, {Set1, DpBit, None, 2}, {Bbs, DpBit, Rel, 3}, {Eor, RegA, Dp, 2}, {Eor, RegA, Abs, 3}, {Eor, RegA, IndX, 1}, {Eor, RegA, DpXPtr, 2},
    {Eor, RegA, Imm, 2}, {Eor, DpDest, Dp, 3}, {And1, RegC, MemBit, 3}, {Lsr, Dp, None, 2}, {Lsr, Abs, None, 3}, {Push, RegX, None, 1}, {Tclr, Abs, RegA, 3}, {Pcall, PcallOff, None, 2},
    // 5x
    {Bvc, Rel, None, 2}, {Tcall, TcallNum, None, 1}, {Clr1, DpBit, None, 2}, {Bbc, DpBit, Rel, 3}, {Eor, RegA, DpX, 2}, {Eor, RegA, AbsX, 3}, {Eor, RegA, AbsY, 3}, {Eor, RegA, DpPtrY, 2},
    {Eor, DpDest, Imm, 3}, {Eor, IndX, IndY, 1}, {Cmpw, RegYA, Dp, 2}, {Lsr, DpX, None, 2}, {Lsr, RegA, None, 1}, {Mov, RegX, RegA, 1}, {Cmp, RegY, Abs, 3}, {Jmp, Addr, None, 3},
    // 6x
    {Clrc, None, None, 1}, {Tcall, TcallNum, None, 1}, {Set1, DpBit, None, 2}, {Bbs, DpBit, Rel, 3}, {Cmp, RegA, Dp, 2}, {Cmp, RegA, Abs, 3}, {Cmp, RegA, IndX, 1}, {Cmp, RegA, DpXPtr, 2},
    {Cmp, RegA, Imm, 2}, {Cmp, DpDest, Dp, 3}, {And1, RegC, NotMemBit, 3}, {Ror, Dp, None, 2}, {Ror, Abs, None, 3}, {Push, RegY, None, 1}, {Dbnz, Dp, Rel, 3}, {Ret, None, None, 1},
    // 7x
    {Bvs, Rel, None, 2}, {Tcall, TcallNum, None, 1}, {Clr1, DpBit, None, 2}, {Bbc, DpBit, Rel, 3}, {Cmp, RegA, DpX, 2}, {Cmp, RegA, AbsX, 3}, {Cmp, RegA, AbsY, 3}, {Cmp, RegA, DpPtrY, 2},
    {Cmp, DpDest, Imm, 3}, {Cmp, IndX, IndY, 1}, {Addw, RegYA, Dp, 2}, {Ror, DpX, None, 2}, {Ror, RegA, None, 1}, {Mov, RegA, RegX, 1}, {Cmp, RegY, Dp, 2}, {Reti, None, None, 1},
    // 8x
    {Setc, None, None, 1}, {Tcall, TcallNum, None, 1}, {Set1, DpBit, None, 2}, {Bbs, DpBit, Rel, 3}, {Adc, RegA, Dp, 2}, {Adc, RegA, Abs, 3}, {Adc, RegA, IndX, 1}, {Adc, RegA, DpXPtr, 2},
    {Adc, RegA, Imm, 2}, {Adc, DpDest, Dp, 3}, {Eor1, RegC, MemBit, 3}, {Dec, Dp, None, 2}, {Dec, Abs, None, 3}, {Mov, RegY, Imm, 2}, {Pop, RegPsw, None, 1}, {Mov, DpDest, Imm, 3},
    // 9x
    {Bcc, Rel, None, 2}, {Tcall, TcallNum, None, 1}, {Clr1, DpBit, None, 2}, {Bbc, DpBit, Rel, 3}, {Adc, RegA, DpX, 2}, {Adc, RegA, AbsX, 3}, {Adc, RegA, AbsY, 3}, {Adc, RegA, DpPtrY, 2},
    {Adc, DpDest, Imm, 3}, {Adc, IndX, IndY, 1}, {Subw, RegYA, Dp, 2}, {Dec, DpX, None, 2}, {Dec, RegA, None, 1}, {Mov, RegX, RegSp, 1}, {Div, RegYA, RegX, 1}, {Xcn, RegA, None, 1},
    // Ax
    {Ei, None, None, 1}, {Tcall, TcallNum, None, 1}, {Set1, DpBit, None, 2}, {Bbs, DpBit, Rel, 3}, {Sbc, RegA, Dp, 2}, {Sbc, RegA, Abs, 3}, {Sbc, RegA, IndX, 1}, {Sbc, RegA, DpXPtr, 2},
    {Sbc, RegA, Imm, 2}, {Sbc, DpDest, Dp, 3}, {Mov1, RegC, MemBit, 3}, {Inc, Dp, None, 2}, {Inc, Abs, None, 3}, {Cmp, RegY, Imm, 2}, {Pop, RegA, None, 1}, {Mov, IndXInc, RegA, 1},
    // Bx
    {Bcs, Rel, None, 2}, {Tcall, TcallNum, None, 1}, {Clr1, DpBit, None, 2}, {Bbc, DpBit, Rel, 3}, {Sbc, RegA, DpX, 2}, {Sbc, RegA, AbsX, 3}, {Sbc, RegA, AbsY, 3}, {Sbc, RegA, DpPtrY, 2},
    {Sbc, DpDest, Imm, 3}, {Sbc, IndX, IndY, 1}, {Movw, RegYA, Dp, 2}, {Inc, DpX, None, 2}, {Inc, RegA, None, 1}, {Mov, RegSp, RegX, 1}, {Das, RegA, None, 1}, {Mov, RegA, IndXInc, 1},
    // Cx
    {Di, None, None, 1}, {Tcall, TcallNum, None, 1}, {Set1, DpBit, None, 2}, {Bbs, DpBit, Rel, 3}, {Mov, Dp, RegA, 2}, {Mov, Abs, RegA, 3}, {Mov, IndX, RegA, 1}, {Mov, DpXPtr, RegA, 2},
    {Cmp, RegX, Imm, 2}, {Mov, Abs, RegX, 3}, {Mov1, MemBit, RegC, 3}, {Mov, Dp, RegY, 2}, {Mov, Abs, RegY, 3}, {Mov, RegX, Imm, 2}, {Pop, RegX, None, 1}, {Mul, RegYA, None, 1},
    // Dx
    {Bne, Rel, None, 2}, {Tcall, TcallNum, None, 1}, {Clr1, DpBit, None, 2}, {Bbc, DpBit, Rel, 3}, {Mov, DpX, RegA, 2}, {Mov, AbsX, RegA, 3}, {Mov, AbsY, RegA, 3}, {Mov, DpPtrY, RegA, 2},
    {Mov, Dp, RegX, 2}, {Mov, DpY, RegX, 2}, {Movw, Dp, RegYA, 2}, {Mov, DpX, RegY, 2}, {Dec, RegY, None, 1}, {Mov, RegA, RegY, 1}, {Cbne, DpX, Rel, 3}, {Daa, RegA, None, 1},
    // Ex
    {Clrv, None, None, 1}, {Tcall, TcallNum, None, 1}, {Set1, DpBit, None, 2}, {Bbs, DpBit, Rel, 3}, {Mov, RegA, Dp, 2}, {Mov, RegA, Abs, 3}, {Mov, RegA, IndX, 1}, {Mov, RegA, DpXPtr, 2},
    {Mov, RegA, Imm, 2}, {Mov, RegX, Abs, 3}, {Not1, MemBit, None, 3}, {Mov, RegY, Dp, 2}, {Mov, RegY, Abs, 3}, {Notc, None, None, 1}, {Pop, RegY, None, 1}, {Sleep, None, None, 1},
    // Fx
    {Beq, Rel, None, 2}, {Tcall, TcallNum, None, 1}, {Clr1, DpBit, None, 2}, {Bbc, DpBit, Rel, 3}, {Mov, RegA, DpX, 2}, {Mov, RegA, AbsX, 3}, {Mov, RegA, AbsY, 3}, {Mov, RegA, DpPtrY, 2},
    {Mov, RegX, Dp, 2}, {Mov, RegX, DpY, 2}, {Mov, DpDest, Dp, 3}, {Mov, RegY, DpX, 2}, {Inc, RegY, None, 1}, {Mov, RegY, RegA, 1}, {Dbnz, RegY, Rel, 2}, {Stop, None, None, 1},
};

namespace {

// The flag letters in print order, each with its PSW bit (internal order).
struct FlagLetter {
    // Kept in lower case, which is how a clear flag prints; a set flag is turned to upper case
    // when the line is built.
    char letter;
    uint8_t bit;
};
constexpr FlagLetter FlagLetters[8] = {
    {'n', PSW::N}, {'v', PSW::V}, {'p', PSW::P}, {'b', PSW::B},
    {'h', PSW::H}, {'i', PSW::I}, {'z', PSW::Z}, {'c', PSW::C},
};

// Appends to TraceLine; the longest line stays far below its size.
struct LineWriter {
    // Each new writer starts at 0 and so overwrites the previous line. Nothing checks the bound:
    // the longest line, a cbne with an indexed operand at full indentation, takes 82 bytes with
    // its terminator.
    std::size_t at = 0;
    void Char(char c) { TraceLine[at++] = c; }
    void Text(const char* text) {
        while (*text != 0) Char(*text++);
    }
    // Writes the highest digit first: with four digits the shifts are 12, 8, 4 and 0. Bits above
    // the requested digits are dropped.
    void Hex(uint32_t value, uint32_t digits) {
        while (digits-- > 0) Char(HexDigits[value >> (4 * digits) & 0xFu]);
    }
    // Prints one decimal digit. The callers pass a bit number (0-7) or the page (0 or 1), so the
    // remainder never changes the value.
    void Digit(uint32_t value) { Char(static_cast<char>('0' + value % 10)); }
    void Spaces(uint32_t count) {
        while (count-- > 0) Char(' ');
    }
};

// The bytes of the instruction at PC, the third wrapping past $FFFF.
struct Instruction {
    uint16_t pc;
    // Both operand bytes are filled in even for a shorter instruction, where they belong to
    // whatever follows it; the operand form decides which of them are printed.
    uint8_t opcode, byte1, byte2;
    uint8_t length;
    uint8_t page; // P flag, 0 or 1
};

void ExpandTemplate(LineWriter& out, const char* form, const Instruction& ins) {
    // The SPC700 stores words low byte first: bytes 34 12 make $1234.
    const uint32_t word = uint32_t{ins.byte2} << 8 | ins.byte1;
    for (; *form != 0; ++form) {
        switch (*form) {
        case FIELD::Byte1: out.Hex(ins.byte1, 2); break;
        case FIELD::Word: out.Hex(word, 4); break;
        case FIELD::HighNibble: out.Hex(ins.opcode >> 4, 1); break;
        case FIELD::MemBit:
            // The low 13 bits are the address and the top three the bit number: the word $E123
            // prints as "0123.7".
            out.Hex(word & 0x1FFFu, 4);
            out.Char('.');
            out.Digit(word >> 13);
            break;
        case FIELD::Target: {
            // The displacement is the instruction's last byte: byte 2 for forms such as bbs or
            // cbne, which have a direct-page address before it, and byte 1 for the plain branches
            // and dbnz Y.
            const uint8_t last = ins.length == 3 ? ins.byte2 : ins.byte1;
            // The displacement is sign-extended, then added modulo 2^32; the mask below brings the
            // result back into 64 KB. A bra at $0500 with displacement $FE gives $0500 + 2 - 2 =
            // $0500, a jump to itself.
            const uint32_t target = uint32_t{ins.pc} + ins.length + static_cast<uint32_t>(static_cast<int8_t>(last));
            out.Hex(target & 0xFFFFu, 4);
            break;
        }
        // The bit instructions carry their bit number in the opcode's top three bits: $52 is clr1
        // with bit 2.
        case FIELD::BitNumber: out.Digit(ins.opcode >> 5); break;
        case FIELD::DpByte1:
            out.Digit(ins.page);
            out.Hex(ins.byte1, 2);
            break;
        case FIELD::DpByte2:
            out.Digit(ins.page);
            out.Hex(ins.byte2, 2);
            break;
        default: out.Char(*form); break;
        }
    }
}

// The indentation for a stack depth, sliding TraceIndentBase so that it stays
// within 0-15 columns.
uint32_t Indentation(uint8_t depth) {
    // A depth above the window's start becomes the new left edge. With the base at 33, a return to
    // depth 20 sets the base to 20 and prints at column 0.
    if (depth < TraceIndentBase) {
        TraceIndentBase = depth;
        return 0;
    }
    // A depth too far right pulls the window along just enough to fit. From base 0, depth 16 moves
    // the base to 1 and prints at column 15; going back to depth 15 then prints at column 14.
    // Repeating a depth changes nothing further.
    if (depth - TraceIndentBase > MaxIndent) {
        TraceIndentBase = static_cast<uint8_t>(depth - MaxIndent);
        return MaxIndent;
    }
    return static_cast<uint32_t>(depth - TraceIndentBase);
}

void WriteRegister(LineWriter& out, const char* label, uint8_t value) {
    out.Text(label);
    out.Hex(value, 2);
    out.Char(' ');
}

} // namespace

const char* BuildTraceLine() {
    Instruction ins{};
    ins.pc = Cpu.pc;
    ins.opcode = SpcRam[ins.pc];
    // The sum is an int, so without the cast a PC of $FFFF would read index $10000, which lies in
    // the DSP registers behind the RAM.
    ins.byte1 = SpcRam[static_cast<uint16_t>(ins.pc + 1)];
    ins.byte2 = SpcRam[static_cast<uint16_t>(ins.pc + 2)];
    const OpcodeFormat& format = OpcodeFormats[ins.opcode];
    ins.length = format.length;
    // The page digit comes from the P flag, while the M column below uses Cpu.directPageBase. The
    // two must agree for M to show the byte at the printed address.
    ins.page = (Cpu.psw & PSW::P) != 0 ? 1 : 0;

    LineWriter out;
    out.Hex(ins.pc, 4);
    out.Spaces(2);
    WriteRegister(out, "Y:", Cpu.y);
    WriteRegister(out, "A:", Cpu.a);
    WriteRegister(out, "X:", Cpu.x);
    WriteRegister(out, "S:", Cpu.sp);
    WriteRegister(out, "O:", ins.opcode);
    // Always the direct-page byte that byte 1 points at, whether or not the instruction has such
    // an operand. For a move of an immediate to direct page, byte 1 is the immediate, so M is not
    // the destination's value.
    WriteRegister(out, "M:", SpcRam[static_cast<uint16_t>(Cpu.directPageBase + ins.byte1)]);
    out.Char(' ');
    for (const FlagLetter& flag : FlagLetters)
        out.Char((Cpu.psw & flag.bit) != 0 ? static_cast<char>(flag.letter - 'a' + 'A') : flag.letter);
    out.Spaces(2);
    // An S of $FF counts as depth 0 and every byte pushed adds a column, so the body of a called
    // routine stands two columns further right than its caller.
    out.Spaces(Indentation(static_cast<uint8_t>(255 - Cpu.sp)));

    const MnemonicText& mnemonic = MnemonicTable[format.mnemonic];
    for (uint32_t i = 0; i < mnemonic.length; ++i) out.Char(mnemonic.text[i]);
    // The second operand is looked at only inside this test, so a table entry with None first and
    // a form second would print neither.
    if (format.operand1 != None) {
        out.Char(' ');
        ExpandTemplate(out, OperandForms[format.operand1], ins);
        if (format.operand2 != None) {
            out.Char(',');
            ExpandTemplate(out, OperandForms[format.operand2], ins);
        }
    }
    out.Text("\r\n");
    // Ends the string explicitly, since the buffer may still hold the tail of a longer earlier
    // line.
    out.Char(0);
    return TraceLine;
}

void PrintTraceLine() { PrintText(BuildTraceLine()); }

// The budget is handed on unchanged; the stepping and the cycle count are RunEachInstruction's
// work.
void RunTraced(uint32_t budget) { RunEachInstruction(budget, PrintTraceLine); }

// Without this, the window left by an earlier trace would shift the indentation of the next one.
// The line becomes an empty string; the bytes after its first stay as they were.
void ResetTrace() {
    TraceIndentBase = 0;
    TraceLine[0] = 0;
}
