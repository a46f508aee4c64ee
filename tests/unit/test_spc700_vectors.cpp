// Runs the external single-instruction vectors (spc700-vectors/, 100 per
// opcode) through ExecuteInstruction on flat RAM and compares registers, RAM
// and cycle count. Where this emulator's rules deliberately differ from the
// hardware the vectors were made from, the difference is listed once in
// KnownDifferences and only the fields it names are left out (or compared
// inverted); everything else is compared.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "spc700/cpu.h"

namespace {

// The fields stay plain unsigned, as read from hexadecimal text, and Load narrows them to the
// processor's own widths.
struct Registers {
    unsigned pc, a, x, y, sp, psw; // psw in the SPC700's own order
};

// One line of a vector file: the state before, the state expected after and the cycles spent. The
// opcode is not a field of the line; ParseVector looks it up in ramBefore at the starting pc, so
// the RAM has to be parsed first.
struct Vector {
    std::string name;
    uint8_t opcode;
    Registers before, after;
    std::vector<std::pair<unsigned, unsigned>> ramBefore, ramAfter;
    unsigned cycles;

    // An address the vector does not list reads as 0, which matches the cleared RAM that Load
    // leaves, so the predicates below judge the same bytes the instruction will meet.
    uint8_t RamBefore(unsigned address) const {
        for (auto [at, value] : ramBefore) {
            if (at == address) return static_cast<uint8_t>(value);
        }
        return 0;
    }
    // n counts from the opcode, so 1 is the first operand byte. The mask wraps the address: with
    // pc = $FFFF, operand 1 is read from $0000.
    uint8_t Operand(unsigned n) const { return RamBefore((before.pc + n) & 0xFFFF); }
    bool PSet() const { return (before.psw & 0x20) != 0; }
};

// Fields a difference leaves out of the comparison.
enum Field : unsigned {
    // Each field has its own bit, so an entry can name several and Compare can OR the entries
    // together.
    FieldA = 1, FieldX = 2, FieldY = 4, FieldSp = 8, FieldPc = 16, FieldCycles = 32, FieldRam = 64,
};

// Flags in the SPC700's own order (as in the vectors).
constexpr unsigned FlagN = 0x80, FlagV = 0x40, FlagB = 0x10, FlagH = 0x08, FlagI = 0x04, FlagZ = 0x02,
                   FlagC = 0x01, AllFlags = 0xFF;

bool IsOneOf(const Vector& v, std::initializer_list<unsigned> opcodes) {
    for (unsigned opcode : opcodes) {
        if (v.opcode == opcode) return true;
    }
    return false;
}

// [dp+X] whose pointer sits at the last byte of the direct page: our pointer's
// high byte is the next byte in memory, the hardware wraps within the page.
bool IndirectXAtPageEnd(const Vector& v) {
    // The low five bits pick $07, $27 and so on up to $E7, the whole [dp+X] column. With d = $F0
    // and X = $0F the pointer's low byte is at offset $FF, and the two rules then disagree on
    // where its high byte lies.
    return (v.opcode & 0x1F) == 0x07 && ((v.Operand(1) + v.before.x) & 0xFF) == 0xFF;
}
// Y is added only after the pointer has been fetched, so d alone decides whether the pointer
// straddles the page end.
bool IndirectYAtPageEnd(const Vector& v) { return (v.opcode & 0x1F) == 0x17 && v.Operand(1) == 0xFF; }

bool MulFlagsDiffer(const Vector& v) {
    if (v.opcode != 0xCF) return false;
    unsigned product = v.before.y * v.before.a;
    bool wholeZero = product == 0, highZero = (product >> 8) == 0;
    // The rules disagree only when a non-zero product has a zero high byte: Y = 1, A = 5 gives 5,
    // which is not zero as a whole but is zero in its high byte. With a product of 0 both tests
    // are true and the flags are compared as usual.
    return wholeZero != highZero;
}

// The hardware's divider gives other results when the quotient does not fit
// in 9 bits or X is 0.
bool DivOutOfRange(const Vector& v) {
    if (v.opcode != 0x9E) return false;
    // YA / X stays below 512 exactly when Y < 2X. For X = $10, YA = $1FFF gives $1FF, which still
    // fits in 9 bits, while YA = $2000 gives $200, which does not.
    return v.before.x == 0 || v.before.y >= 2 * v.before.x;
}

// DAS: with the low digit in range, H alone decides the 6 adjustment, and our
// H means "borrowed" where the hardware's means "did not borrow".
bool DasLowDigitByH(const Vector& v) { return v.opcode == 0xBE && (v.before.a & 0x0F) <= 9; }

// One row of a difference list. The three text members are only printed in the summary; applies
// and the three masks steer the comparison. Rows are kept non-const because Compare raises count.
struct KnownDifference {
    const char* instruction;
    const char* differs;
    const char* why;
    bool (*applies)(const Vector&);
    unsigned fields;        // left out
    unsigned flagsIgnored;  // left out, SPC700 order
    unsigned flagsInverted; // ours is the inverse of the vector's
    unsigned count = 0;
};

// Several rows may apply to one vector, and their masks add up, so the order of rows has no effect
// on the result. A DIV with X = 0 matches both DIV rows and leaves out H as well as A, Y, N, Z and
// V.
KnownDifference KnownDifferences[] = {
    {"$DA MOVW dp,YA", "cycles 4, not 5", "our cycle table charges 4",
     [](const Vector& v) { return v.opcode == 0xDA; }, FieldCycles, 0, 0},
    {"$EF SLEEP, $FF STOP", "PC stays on the opcode, 3 cycles", "the processor repeats them while time goes on; the "
     "vectors cut the halt off after 7 cycles at PC+1",
     [](const Vector& v) { return IsOneOf(v, {0xEF, 0xFF}); }, FieldPc | FieldCycles, 0, 0},
    {"$0F BRK", "no push, no jump, B and I unchanged", "there is no interrupt: BRK only steps past itself",
     [](const Vector& v) { return v.opcode == 0x0F; }, FieldPc | FieldSp | FieldRam, FlagB | FlagI, 0},
    {"$7F RETI", "nothing popped, PSW unchanged", "there is no interrupt: RETI only steps past itself",
     [](const Vector& v) { return v.opcode == 0x7F; }, FieldPc | FieldSp, AllFlags, 0},
    {"$40 SETP", "I cleared", "our SETP clears I as well", [](const Vector& v) { return v.opcode == 0x40; }, 0,
     FlagI, 0},
    {"$0E TSET1, $4E TCLR1", "N and Z", "ours come from (m AND A); the hardware's from A - m",
     [](const Vector& v) { return IsOneOf(v, {0x0E, 0x4E}); }, 0, FlagN | FlagZ, 0},
    {"$CF MUL, product with Y = 0 xor product = 0", "N and Z", "our N and Z come from the whole 16-bit product",
     MulFlagsDiffer, 0, FlagN | FlagZ, 0},
    {"$9E DIV", "H", "our DIV leaves H unchanged for a non-zero divisor and sets it for X = 0",
     [](const Vector& v) { return v.opcode == 0x9E; }, 0, FlagH, 0},
    {"$9E DIV, X = 0 or Y >= 2X", "A, Y, N, Z, V", "we divide exactly (A = quotient mod 256, Y = remainder; "
     "X = 0 gives $FF, $FF), the hardware's divider does not",
     DivOutOfRange, FieldA | FieldY, FlagN | FlagZ | FlagV, 0},
    {"SBC ($A4-$A9, $B4-$B9)", "H inverted", "our H after a subtraction is 1 when the low nibble borrowed",
     [](const Vector& v) { return (v.opcode & 0xE0) == 0xA0 && ((v.opcode & 0x0F) >= 4 && (v.opcode & 0x0F) <= 9); },
     0, 0, FlagH},
    {"$7A ADDW, $9A SUBW", "H", "our H is taken from the low nibble of the low byte (bit 3), not from bit 11, and "
     "after SUBW means a borrow",
     [](const Vector& v) { return IsOneOf(v, {0x7A, 0x9A}); }, 0, FlagH, 0},
    {"$BE DAS, low digit <= 9", "A, N, Z", "the 6 adjustment follows our H convention (1 = the low nibble borrowed)",
     DasLowDigitByH, FieldA, FlagN | FlagZ, 0},
    {"[dp+X] with d + X = $FF", "A, PSW, RAM", "our pointer's high byte is the first byte of the next page; the "
     "vectors wrap within the page (and leave that byte out of their RAM)",
     IndirectXAtPageEnd, FieldA | FieldRam, AllFlags, 0},
    {"[dp]+Y with d = $FF", "A, PSW, RAM", "as for [dp+X]", IndirectYAtPageEnd, FieldA | FieldRam, AllFlags, 0},
};

// Under the chip's rules (the option exact) no difference is left out; these
// are the vectors that disagree with the chip's documented behaviour.
KnownDifference VectorsAgainstTheChip[] = {
    {"$EF SLEEP, $FF STOP", "cycles 3, not 7", "the chip takes 3 cycles and then halts for good; the vectors go on "
     "counting cycles for 4 more bus reads after the opcode, which a halted processor never completes",
     [](const Vector& v) { return IsOneOf(v, {0xEF, 0xFF}); }, FieldCycles, 0, 0},
};

bool ParseRegisters(std::istringstream& in, Registers& r) {
    in >> std::hex >> r.pc >> r.a >> r.x >> r.y >> r.sp >> r.psw;
    // The stream fails if any of the six numbers is missing or is not hexadecimal, so one test at
    // the end covers them all.
    return static_cast<bool>(in);
}

std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t bar = line.find(" | ", start);
        // The last field has no bar after it and takes the rest of the line. Even an empty line
        // therefore yields one field, an empty one.
        fields.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) return fields;
        // The separator is three characters long, a bar with a space on each side, and the next
        // field starts after it.
        start = bar + 3;
    }
}

bool ParseRam(const std::string& text, std::vector<std::pair<unsigned, unsigned>>& ram) {
    std::istringstream in(text);
    std::string item;
    // Items are address=value pairs in hexadecimal, split at white space. Empty text is valid and
    // leaves the list empty.
    while (in >> item) {
        unsigned address = 0, value = 0;
        if (std::sscanf(item.c_str(), "%x=%x", &address, &value) != 2) return false;
        ram.emplace_back(address, value);
    }
    return true;
}

bool ParseVector(const std::string& line, Vector& v) {
    std::vector<std::string> fields = SplitFields(line);
    // The order is name, registers before, RAM before, registers after, RAM after, cycles, then
    // one more field. A line with any other number of fields is refused.
    if (fields.size() != 7) return false;
    v.name = fields[0];
    std::istringstream before(fields[1]), after(fields[3]);
    if (!ParseRegisters(before, v.before) || !ParseRegisters(after, v.after)) return false;
    if (!ParseRam(fields[2], v.ramBefore) || !ParseRam(fields[4], v.ramAfter)) return false;
    // The cycle count is decimal, unlike the registers and RAM.
    v.cycles = static_cast<unsigned>(std::stoul(fields[5]));
    v.opcode = v.RamBefore(v.before.pc);
    return true;
}

void Load(const Vector& v) {
    // All 64 KB are cleared so that nothing written by the previous vector can reach this one.
    std::memset(SpcRam, 0, 0x10000);
    for (auto [address, value] : v.ramBefore) SpcRam[address] = static_cast<uint8_t>(value);
    ForgetAllCode();
    Cpu.pc = static_cast<uint16_t>(v.before.pc);
    Cpu.a = static_cast<uint8_t>(v.before.a);
    Cpu.x = static_cast<uint8_t>(v.before.x);
    Cpu.y = static_cast<uint8_t>(v.before.y);
    Cpu.sp = static_cast<uint8_t>(v.before.sp);
    // The vectors keep the flags in the chip's order and Cpu.psw in an internal one. Compare uses
    // the same table for the way back, so the table has to be its own inverse.
    SetPsw(SwapFlagOrder[v.before.psw]);
    // Starting from 0 makes cycleCount after one instruction equal to that instruction's cost,
    // which is what RunVectors hands to Compare.
    Cpu.cycleCount = 0;
    Cpu.nextTickTime = Cpu.tickCycles;
    // RunVectors resets the processor only once before its loop, so a halt left by one vector
    // would otherwise carry over into the next.
    Cpu.halted = false;
}

// Returns the mismatches of the last run, empty when it agrees.
std::string Compare(const Vector& v, unsigned cycles, std::span<KnownDifference> differences) {
    unsigned fields = 0, flagsIgnored = 0, flagsInverted = 0;
    for (KnownDifference& difference : differences) {
        if (!difference.applies(v)) continue;
        // This counts the vectors a row applies to, whether or not the left-out values would have
        // disagreed.
        ++difference.count;
        fields |= difference.fields;
        flagsIgnored |= difference.flagsIgnored;
        flagsInverted |= difference.flagsInverted;
    }
    std::ostringstream out;
    auto check = [&](Field field, const char* what, unsigned ours, unsigned expected) {
        // Each mismatch is appended with a leading space, so an empty string means agreement and
        // several mismatches can share one line.
        if (!(fields & field) && ours != expected) out << ' ' << what << ' ' << std::hex << ours << "!=" << expected;
    };
    check(FieldPc, "pc", Cpu.pc, v.after.pc);
    check(FieldA, "a", Cpu.a, v.after.a);
    check(FieldX, "x", Cpu.x, v.after.x);
    check(FieldY, "y", Cpu.y, v.after.y);
    check(FieldSp, "sp", Cpu.sp, v.after.sp);
    check(FieldCycles, "cycles", cycles, v.cycles);
    unsigned psw = SwapFlagOrder[Cpu.psw];
    unsigned compared = AllFlags & ~flagsIgnored;
    // Inverting flips the expected bit before the masked comparison: for SBC a vector with H = 1
    // demands H = 0 from us. An ignored flag is masked out on both sides, so ignoring wins over
    // inverting when two rows apply. The message prints the vector's own value, before inversion.
    if ((psw & compared) != ((v.after.psw ^ flagsInverted) & compared)) {
        out << " psw " << std::hex << psw << "!=" << v.after.psw;
    }
    // directPageBase repeats what P says, $100 when set and 0 when clear. It is tested against our
    // own P, so it must hold even where the flags are left out.
    if (Cpu.directPageBase != ((psw & 0x20) ? 0x100 : 0)) out << " directPageBase";
    if (!(fields & FieldRam)) {
        for (auto [address, value] : v.ramAfter) {
            // The byte is widened to unsigned because a stream would print a uint8_t as a
            // character.
            if (SpcRam[address] != value) out << " ram[" << std::hex << address << "] " << unsigned{SpcRam[address]}
                                             << "!=" << value;
        }
    }
    return out.str();
}

// Runs every vector file; differences lists what is left out of the
// comparison.
void RunVectors(bool chip, std::span<KnownDifference> differences) {
    const std::filesystem::path folder = std::filesystem::path(VARNOTEL_SHARED_DIR) / "spc700-vectors";
    // Only a missing 00.txt skips the test. Once that file is there, any other file that cannot be
    // opened is a failure.
    if (!std::filesystem::exists(folder / "00.txt")) {
        GTEST_SKIP() << "the SPC700 test vectors are missing: " << folder.string() << " (00.txt ... ff.txt)";
    }
    ResetCpuState();
    SetChipBehaviour(chip);
    unsigned total = 0, passed = 0, exact = 0;
    for (unsigned opcode = 0; opcode < 256; ++opcode) {
        char file[8];
        std::snprintf(file, sizeof file, "%02x.txt", opcode);
        std::ifstream in(folder / file);
        ASSERT_TRUE(in) << "cannot open " << (folder / file).string();
        std::string line;
        unsigned inFile = 0, failedInFile = 0;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            Vector v;
            ASSERT_TRUE(ParseVector(line, v)) << file << ": bad line: " << line;
            // A vector's opcode comes from its RAM, so this catches one that sits in the wrong
            // file before it is run.
            ASSERT_EQ(v.opcode, opcode) << v.name;
            ++inFile;
            ++total;
            Load(v);
            ExecuteInstruction();
            std::string mismatch = Compare(v, Cpu.cycleCount, differences);
            if (mismatch.empty()) {
                ++passed;
                bool listed = false;
                // Compare returns only text, so the rows are asked again here. exact counts the
                // passing vectors that no row applies to, which were compared in full.
                for (const KnownDifference& difference : differences) listed = listed || difference.applies(v);
                if (!listed) ++exact;
            } else if (++failedInFile <= 3) {
                ADD_FAILURE() << v.name << ":" << mismatch;
            }
        }
        // A file cut short would otherwise pass unnoticed. The check is not fatal, so the
        // remaining opcodes still run.
        EXPECT_EQ(inFile, 100u) << file;
        EXPECT_EQ(failedInFile, 0u) << "mismatches in " << file << " (the first three are shown)";
    }
    std::cout << "[ vectors  ] " << passed << " of " << total << " vectors agree (" << exact
              << " of them untouched by any listed difference)\n";
    for (const KnownDifference& difference : differences) {
        std::cout << "[ vectors  ] " << difference.count << " x " << difference.instruction << ": "
                  << difference.differs << " (" << difference.why << ")\n";
    }
    EXPECT_EQ(passed, total);
    ResetCpuState();
}

// Each list belongs to one test, so the counts of the two runs do not mix.
TEST(Spc700Vectors, AllOpcodesAgreeExceptTheListedDifferences) { RunVectors(false, KnownDifferences); }

// With the chip's rules on, none of the first list's exceptions apply: everything is compared
// except the cycles of SLEEP and STOP.
TEST(Spc700Vectors, TheChipsRulesAgreeWithEveryVector) { RunVectors(true, VectorsAgainstTheChip); }

} // namespace
