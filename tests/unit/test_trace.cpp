// The disassembly trace line: its fixed fields, the flag letters, the sliding
// indentation, and the disassembly of every opcode against the opcode table
// written in letter notation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "common/console_output.h"
#include "spc700/cpu.h"
#include "spc700/memory.h"
#include "spc700/trace.h"

namespace {

// The disassembly of each opcode with the fields as letters: i immediate byte,
// w word, n TCALL number, m mem.bit, r branch target, b bit number, d and D
// the direct-page address of byte 1 and byte 2.
const char* const Disassembly[256] = {
    "nop", "tcall n", "set1 [d.b]", "bbs [d.b],r", "or A,[d]", "or A,[w]", "or A,[X]", "or A,[[d+X]]", "or A,i", "or [D],[d]", "or1 C,[m]", "asl [d]", "asl [w]", "push Psw", "tset [w],A", "brk",
    "bpl r", "tcall n", "clr1 [d.b]", "bbc [d.b],r", "or A,[d+X]", "or A,[w+X]", "or A,[w+Y]", "or A,[[d]+Y]", "or [D],i", "or [X],[Y]", "decw [d]", "asl [d+X]", "asl A", "dec X", "cmp X,[w]", "jmp [w+X]",
    "clrp", "tcall n", "set1 [d.b]", "bbs [d.b],r", "and A,[d]", "and A,[w]", "and A,[X]", "and A,[[d+X]]", "and A,i", "and [D],[d]", "or1 C,[-m]", "rol [d]", "rol [w]", "push A", "cbne [d],r", "bra r",
    "bmi r", "tcall n", "clr1 [d.b]", "bbc [d.b],r", "and A,[d+X]", "and A,[w+X]", "and A,[w+Y]", "and A,[[d]+Y]", "and [D],i", "and [X],[Y]", "incw [d]", "rol [d+X]", "rol A", "inc X", "cmp X,[d]", "call w",
    "setp", "tcall n", "set1 [d.b]", "bbs [d.b],r", "eor A,[d]", "eor A,[w]", "eor A,[X]", "eor A,[[d+X]]", "eor A,i", "eor [D],[d]", "and1 C,[m]", "lsr [d]", "lsr [w]", "push X", "tclr [w],A", "pcall i",
    "bvc r", "tcall n", "clr1 [d.b]", "bbc [d.b],r", "eor A,[d+X]", "eor A,[w+X]", "eor A,[w+Y]", "eor A,[[d]+Y]", "eor [D],i", "eor [X],[Y]", "cmpw YA,[d]", "lsr [d+X]", "lsr A", "mov X,A", "cmp Y,[w]", "jmp w",
    "clrc", "tcall n", "set1 [d.b]", "bbs [d.b],r", "cmp A,[d]", "cmp A,[w]", "cmp A,[X]", "cmp A,[[d+X]]", "cmp A,i", "cmp [D],[d]", "and1 C,[-m]", "ror [d]", "ror [w]", "push Y", "dbnz [d],r", "ret",
    "bvs r", "tcall n", "clr1 [d.b]", "bbc [d.b],r", "cmp A,[d+X]", "cmp A,[w+X]", "cmp A,[w+Y]", "cmp A,[[d]+Y]", "cmp [D],i", "cmp [X],[Y]", "addw YA,[d]", "ror [d+X]", "ror A", "mov A,X", "cmp Y,[d]", "reti",
    "setc", "tcall n", "set1 [d.b]", "bbs [d.b],r", "adc A,[d]", "adc A,[w]", "adc A,[X]", "adc A,[[d+X]]", "adc A,i", "adc [D],[d]", "eor1 C,[m]", "dec [d]", "dec [w]", "mov Y,i", "pop Psw", "mov [D],i",
    "bcc r", "tcall n", "clr1 [d.b]", "bbc [d.b],r", "adc A,[d+X]", "adc A,[w+X]", "adc A,[w+Y]", "adc A,[[d]+Y]", "adc [D],i", "adc [X],[Y]", "subw YA,[d]", "dec [d+X]", "dec A", "mov X,Sp", "div YA,X", "xcn A",
    "ei", "tcall n", "set1 [d.b]", "bbs [d.b],r", "sbc A,[d]", "sbc A,[w]", "sbc A,[X]", "sbc A,[[d+X]]", "sbc A,i", "sbc [D],[d]", "mov1 C,[m]", "inc [d]", "inc [w]", "cmp Y,i", "pop A", "mov [X+],A",
    "bcs r", "tcall n", "clr1 [d.b]", "bbc [d.b],r", "sbc A,[d+X]", "sbc A,[w+X]", "sbc A,[w+Y]", "sbc A,[[d]+Y]", "sbc [D],i", "sbc [X],[Y]", "movw YA,[d]", "inc [d+X]", "inc A", "mov Sp,X", "das A", "mov A,[X+]",
    "di", "tcall n", "set1 [d.b]", "bbs [d.b],r", "mov [d],A", "mov [w],A", "mov [X],A", "mov [[d+X]],A", "cmp X,i", "mov [w],X", "mov1 [m],C", "mov [d],Y", "mov [w],Y", "mov X,i", "pop X", "mul YA",
    "bne r", "tcall n", "clr1 [d.b]", "bbc [d.b],r", "mov [d+X],A", "mov [w+X],A", "mov [w+Y],A", "mov [[d]+Y],A", "mov [d],X", "mov [d+Y],X", "movw [d],YA", "mov [d+X],Y", "dec Y", "mov A,Y", "cbne [d+X],r", "daa A",
    "clrv", "tcall n", "set1 [d.b]", "bbs [d.b],r", "mov A,[d]", "mov A,[w]", "mov A,[X]", "mov A,[[d+X]]", "mov A,i", "mov X,[w]", "not1 [m]", "mov Y,[d]", "mov Y,[w]", "notc", "pop Y", "sleep",
    "beq r", "tcall n", "clr1 [d.b]", "bbc [d.b],r", "mov A,[d+X]", "mov A,[w+X]", "mov A,[w+Y]", "mov A,[[d]+Y]", "mov X,[d]", "mov X,[d+Y]", "mov [D],[d]", "mov Y,[d+X]", "inc Y", "mov Y,A", "dbnz Y,r", "stop",
};

// Column where the indentation starts: "PPPP  " + six "R:HH " fields + " " +
// eight flag letters + two spaces.
constexpr size_t IndentColumn = 6 + 6 * 5 + 1 + 8 + 2;

// The members stand in the order pc, a, x, y, sp, psw, and both the positional and the designated
// initialisers below rely on it. The default SP of $FF is an empty stack, so a case that leaves it
// alone gets no indentation.
struct CpuSetup {
    uint16_t pc = 0x0200;
    uint8_t a = 0, x = 0, y = 0, sp = 0xFF;
    uint8_t psw = 0; // internal order
};

class TraceTest : public ::testing::Test {
protected:
    // The table-driven tests also call this between cases, because RAM and the indentation base
    // would otherwise carry from one case to the next.
    void SetUp() override {
        ResetCpuState();
        ResetTrace();
    }

    // Sets the registers, places the instruction at pc and builds its line without executing
    // anything. It resets nothing, so RAM prepared by the caller stays visible and the indentation
    // base carries on from the previous line.
    static std::string Line(const CpuSetup& cpu, std::vector<uint8_t> bytes) {
        Cpu.pc = cpu.pc;
        Cpu.a = cpu.a;
        Cpu.x = cpu.x;
        Cpu.y = cpu.y;
        Cpu.sp = cpu.sp;
        SetPsw(cpu.psw);
        // The cast wraps the address: with pc = $FFFF the second byte lands at $0000 and the third
        // at $0001.
        for (size_t i = 0; i < bytes.size(); ++i) SpcRam[static_cast<uint16_t>(cpu.pc + i)] = bytes[i];
        return BuildTraceLine();
    }

    // The instruction text: what follows the indentation, without CR LF.
    static std::string Instruction(const std::string& line) {
        // The fixed fields fill the first 47 columns. Skipping the spaces after them finds the
        // mnemonic whatever the stack depth.
        size_t start = IndentColumn;
        while (start < line.size() && line[start] == ' ') ++start;
        const size_t end = line.find("\r\n");
        return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
};

TEST_F(TraceTest, ExampleLine) {
    SpcRam[0x00F4] = 0x5A;
    // SP = $EF is a depth of $FF - $EF = 16, one more than the widest indentation, so the base
    // moves to 1 and 15 spaces remain. P is clear, so operand $F4 makes the M field show the $5A
    // stored at $00F4.
    const std::string line = Line({0x0A3F, 0x12, 0x34, 0x00, 0xEF, PSW::Z}, {0xE4, 0xF4});
    EXPECT_EQ(line, "0A3F  Y:00 A:12 X:34 S:EF O:E4 M:5A  nvpbhiZc  " + std::string(15, ' ') + "mov A,[0F4]\r\n");
    EXPECT_EQ(TraceIndentBase, 1);
}

TEST_F(TraceTest, OperandEdgeCases) {
    struct Case {
        const char* name;
        CpuSetup cpu;
        std::vector<uint8_t> bytes;
        const char* text;
    };
    // Branch targets count from the end of the instruction: BBS at $1000 is 3 bytes long and its
    // offset $FE is -2, giving $1001. A mem.bit word holds the bit in its top three bits: $A123 is
    // address $0123, bit 5. In the two-operand direct-page forms the source byte comes first in
    // memory, yet the destination is printed first.
    const Case cases[] = {
        {"immediate has no prefix", {}, {0xE8, 0x3F}, "mov A,3F"},
        {"P set puts direct page at $01xx", {.psw = PSW::P}, {0xE4, 0xF4}, "mov A,[1F4]"},
        {"BBS bit, address and backward target", {.pc = 0x1000}, {0x43, 0xFD, 0xFE}, "bbs [0FD.2],1001"},
        {"branch target wraps below $0000", {.pc = 0x0010}, {0x2F, 0x80}, "bra FF92"},
        {"branch target wraps past $FFFF", {.pc = 0xFFF0}, {0xF0, 0x7F}, "beq 0071"},
        {"DBNZ Y takes the target from byte 1", {.pc = 0x0300}, {0xFE, 0x03}, "dbnz Y,0305"},
        {"CBNE takes the target from byte 2", {.pc = 0x0200}, {0xDE, 0x10, 0x05}, "cbne [010+X],0208"},
        {"OR1 C,/mem.bit", {}, {0x2A, 0x23, 0xA1}, "or1 C,[-0123.5]"},
        {"MOV1 mem.bit,C", {}, {0xCA, 0xFF, 0xFF}, "mov1 [1FFF.7],C"},
        {"TCALL number", {}, {0xA1}, "tcall A"},
        {"PCALL offset", {}, {0x4F, 0x20}, "pcall 20"},
        {"dp,dp prints the destination first", {}, {0xFA, 0x12, 0x34}, "mov [034],[012]"},
        {"dp,#imm prints the destination first", {.psw = PSW::P}, {0x8F, 0x55, 0x66}, "mov [166],55"},
        {"JMP [!abs+X]", {}, {0x1F, 0x34, 0x12}, "jmp [1234+X]"},
        {"operand bytes wrap past $FFFF", {.pc = 0xFFFF}, {0xE5, 0x34, 0x12}, "mov A,[1234]"},
        {"SLEEP", {}, {0xEF}, "sleep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh start for each case, since the ones at the top of memory also leave bytes at
        // $0000 and up.
        SetUp();
        EXPECT_EQ(Instruction(Line(c.cpu, c.bytes)), c.text);
    }
}

TEST_F(TraceTest, MemoryFieldReadsTheDirectPageByte) {
    struct Case {
        const char* name;
        CpuSetup cpu;
        std::vector<uint8_t> bytes;
        uint16_t address;
    };
    // The M field takes byte 1 as a direct-page address even when the instruction has no operand:
    // for NOP followed by $77 it shows the byte at $0077. In the last case byte 1 itself is
    // fetched from $0000.
    const Case cases[] = {
        {"page 0", {}, {0xE4, 0xF4}, 0x00F4},
        {"page 1 with P set", {.psw = PSW::P}, {0xE4, 0xF4}, 0x01F4},
        {"byte 1 of an instruction without operands", {}, {0x00, 0x77}, 0x0077},
        {"byte 1 wraps to $0000", {.pc = 0xFFFF}, {0xBC, 0x33}, 0x0033},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The marker is stored after the reset and before the line is built, so that the line
        // finds it.
        SpcRam[c.address] = 0xA7;
        const std::string line = Line(c.cpu, c.bytes);
        // M is the sixth field: 6 columns for the address and five fields of 5 columns come before
        // it, 6 + 25 = 31. The second space belongs to the gap before the flags.
        EXPECT_EQ(line.substr(31, 6), "M:A7  ");
    }
}

TEST_F(TraceTest, TimerCountersAreNotCleared) {
    // A line for an instruction on the counter register must leave it alone.
    SpcRam[0x00FD] = 0x0C;
    // On the SPC700 reading $FD clears the timer's counter, so the M field has to look at the byte
    // without performing a real read. The value must be both printed and still there afterwards.
    const std::string line = Line({}, {0xE4, 0xFD});
    EXPECT_EQ(line.substr(31, 4), "M:0C");
    EXPECT_EQ(SpcRam[0x00FD], 0x0C);
}

TEST_F(TraceTest, FlagLetters) {
    struct Case {
        uint8_t psw;
        const char* letters;
    };
    // One case per flag ties each letter to its own bit. All clear and all set show that the
    // letters do not influence each other.
    const Case cases[] = {
        {0x00, "nvpbhizc"}, {0xFF, "NVPBHIZC"}, {PSW::N, "Nvpbhizc"}, {PSW::V, "nVpbhizc"},
        {PSW::P, "nvPbhizc"}, {PSW::B, "nvpBhizc"}, {PSW::H, "nvpbHizc"}, {PSW::I, "nvpbhIzc"},
        {PSW::Z, "nvpbhiZc"}, {PSW::C, "nvpbhizC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letters);
        // The flags start at column 37, after the 6 columns of the address, six fields of 5
        // columns and one space.
        EXPECT_EQ(Line({.psw = c.psw}, {0x00}).substr(37, 10), std::string(c.letters) + "  ");
    }
}

TEST_F(TraceTest, IndentationSlidesWithTheStack) {
    struct Step {
        uint8_t sp;
        size_t indent;
        uint8_t baseAfter;
    };
    // One run of lines: the base carries from each line to the next.
    const Step steps[] = {
        {0xFF, 0, 0},   // empty stack
        {0xF0, 15, 0},  // depth 15: the widest indentation
        {0xEF, 15, 1},  // depth 16 moves the base up
        {0x00, 15, 240}, // depth 255
        {0x0A, 5, 240},
        {0xFD, 0, 2},   // below the base: the base drops to the depth
        {0xFC, 1, 2},
        {0xFF, 0, 0},
    };
    // There is no reset between the steps, since each expected base depends on the one before.
    // Reordering the steps changes the results.
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "SP " << int{s.sp});
        const std::string line = Line({.sp = s.sp}, {0x00});
        EXPECT_EQ(line.substr(IndentColumn), std::string(s.indent, ' ') + "nop\r\n");
        EXPECT_EQ(TraceIndentBase, s.baseAfter);
    }
}

// Register operands are printed as they stand.
bool IsRegister(const std::string& operand) {
    // The whole operand has to match. Psw is the name that needs this most: its w would otherwise
    // be expanded as a word operand and counted as two bytes.
    static const char* const registers[] = {"A", "X", "Y", "YA", "Sp", "Psw", "C"};
    for (const char* name : registers)
        if (operand == name) return true;
    return false;
}

// Expands the letter notation for the given instruction bytes.
std::string Expand(const std::string& operand, uint16_t pc, uint8_t opcode, uint8_t b1, uint8_t b2, unsigned length) {
    if (IsRegister(operand)) return operand;
    char buffer[16];
    // Words are stored low byte first, so the test bytes $B1, $92 form $92B1.
    const unsigned word = unsigned{b2} << 8 | b1;
    std::string out;
    for (char ch : operand) {
        switch (ch) {
        case 'i': std::snprintf(buffer, sizeof buffer, "%02X", b1); break;
        case 'w': std::snprintf(buffer, sizeof buffer, "%04X", word); break;
        case 'n': std::snprintf(buffer, sizeof buffer, "%X", opcode >> 4); break;
        // The low 13 bits are the address and the top three the bit number: $92B1 prints as
        // 12B1.4.
        case 'm': std::snprintf(buffer, sizeof buffer, "%04X.%u", word & 0x1FFFu, word >> 13); break;
        // In the bit instructions the top three bits of the opcode are the bit number, so $43
        // means bit 2.
        case 'b': std::snprintf(buffer, sizeof buffer, "%u", opcode >> 5u); break;
        // The leading 0 is the direct page's number, fixed here because the opcode test runs with
        // P clear.
        case 'd': std::snprintf(buffer, sizeof buffer, "0%02X", b1); break;
        case 'D': std::snprintf(buffer, sizeof buffer, "0%02X", b2); break;
        case 'r': {
            // The offset is the last byte of the instruction and is signed. At $4000 a two-byte
            // branch with $B1 (-79) goes to $3FB3, and a three-byte one with $92 (-110) to $3F95.
            const int8_t offset = static_cast<int8_t>(length == 3 ? b2 : b1);
            std::snprintf(buffer, sizeof buffer, "%04X", static_cast<unsigned>(pc + length + offset) & 0xFFFFu);
            break;
        }
        // Brackets, signs and index registers pass through unchanged, as a one-character string so
        // that all cases share the append below.
        default: buffer[0] = ch; buffer[1] = 0; break;
        }
        out += buffer;
    }
    return out;
}

// Operand bytes of one operand in letter notation.
unsigned OperandBytes(const std::string& operand) {
    // A TCALL number is part of the opcode and takes no operand byte. The same holds for b, which
    // the loop does not count: "[d.b]" is one byte, and with "r" and the opcode BBS comes to 3.
    if (IsRegister(operand) || operand == "n") return 0;
    unsigned bytes = 0;
    for (char ch : operand) {
        if (ch == 'i' || ch == 'd' || ch == 'D' || ch == 'r') bytes += 1;
        if (ch == 'w' || ch == 'm') bytes += 2;
    }
    return bytes;
}

// The notation serves twice: it gives the expected length for OpcodeFormats and, expanded with the
// test bytes, the expected text.
TEST_F(TraceTest, EveryOpcodeMatchesTheDisassemblyTable) {
    constexpr uint16_t Pc = 0x4000;
    // The two bytes differ, so exchanging them shows up in the text, and both have bit 7 set, so
    // every relative branch goes backwards and tests the sign extension.
    constexpr uint8_t Byte1 = 0xB1, Byte2 = 0x92;
    for (unsigned opcode = 0; opcode < 256; ++opcode) {
        const std::string notation = Disassembly[opcode];
        SCOPED_TRACE(testing::Message() << "opcode " << std::hex << opcode << ": " << notation);
        const size_t space = notation.find(' ');
        std::vector<std::string> operands;
        if (space != std::string::npos) {
            const std::string rest = notation.substr(space + 1);
            // No operand contains a comma itself, so the first one separates the two. An
            // instruction without a space has no operands at all.
            const size_t comma = rest.find(',');
            operands.push_back(rest.substr(0, comma));
            if (comma != std::string::npos) operands.push_back(rest.substr(comma + 1));
        }
        unsigned length = 1;
        // The length has to be complete before any operand is expanded, because a branch target is
        // counted from the end of the instruction.
        for (const std::string& operand : operands) length += OperandBytes(operand);
        EXPECT_EQ(OpcodeFormats[opcode].length, length);

        std::string expected = notation.substr(0, space);
        for (size_t k = 0; k < operands.size(); ++k)
            expected += (k == 0 ? " " : ",") + Expand(operands[k], Pc, static_cast<uint8_t>(opcode), Byte1, Byte2, length);

        SetUp();
        char head[48];
        // SP = $FF means no indentation, so the mnemonic follows the head directly. M is 00
        // because nothing is stored at $00B1 after the reset; the instruction bytes lie at $4000.
        std::snprintf(head, sizeof head, "4000  Y:00 A:00 X:00 S:FF O:%02X M:00  nvpbhizc  ", opcode);
        const std::string line = Line({.pc = Pc}, {static_cast<uint8_t>(opcode), Byte1, Byte2});
        EXPECT_EQ(line, head + expected + "\r\n");
        // TraceLine must end where the returned line ends, with nothing of a longer earlier line
        // behind it.
        EXPECT_EQ(std::strlen(TraceLine), line.size());
    }
}

TEST_F(TraceTest, PrintWritesTheLine) {
    std::string output;
    CaptureConsoleOutput(&output);
    Line({}, {0x00});
    PrintTraceLine();
    // The capture holds the address of a local string, so it is switched off before the comparison
    // and before that string goes out of scope.
    CaptureConsoleOutput(nullptr);
    EXPECT_EQ(output, std::string(TraceLine));
}

} // namespace
