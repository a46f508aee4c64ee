// Instruction rules particular to this emulator: the flag rules it settles
// its own way, direct-page and 16-bit wraps, which accesses reach the I/O
// registers and in which order, and the no-interrupt forms. The published
// behaviour of every opcode is checked against the external vectors in
// test_spc700_vectors.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "spc700/cpu.h"
#include "spc700/io.h"
#include "tests/support/program_state.h"
#include "tests/support/spc_emitter.h"

namespace {

// Code starts above the direct page and the stack page, so the cases can fill $0000-$01FF with
// data without touching the instruction under test. Expected PC values are written relative to it.
constexpr uint16_t Origin = 0x0200;
using namespace PSW;

// One byte of SPC memory, used both to prepare a case and to state what must be there afterwards.
struct Poke {
    uint16_t address;
    uint8_t value;
};

// What a case promises. An optional left empty is not checked. The flags compare as (psw &
// flagMask) == flags, so a bit set in flags but missing from flagMask could never match, and a bit
// in flagMask alone demands that the flag is clear.
struct Expect {
    std::optional<uint8_t> a{}, x{}, y{}, sp{};
    std::optional<uint16_t> pc{};
    uint8_t flagMask = 0; // internal order
    uint8_t flags = 0;
    std::vector<Poke> memory{};
    std::optional<uint32_t> cycles{}; // of all steps together
};

// One table row. The fields before expect are filled by position, so their order is part of every
// table below. emit is a plain function pointer, which means the lambdas must not capture
// anything.
struct InstructionCase {
    const char* name;
    void (*emit)(SpcEmitter&);
    // Number of instructions to execute, not bytes or cycles. It has to agree with what emit
    // writes when a case uses a sequence.
    int steps = 1;
    uint8_t a = 0, x = 0, y = 0, psw = 0;
    std::vector<Poke> memory{};
    Expect expect{};
    // Last, so that only the rows about the end of the address space need to give it.
    uint16_t origin = Origin;
};

class Instructions : public ::testing::Test {
protected:
    // The tables call this again before each row, because gtest runs it once per test and not once
    // per row. Cycle expectations are absolute values of Cpu.cycleCount, so they depend on this
    // reset bringing the count back to its start.
    void SetUp() override {
        ResetProgramState();
        // The stack starts at its top: the first push goes to $01FF and leaves SP at $FE, which
        // the push cases count on.
        Cpu.sp = 0xFF;
        Cpu.nextTickTime = CyclesPerTick;
    }

    // Emits the code, prepares memory and registers, then executes exactly c.steps instructions.
    // Check reads the outcome from the global Cpu and SpcRam, so nothing may run between the two.
    void Run(const InstructionCase& c) {
        SpcEmitter code(SpcRam, c.origin);
        c.emit(code);
        // Stored straight into the array, not through an emulated write. That is how a case can
        // give a read-only port or a timer counter its starting value. The pokes follow the code,
        // so they win where both touch one address.
        for (Poke poke : c.memory) SpcRam[poke.address] = poke.value;
        Cpu.pc = c.origin;
        Cpu.a = c.a;
        Cpu.x = c.x;
        Cpu.y = c.y;
        SetPsw(c.psw);
        for (int i = 0; i < c.steps; ++i) ExecuteInstruction();
    }

    // Compares the state left by Run with the row's expectations, with the row's name attached to
    // each failure.
    static void Check(const InstructionCase& c) {
        SCOPED_TRACE(c.name);
        const Expect& e = c.expect;
        // An empty optional falls back to the register's own value, so the comparison holds by
        // itself. The cycle check at the end works the same way.
        EXPECT_EQ(Cpu.a, e.a.value_or(Cpu.a)) << "A";
        EXPECT_EQ(Cpu.x, e.x.value_or(Cpu.x)) << "X";
        EXPECT_EQ(Cpu.y, e.y.value_or(Cpu.y)) << "Y";
        EXPECT_EQ(Cpu.sp, e.sp.value_or(Cpu.sp)) << "SP";
        EXPECT_EQ(Cpu.pc, e.pc.value_or(Cpu.pc)) << "PC";
        EXPECT_EQ(Cpu.psw & e.flagMask, e.flags) << "flags";
        // Reads the array directly, so looking at a timer counter here does not clear it as an
        // emulated read would.
        for (Poke poke : e.memory) EXPECT_EQ(SpcRam[poke.address], poke.value) << "memory at " << poke.address;
        EXPECT_EQ(Cpu.cycleCount, e.cycles.value_or(Cpu.cycleCount)) << "cycles";
    }
};

TEST_F(Instructions, ArithmeticRulesOfThisEmulator) {
    // Many rows start with the opposite of the expected flags, to tell a flag that was written
    // from one that was left alone. DIV: $1234 / $10 is $123 remainder 4, so A = $23, Y = 4 and V
    // reports the lost ninth bit. TSET1: $0F & $F0 is 0, so Z is set, although a comparison of the
    // two would find them different. ADDW: C is set on entry, yet $000F + $0001 gives $0010, so
    // the carry is not added in. DAA: $9A gains $60 and $06, which wraps to $00 with C set.
    const InstructionCase cases[] = {
        {"DIV $1234 / $10: quotient beyond 255 keeps its low byte", [](SpcEmitter& e) { e.div(); }, 1, 0x34, 0x10, 0x12,
         0, {}, {.a = 0x23, .x = 0x10, .y = 0x04, .flagMask = N | Z | V | H, .flags = V, .cycles = 12}},
        {"DIV leaves H, C, I, B, P as they were", [](SpcEmitter& e) { e.div(); }, 1, 0x09, 0x03, 0x00,
         H | C | I | B, {}, {.a = 0x03, .y = 0x00, .flagMask = 0xFF & ~P, .flags = H | C | I | B}},
        {"DIV by 0", [](SpcEmitter& e) { e.div(); }, 1, 0x00, 0x00, 0x00, Z | C, {},
         {.a = 0xFF, .y = 0xFF, .flagMask = N | Z | V | H | C, .flags = N | V | H | C, .cycles = 12}},
        {"MUL 1 x 5: Z from the whole product", [](SpcEmitter& e) { e.mul(); }, 1, 0x05, 0, 0x01, Z, {},
         {.a = 0x05, .y = 0x00, .flagMask = N | Z, .flags = 0}},
        {"MUL 0 x 5", [](SpcEmitter& e) { e.mul(); }, 1, 0x05, 0, 0x00, N, {},
         {.a = 0x00, .y = 0x00, .flagMask = N | Z, .flags = Z}},
        {"MUL $80 x 2: N from bit 15", [](SpcEmitter& e) { e.mul(); }, 1, 0x02, 0, 0x80, 0, {},
         {.a = 0x00, .y = 0x01, .flagMask = N | Z, .flags = 0}},
        {"MUL $FF x $FF", [](SpcEmitter& e) { e.mul(); }, 1, 0xFF, 0, 0xFF, 0, {},
         {.a = 0x01, .y = 0xFE, .flagMask = N | Z, .flags = N}},
        {"TSET1 with A = $0F on $F0", [](SpcEmitter& e) { e.tset1Abs(0x1234); }, 1, 0x0F, 0, 0, N, {{0x1234, 0xF0}},
         {.a = 0x0F, .flagMask = N | Z, .flags = Z, .memory = {{0x1234, 0xFF}}}},
        {"TCLR1 with A = $81 on $C1", [](SpcEmitter& e) { e.tclr1Abs(0x1234); }, 1, 0x81, 0, 0, 0, {{0x1234, 0xC1}},
         {.flagMask = N | Z, .flags = N, .memory = {{0x1234, 0x40}}}},
        {"ADDW $000F + $0001: H from the low nibble", [](SpcEmitter& e) { e.addwYADp(0x20); }, 1, 0x0F, 0, 0x00, C | V,
         {{0x20, 0x01}, {0x21, 0x00}},
         {.a = 0x10, .y = 0x00, .flagMask = N | Z | H | V | C, .flags = H}},
        {"ADDW $7FFF + $0001: signed overflow", [](SpcEmitter& e) { e.addwYADp(0x20); }, 1, 0xFF, 0, 0x7F, 0,
         {{0x20, 0x01}, {0x21, 0x00}}, {.a = 0x00, .y = 0x80, .flagMask = N | Z | H | V | C, .flags = N | H | V}},
        {"ADDW $FFFF + $0001: carry and zero", [](SpcEmitter& e) { e.addwYADp(0x20); }, 1, 0xFF, 0, 0xFF, 0,
         {{0x20, 0x01}, {0x21, 0x00}}, {.a = 0x00, .y = 0x00, .flagMask = N | Z | H | V | C, .flags = Z | H | C}},
        {"SUBW $0010 - $0001: H = low-nibble borrow", [](SpcEmitter& e) { e.subwYADp(0x20); }, 1, 0x10, 0, 0x00, 0,
         {{0x20, 0x01}, {0x21, 0x00}}, {.a = 0x0F, .y = 0x00, .flagMask = N | Z | H | V | C, .flags = H | C}},
        {"SUBW $0000 - $0001: borrow", [](SpcEmitter& e) { e.subwYADp(0x20); }, 1, 0x00, 0, 0x00, C,
         {{0x20, 0x01}, {0x21, 0x00}}, {.a = 0xFF, .y = 0xFF, .flagMask = N | Z | H | V | C, .flags = N | H}},
        {"CMPW keeps H and V", [](SpcEmitter& e) { e.cmpwYADp(0x20); }, 1, 0x34, 0, 0x12, H | V,
         {{0x20, 0x34}, {0x21, 0x12}}, {.flagMask = N | Z | H | V | C, .flags = Z | H | V | C}},
        {"SBC: H = 1 when the low nibble borrowed", [](SpcEmitter& e) { e.sbcAImm(0x09); }, 1, 0x12, 0, 0, C, {},
         {.a = 0x09, .flagMask = N | Z | H | V | C, .flags = H | C}},
        {"SBC: no nibble borrow leaves H clear", [](SpcEmitter& e) { e.sbcAImm(0x01); }, 1, 0x12, 0, 0, C | H, {},
         {.a = 0x11, .flagMask = N | Z | H | V | C, .flags = C}},
        {"DAA $9A, C = 0, H = 0", [](SpcEmitter& e) { e.daa(); }, 1, 0x9A, 0, 0, 0, {},
         {.a = 0x00, .flagMask = N | Z | C, .flags = Z | C}},
        {"DAA keeps H and V", [](SpcEmitter& e) { e.daa(); }, 1, 0x01, 0, 0, H | V, {},
         {.a = 0x07, .flagMask = N | Z | H | V | C, .flags = H | V}},
        {"XCN $00", [](SpcEmitter& e) { e.xcn(); }, 1, 0x00, 0, 0, N, {}, {.a = 0x00, .flagMask = N | Z, .flags = Z}},
        {"XCN $08", [](SpcEmitter& e) { e.xcn(); }, 1, 0x08, 0, 0, Z, {}, {.a = 0x80, .flagMask = N | Z, .flags = N}},
    };
    for (const InstructionCase& c : cases) {
        // A fresh machine for each row, otherwise memory, SP and the cycle count would carry over
        // from the row before.
        SetUp();
        Run(c);
        Check(c);
    }
}

// Decimal subtraction: SBC then DAS gives the BCD difference, C = 0 meaning a
// borrow out of the two digits; decimal addition likewise with ADC, DAA.
TEST_F(Instructions, DecimalAdjustAfterAdditionAndSubtraction) {
    // Both operands and both results are packed BCD. noBorrow and carry are the C flag after DAS
    // and after DAA.
    struct DecimalCase {
        uint8_t first, second;
        uint8_t difference;
        bool noBorrow;
        uint8_t sum;
        bool carry;
    };
    // For $12 - $09, SBC leaves $09 with H set for the nibble borrow, and DAS takes off 6 to give
    // $03. The digit 9 needs no correction by itself, so this row fails if SBC and DAS disagree on
    // the sense of H. For $10 - $20, SBC leaves $F0 with C clear, and DAS takes off $60 to give
    // $90. For $45 + $38, ADC gives $7D and DAA adds 6 to reach $83.
    const DecimalCase cases[] = {
        {0x12, 0x09, 0x03, true, 0x21, false},  {0x10, 0x20, 0x90, false, 0x30, false},
        {0x00, 0x01, 0x99, false, 0x01, false}, {0x50, 0x50, 0x00, true, 0x00, true},
        {0x99, 0x99, 0x00, true, 0x98, true},   {0x45, 0x38, 0x07, true, 0x83, false},
        {0x01, 0x99, 0x02, false, 0x00, true},  {0x90, 0x09, 0x81, true, 0x99, false},
    };
    for (const DecimalCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << unsigned{c.first} << " and " << unsigned{c.second});
        SetUp();
        SpcEmitter code(SpcRam, Origin);
        // SBC takes C = 0 as a borrow coming in, so without this each difference would be one too
        // small.
        code.setc();
        code.movAImm(c.first);
        code.sbcAImm(c.second);
        code.das();
        code.movDpA(0x10);
        // The subtraction leaves C set in the rows without a borrow, and ADC would add it to the
        // sum.
        code.clrc();
        code.movAImm(c.first);
        code.adcAImm(c.second);
        code.daa();
        Cpu.pc = Origin;
        // SETC, MOV, SBC and DAS. Execution stops before the store, so A and the flags are still
        // those of DAS.
        for (int i = 0; i < 4; ++i) ExecuteInstruction();
        EXPECT_EQ(Cpu.a, c.difference);
        EXPECT_EQ((Cpu.psw & C) != 0, c.noBorrow);
        EXPECT_EQ((Cpu.psw & Z) != 0, c.difference == 0);
        // The store, CLRC, MOV, ADC and DAA. The two loop counts together must cover the nine
        // instructions emitted above.
        for (int i = 0; i < 5; ++i) ExecuteInstruction();
        EXPECT_EQ(Cpu.a, c.sum);
        EXPECT_EQ((Cpu.psw & C) != 0, c.carry);
    }
}

TEST_F(Instructions, AddressWraps) {
    // Where two addresses could be confused, both hold data and the values differ, so the result
    // tells which one was read. With pointer bytes at $00FF and $0100, [dp+X] goes to $1234; had
    // the second byte come from $0000, it would go to $5634. MOVW does the reverse and takes its
    // high byte from $0000. For $FE + 3 = $101, the direct page keeps only $01. BRA at $FFFE ends
    // at $0000, and 4 more gives $0004.
    const InstructionCase cases[] = {
        {"[dp+X] at $FF: pointer from $00FF and $0100", [](SpcEmitter& e) { e.movAIndDpX(0xFF); }, 1, 0, 0, 0, 0,
         {{0x00FF, 0x34}, {0x0100, 0x12}, {0x0000, 0x56}, {0x1234, 0xAB}}, {.a = 0xAB}},
        {"MOVW YA,$FF: high byte from $0000", [](SpcEmitter& e) { e.movwYADp(0xFF); }, 1, 0, 0, 0, 0,
         {{0x00FF, 0x34}, {0x0100, 0x12}, {0x0000, 0x56}}, {.a = 0x34, .y = 0x56}},
        {"MOV A,$FE+X: wraps in the direct page", [](SpcEmitter& e) { e.movADpX(0xFE); }, 1, 0, 3, 0, 0,
         {{0x0001, 0x5A}, {0x0101, 0xA5}}, {.a = 0x5A}},
        {"MOV A,$FE+X with P set: wraps in page 1", [](SpcEmitter& e) { e.movADpX(0xFE); }, 1, 0, 3, 0, P,
         {{0x0001, 0x5A}, {0x0101, 0xA5}}, {.a = 0xA5}},
        {"MOV A,!$FFFE+X: wraps in 64 KB", [](SpcEmitter& e) { e.movAAbsX(0xFFFE); }, 1, 0, 3, 0, 0,
         {{0x0001, 0x5A}, {0x0101, 0xA5}}, {.a = 0x5A}},
        {"BRA at $FFFE +4 lands at $0004", [](SpcEmitter& e) { e.BranchRaw(0x2F, 4); }, 1, 0, 0, 0, 0, {},
         {.pc = 0x0004, .cycles = 4}, 0xFFFE},
        {"NOP at $FFFF continues at $0000", [](SpcEmitter& e) { e.nop(); }, 1, 0, 0, 0, 0, {}, {.pc = 0x0000}, 0xFFFF},
        {"mem.bit is absolute, not direct-page", [](SpcEmitter& e) { e.mov1CBit(0x0010, 7); }, 1, 0, 0, 0, P,
         {{0x0010, 0x80}, {0x0110, 0x00}}, {.flagMask = C, .flags = C}},
        {"PUSH at SP $00 wraps to $FF", [](SpcEmitter& e) {
             // A row has no field for SP, so the code loads it through X; that accounts for two of
             // the four steps. The first push writes $0100 and wraps SP to $FF, the second writes
             // $01FF and leaves $FE.
             e.movXImm(0x00);
             e.movSpX();
             e.pushA();
             e.pushA();
         }, 4, 0x42, 0, 0, 0, {}, {.sp = 0xFE, .memory = {{0x0100, 0x42}, {0x01FF, 0x42}}}},
    };
    for (const InstructionCase& c : cases) {
        SetUp();
        Run(c);
        Check(c);
    }
    // [dp]+Y at $01FF: the pointer's high byte is the code's own opcode byte
    // at $0200 ($F7), so the read lands at $F734 + 1.
    SetUp();
    SpcRam[0x01FF] = 0x34;
    SpcRam[0xF735] = 0x99;
    // The address is fixed here and not free to move: the opcode must sit directly after $01FF to
    // serve as the pointer's second byte.
    SpcEmitter code(SpcRam, 0x0200);
    code.movAIndDpY(0xFF);
    Cpu.pc = 0x0200;
    Cpu.y = 1;
    // P puts the direct page at $0100, so operand $FF means $01FF and the next byte is $0200.
    SetPsw(P);
    ExecuteInstruction();
    EXPECT_EQ(Cpu.a, 0x99);
}

TEST_F(Instructions, FlagAndStackFormsWithoutInterrupts) {
    // PSW bytes in memory use the processor's order, while psw and flags use the internal one: V |
    // H is pushed as $48, and the popped $20 is P. The BRK row points the vector at $FFDE to
    // $9000, so a jump would show in PC. SLEEP runs five times at 3 cycles and must still be at
    // Origin after 15. TCALL at $0200 pushes $0201, high byte first, to $01FF and then $01FE.
    const InstructionCase cases[] = {
        {"SETP clears I and moves the direct page", [](SpcEmitter& e) {
             // The load that follows shows which page is in force: $0010 holds 1 and $0110 holds
             // 2.
             e.setp();
             e.movADp(0x10);
         }, 2, 0, 0, 0, I, {{0x0010, 0x01}, {0x0110, 0x02}}, {.a = 0x02, .flagMask = P | I, .flags = P}},
        {"CLRP moves the direct page back", [](SpcEmitter& e) {
             e.clrp();
             e.movADp(0x10);
         }, 2, 0, 0, 0, P, {{0x0010, 0x01}, {0x0110, 0x02}}, {.a = 0x01, .flagMask = P, .flags = 0}},
        {"POP PSW with P set moves the direct page at once", [](SpcEmitter& e) {
             // With SP at $FF the pop wraps to $0100, so that is where the row places the byte.
             e.popPsw();
             e.movADp(0x10);
         }, 2, 0, 0, 0, 0, {{0x0010, 0x01}, {0x0110, 0x02}, {0x0100, 0x20}}, {.a = 0x02, .sp = 0x00}},
        {"PUSH PSW stores the processor's own order", [](SpcEmitter& e) { e.pushPsw(); }, 1, 0, 0, 0, V | H, {},
         {.sp = 0xFE, .memory = {{0x01FF, 0x48}}}},
        {"CLRV clears V and H", [](SpcEmitter& e) { e.clrv(); }, 1, 0, 0, 0, 0xFF, {},
         {.flagMask = 0xFF, .flags = 0xFF & ~(V | H)}},
        {"BRK: no push, no jump, flags kept", [](SpcEmitter& e) { e.brk(); }, 1, 0, 0, 0, N | I, {{0xFFDE, 0x00}, {0xFFDF, 0x90}},
         {.sp = 0xFF, .pc = Origin + 1, .flagMask = 0xFF, .flags = N | I, .memory = {{0x01FF, 0}}, .cycles = 8}},
        {"RETI: nothing popped, flags kept", [](SpcEmitter& e) { e.reti(); }, 1, 0, 0, 0, Z | B, {},
         {.sp = 0xFF, .pc = Origin + 1, .flagMask = 0xFF, .flags = Z | B, .cycles = 6}},
        {"SLEEP stays on itself", [](SpcEmitter& e) { e.sleep(); }, 5, 0, 0, 0, 0, {}, {.pc = Origin, .cycles = 15}},
        {"STOP stays on itself", [](SpcEmitter& e) { e.stop(); }, 1, 0, 0, 0, 0, {}, {.pc = Origin, .cycles = 3}},
        {"MOVW dp,YA costs 4", [](SpcEmitter& e) { e.movwDpYA(0x30); }, 1, 0x34, 0, 0x12, 0, {},
         {.memory = {{0x30, 0x34}, {0x31, 0x12}}, .cycles = 4}},
        {"TCALL 15 pushes PC+1 and jumps through $FFC0", [](SpcEmitter& e) { e.tcall(15); }, 1, 0, 0, 0, 0,
         {{0xFFC0, 0x00}, {0xFFC1, 0x30}},
         {.sp = 0xFD, .pc = 0x3000, .memory = {{0x01FF, 0x02}, {0x01FE, 0x01}}, .cycles = 8}},
        {"PCALL pushes PC+2 and jumps into page $FF", [](SpcEmitter& e) { e.pcall(0x40); }, 1, 0, 0, 0, 0, {},
         {.sp = 0xFD, .pc = 0xFF40, .memory = {{0x01FF, 0x02}, {0x01FE, 0x02}}, .cycles = 6}},
    };
    for (const InstructionCase& c : cases) {
        SetUp();
        Run(c);
        Check(c);
    }
}

// Taken branches cost 2 more than the table's count; BRA's count includes it.
TEST_F(Instructions, BranchCycles) {
    // One branch with its starting flags and Y, the only inputs these conditions depend on.
    struct BranchCase {
        const char* name;
        void (*emit)(SpcEmitter&);
        uint8_t psw, y;
        uint32_t cycles;
        uint16_t pc;
    };
    // Displacements count from the byte after the two-byte instruction, so -2 leads back to
    // Origin. BEQ costs 2, or 4 when taken; DBNZ Y costs 4, or 6. DBNZ decrements before it tests:
    // Y = 1 becomes 0 and falls through, Y = 2 becomes 1 and branches.
    const BranchCase cases[] = {
        {"BEQ not taken", [](SpcEmitter& e) { e.BranchRaw(0xF0, 0x10); }, 0, 0, 2, Origin + 2},
        {"BEQ taken", [](SpcEmitter& e) { e.BranchRaw(0xF0, 0x10); }, Z, 0, 4, Origin + 2 + 0x10},
        {"BRA", [](SpcEmitter& e) { e.BranchRaw(0x2F, -2); }, 0, 0, 4, Origin},
        {"DBNZ Y to 0", [](SpcEmitter& e) { e.BranchRaw(0xFE, -2); }, 0, 1, 4, Origin + 2},
        {"DBNZ Y taken", [](SpcEmitter& e) { e.BranchRaw(0xFE, -2); }, 0, 2, 6, Origin},
    };
    for (const BranchCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        SpcEmitter code(SpcRam, Origin);
        c.emit(code);
        Cpu.pc = Origin;
        Cpu.y = c.y;
        SetPsw(c.psw);
        ExecuteInstruction();
        EXPECT_EQ(Cpu.cycleCount, c.cycles);
        EXPECT_EQ(Cpu.pc, c.pc);
    }
}

// Which accesses reach the I/O registers, and in which order.
TEST_F(Instructions, RegisterAccessesThroughDataOperands) {
    // A timer counter is cleared by the read, so its byte afterwards shows whether the register
    // was reached. CBNE with A = 3 and a count of 3 must fall through; a second read would find 0
    // and branch. INC reads 5, sets the flags for 6, and the counter still ends at 0 because the
    // write is dropped. With P set, direct-page $FD means $01FD and the count of 2 stays, while
    // the absolute form !$00FD still reaches the counter.
    const InstructionCase cases[] = {
        {"MOV A,$F4 reads input port 0", [](SpcEmitter& e) { e.movADp(0xF4); }, 1, 0, 0, 0, 0,
         {{0x00F4, 0x5A}, {0x01F4, 0xA5}}, {.a = 0x5A}},
        {"MOV A,$F4 with P set reads $01F4", [](SpcEmitter& e) { e.movADp(0xF4); }, 1, 0, 0, 0, P,
         {{0x00F4, 0x5A}, {0x01F4, 0xA5}}, {.a = 0xA5}},
        {"BBS $FD.0 with the counter at 1 branches and clears it", [](SpcEmitter& e) { e.Bytes(std::array<uint8_t, 3>{0x03, 0xFD, 0x10}); },
         1, 0, 0, 0, 0, {{0x00FD, 0x01}}, {.pc = Origin + 3 + 0x10, .memory = {{0x00FD, 0x00}}, .cycles = 7}},
        {"INC $FD clears the counter and writes nothing", [](SpcEmitter& e) { e.incDp(0xFD); }, 1, 0, 0, 0, 0,
         {{0x00FD, 0x05}}, {.flagMask = N | Z, .flags = 0, .memory = {{0x00FD, 0x00}}}},
        {"CBNE $FE reads and clears the counter", [](SpcEmitter& e) { e.Bytes(std::array<uint8_t, 3>{0x2E, 0xFE, 0x10}); },
         1, 0x03, 0, 0, 0, {{0x00FE, 0x03}}, {.pc = Origin + 3, .memory = {{0x00FE, 0x00}}}},
        {"MOVW YA,$FC reads the target, then clears $FD", [](SpcEmitter& e) { e.movwYADp(0xFC); }, 1, 0, 0, 0, 0,
         {{0x00FC, 0x20}, {0x00FD, 0x07}}, {.a = 0x20, .y = 0x07, .memory = {{0x00FC, 0x20}, {0x00FD, 0x00}}}},
        {"MOV A,!$00FD reads the counter with P set", [](SpcEmitter& e) { e.movAAbs(0x00FD); }, 1, 0, 0, 0, P,
         {{0x00FD, 0x02}}, {.a = 0x02, .memory = {{0x00FD, 0x00}}}},
        {"MOV A,$FD with P set is plain memory", [](SpcEmitter& e) { e.movADp(0xFD); }, 1, 0, 0, 0, P,
         {{0x00FD, 0x02}, {0x01FD, 0x00}}, {.a = 0x00, .memory = {{0x00FD, 0x02}}, .cycles = 3}},
        {"MOV $F4,#$12: the port keeps the capture's value", [](SpcEmitter& e) { e.movDpImm(0xF4, 0x12); }, 1, 0, 0,
         0, 0, {{0x00F4, 0x77}}, {.memory = {{0x00F4, 0x77}}}},
        {"PUSH onto $01FD does not reach the registers", [](SpcEmitter& e) { e.pushA(); }, 1, 0x09, 0, 0, 0,
         {{0x00FD, 0x05}}, {.memory = {{0x01FF, 0x09}, {0x00FD, 0x05}}}},
    };
    for (const InstructionCase& c : cases) {
        SetUp();
        Run(c);
        Check(c);
    }
}

TEST_F(Instructions, DspPortAccessOrder) {
    // CMP $F3,#imm reads the selected DSP register and writes nothing.
    DspRegisters[0x0C] = 0x40;
    // Bit 7 of the selector is ignored on this read: $8C selects register $0C, prepared with $40.
    SpcRam[0xF2] = 0x8C;
    SpcEmitter code(SpcRam, Origin);
    code.cmpDpImm(0xF3, 0x40);
    // MOVW $F2,YA: A selects the register, then Y is written to it.
    code.movwDpYA(0xF2);
    // INCW $F2: low read, high read, high written (to the register $F2 still
    // selects), then low written.
    code.incwDp(0xF2);
    // The three instructions lie one after another and are executed singly, with state checked and
    // prepared between them. PC is set only once.
    Cpu.pc = Origin;
    ExecuteInstruction();
    // Z and C together mean equal operands, so the compare saw the register's $40 and not the byte
    // in memory at $F3.
    EXPECT_EQ(Cpu.psw & (Z | C), Z | C);
    EXPECT_EQ(DspRegisters[0x0C], 0x40);

    // If Y were written before the selector changed, $66 would land in register $0C instead of
    // $2C.
    Cpu.a = 0x2C;
    Cpu.y = 0x66;
    ExecuteInstruction();
    EXPECT_EQ(SpcRam[0xF2], 0x2C);
    EXPECT_EQ(DspRegisters[0x2C], 0x66);

    // The word read is $10FF: $FF from the selector and $10 from register $7F. Adding 1 gives
    // $1100, so $11 belongs in $7F and $00 in the selector.
    SpcRam[0xF2] = 0xFF;
    DspRegisters[0x7F] = 0x10;
    DspRegisters[0x00] = 0x00;
    ExecuteInstruction();
    EXPECT_EQ(DspRegisters[0x7F], 0x11);
    // Were the low byte written first, the selector would already be 0 and the $11 would arrive
    // here.
    EXPECT_EQ(DspRegisters[0x00], 0x00);
    EXPECT_EQ(SpcRam[0xF2], 0x00);
}

// (X),(Y) reads (Y) first and dp(d),dp(s) its source first: with both
// operands on one counter, the first read takes the count (the second
// operand of the compare) and the second finds 0, so 0 - 3 borrows.
TEST_F(Instructions, CompoundFormsReadInOrder) {
    struct OrderCase {
        const char* name;
        void (*emit)(SpcEmitter&);
    };
    // The two operand addresses come from X and Y in the first row and from the instruction bytes
    // in the second.
    const OrderCase cases[] = {
        {"CMP (X),(Y)", [](SpcEmitter& e) { e.cmpXIndYInd(); }},
        {"CMP dp,dp", [](SpcEmitter& e) { e.cmpDpDp(0xFE, 0xFE); }},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        SpcEmitter code(SpcRam, Origin);
        c.emit(code);
        SpcRam[0xFE] = 0x03;
        Cpu.pc = Origin;
        // Both index registers point at the counter. The dp,dp form makes no use of them.
        Cpu.x = Cpu.y = 0xFE;
        ExecuteInstruction();
        // 0 - 3 is $FD: N set, C clear for the borrow, Z clear. Reading in the other order would
        // compute 3 - 0 and give C without N.
        EXPECT_EQ(Cpu.psw & (N | Z | C), N);
        EXPECT_EQ(SpcRam[0xFE], 0x00);
        // The flags show the order of the reads; PlayClock having moved is taken as the sign that
        // the later read met an empty counter.
        EXPECT_GT(PlayClock.load(), 0u) << "the second read found the counter at 0";
    }
}

} // namespace
