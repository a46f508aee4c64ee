// A small SPC700 assembler for tests and the demo generator.
//
// SpcEmitter writes instructions into a 64 KB image: its own, or one given to
// it (for example CaptureBuilder::Ram()). Each helper emits one instruction
// form; the name says the destination first and the source second, with these
// operand words:
//   A X Y Sp     registers           Imm   #imm
//   Dp           dp                  DpX   dp+X       DpY   dp+Y
//   Abs          !abs                AbsX  !abs+X     AbsY  !abs+Y
//   XInd         (X)                 YInd  (Y)        XIncInd (X)+
//   IndDpX       [dp+X]              IndDpY [dp]+Y
// so movADp(d) is MOV A,d; movDpA(d) is MOV d,A; movDpX(d) is MOV d,X and
// movDpXA(d) is MOV d+X,A; movDpDp(dst, src) is MOV dst,src (encoded $FA src dst).
//
// Labels: NewLabel() makes one, Bind() fixes it at the current position.
// Branches and absolute references to a label that is not bound yet are
// patched when it is bound. A relative branch whose target lies out of
// -128..127 throws std::runtime_error, as does binding a label twice or
// asking for the address of an unbound one. Finish() throws when a referenced
// label was never bound.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct SpcLabel {
    int id = -1;
};

class SpcEmitter {
public:
    // Emits into an internal, zeroed 64 KB image.
    explicit SpcEmitter(uint16_t origin = 0x0200);
    // Emits into image (65,536 bytes, owned by the caller).
    SpcEmitter(uint8_t* image, uint16_t origin);

    uint8_t* Image() { return image_; }
    const uint8_t* Image() const { return image_; }
    uint16_t Pc() const { return pc_; }
    void Org(uint16_t address) { pc_ = address; }
    // The bytes from..to-1 of the image (wrapping at 64 KB).
    std::vector<uint8_t> Bytes(uint16_t from, uint16_t to) const;

    SpcLabel NewLabel();
    void Bind(SpcLabel label);
    SpcLabel Here(); // a new label bound at the current position
    bool IsBound(SpcLabel label) const;
    uint16_t AddressOf(SpcLabel label) const;
    void Finish() const;

    // Raw data.
    void Byte(uint8_t value);
    void Bytes(std::span<const uint8_t> values);
    void Word(uint16_t value);
    void Word(SpcLabel label); // the label's address, little-endian
    void Fill(uint16_t count, uint8_t value);

    // ----- The arithmetic and logic group: OR AND EOR CMP ADC SBC in their 12 forms.
#define SPC_ALU_FORMS(opA, opDp, opXInd, base)                                     \
    void opA##Dp(uint8_t dp) { Op((base) + 0x04, dp); }                             \
    void opA##Abs(uint16_t abs) { OpW((base) + 0x05, abs); }                        \
    void opA##XInd() { Emit((base) + 0x06); }                                       \
    void opA##IndDpX(uint8_t dp) { Op((base) + 0x07, dp); }                         \
    void opA##Imm(uint8_t imm) { Op((base) + 0x08, imm); }                          \
    void opDp##Dp(uint8_t dst, uint8_t src) { Op2((base) + 0x09, src, dst); }       \
    void opA##DpX(uint8_t dp) { Op((base) + 0x14, dp); }                            \
    void opA##AbsX(uint16_t abs) { OpW((base) + 0x15, abs); }                       \
    void opA##AbsY(uint16_t abs) { OpW((base) + 0x16, abs); }                       \
    void opA##IndDpY(uint8_t dp) { Op((base) + 0x17, dp); }                         \
    void opDp##Imm(uint8_t dp, uint8_t imm) { Op2((base) + 0x18, imm, dp); }        \
    void opXInd##YInd() { Emit((base) + 0x19); }
    // orADp, orAAbs, orAXInd, orAIndDpX, orAImm, orDpDp(dst, src), orADpX,
    // orAAbsX, orAAbsY, orAIndDpY, orDpImm(dp, imm), orXIndYInd; likewise and,
    // eor, cmp, adc, sbc.
    SPC_ALU_FORMS(orA, orDp, orXInd, 0x00)
    SPC_ALU_FORMS(andA, andDp, andXInd, 0x20)
    SPC_ALU_FORMS(eorA, eorDp, eorXInd, 0x40)
    SPC_ALU_FORMS(cmpA, cmpDp, cmpXInd, 0x60)
    SPC_ALU_FORMS(adcA, adcDp, adcXInd, 0x80)
    SPC_ALU_FORMS(sbcA, sbcDp, sbcXInd, 0xA0)
#undef SPC_ALU_FORMS

    // ----- Moves.
    void movADp(uint8_t dp) { Op(0xE4, dp); }
    void movAAbs(uint16_t abs) { OpW(0xE5, abs); }
    void movAXInd() { Byte(0xE6); }
    void movAIndDpX(uint8_t dp) { Op(0xE7, dp); }
    void movAImm(uint8_t imm) { Op(0xE8, imm); }
    void movADpX(uint8_t dp) { Op(0xF4, dp); }
    void movAAbsX(uint16_t abs) { OpW(0xF5, abs); }
    void movAAbsY(uint16_t abs) { OpW(0xF6, abs); }
    void movAIndDpY(uint8_t dp) { Op(0xF7, dp); }
    void movAXIncInd() { Byte(0xBF); }
    void movDpA(uint8_t dp) { Op(0xC4, dp); }
    void movAbsA(uint16_t abs) { OpW(0xC5, abs); }
    void movXIndA() { Byte(0xC6); }
    void movIndDpXA(uint8_t dp) { Op(0xC7, dp); }
    void movDpXA(uint8_t dp) { Op(0xD4, dp); }
    void movAbsXA(uint16_t abs) { OpW(0xD5, abs); }
    void movAbsYA(uint16_t abs) { OpW(0xD6, abs); }
    void movIndDpYA(uint8_t dp) { Op(0xD7, dp); }
    void movXIncIndA() { Byte(0xAF); }
    void movXImm(uint8_t imm) { Op(0xCD, imm); }
    void movXDp(uint8_t dp) { Op(0xF8, dp); }
    void movXDpY(uint8_t dp) { Op(0xF9, dp); }
    void movXAbs(uint16_t abs) { OpW(0xE9, abs); }
    void movYImm(uint8_t imm) { Op(0x8D, imm); }
    void movYDp(uint8_t dp) { Op(0xEB, dp); }
    void movYDpX(uint8_t dp) { Op(0xFB, dp); }
    void movYAbs(uint16_t abs) { OpW(0xEC, abs); }
    void movDpX(uint8_t dp) { Op(0xD8, dp); }
    void movDpYX(uint8_t dp) { Op(0xD9, dp); }
    void movAbsX(uint16_t abs) { OpW(0xC9, abs); }
    void movDpY(uint8_t dp) { Op(0xCB, dp); }
    void movDpXY(uint8_t dp) { Op(0xDB, dp); }
    void movAbsY(uint16_t abs) { OpW(0xCC, abs); }
    void movAX() { Byte(0x7D); }
    void movAY() { Byte(0xDD); }
    void movXA() { Byte(0x5D); }
    void movYA() { Byte(0xFD); }
    void movXSp() { Byte(0x9D); }
    void movSpX() { Byte(0xBD); }
    void movDpDp(uint8_t dst, uint8_t src) { Op2(0xFA, src, dst); }
    void movDpImm(uint8_t dp, uint8_t imm) { Op2(0x8F, imm, dp); }

    // ----- Compares with X and Y.
    void cmpXImm(uint8_t imm) { Op(0xC8, imm); }
    void cmpXDp(uint8_t dp) { Op(0x3E, dp); }
    void cmpXAbs(uint16_t abs) { OpW(0x1E, abs); }
    void cmpYImm(uint8_t imm) { Op(0xAD, imm); }
    void cmpYDp(uint8_t dp) { Op(0x7E, dp); }
    void cmpYAbs(uint16_t abs) { OpW(0x5E, abs); }

    // ----- Increment, decrement, shifts and rotates.
    void incA() { Byte(0xBC); }
    void incX() { Byte(0x3D); }
    void incY() { Byte(0xFC); }
    void incDp(uint8_t dp) { Op(0xAB, dp); }
    void incDpX(uint8_t dp) { Op(0xBB, dp); }
    void incAbs(uint16_t abs) { OpW(0xAC, abs); }
    void decA() { Byte(0x9C); }
    void decX() { Byte(0x1D); }
    void decY() { Byte(0xDC); }
    void decDp(uint8_t dp) { Op(0x8B, dp); }
    void decDpX(uint8_t dp) { Op(0x9B, dp); }
    void decAbs(uint16_t abs) { OpW(0x8C, abs); }
#define SPC_SHIFT_FORMS(op, base)                                    \
    void op##A() { Byte(static_cast<uint8_t>((base) + 0x11)); }        \
    void op##Dp(uint8_t dp) { Op(static_cast<uint8_t>(base), dp); }    \
    void op##DpX(uint8_t dp) { Op(static_cast<uint8_t>((base) + 0x10), dp); } \
    void op##Abs(uint16_t abs) { OpW(static_cast<uint8_t>((base) + 0x01), abs); }
    SPC_SHIFT_FORMS(asl, 0x0B)
    SPC_SHIFT_FORMS(rol, 0x2B)
    SPC_SHIFT_FORMS(lsr, 0x4B)
    SPC_SHIFT_FORMS(ror, 0x6B)
#undef SPC_SHIFT_FORMS

    // ----- Word operations, multiply, divide, decimal adjust, nibble exchange.
    void movwYADp(uint8_t dp) { Op(0xBA, dp); }
    void movwDpYA(uint8_t dp) { Op(0xDA, dp); }
    void incwDp(uint8_t dp) { Op(0x3A, dp); }
    void decwDp(uint8_t dp) { Op(0x1A, dp); }
    void addwYADp(uint8_t dp) { Op(0x7A, dp); }
    void subwYADp(uint8_t dp) { Op(0x9A, dp); }
    void cmpwYADp(uint8_t dp) { Op(0x5A, dp); }
    void mul() { Byte(0xCF); }
    void div() { Byte(0x9E); }
    void daa() { Byte(0xDF); }
    void das() { Byte(0xBE); }
    void xcn() { Byte(0x9F); }

    // ----- Bit operations. mem.bit operands are absolute addresses $0000-$1FFF.
    void set1Dp(uint8_t dp, unsigned bit) { Op(static_cast<uint8_t>(0x02 | (bit & 7) << 5), dp); }
    void clr1Dp(uint8_t dp, unsigned bit) { Op(static_cast<uint8_t>(0x12 | (bit & 7) << 5), dp); }
    void tset1Abs(uint16_t abs) { OpW(0x0E, abs); }
    void tclr1Abs(uint16_t abs) { OpW(0x4E, abs); }
    void or1C(uint16_t address, unsigned bit) { OpW(0x0A, MemBit(address, bit)); }
    void or1CNot(uint16_t address, unsigned bit) { OpW(0x2A, MemBit(address, bit)); }
    void and1C(uint16_t address, unsigned bit) { OpW(0x4A, MemBit(address, bit)); }
    void and1CNot(uint16_t address, unsigned bit) { OpW(0x6A, MemBit(address, bit)); }
    void eor1C(uint16_t address, unsigned bit) { OpW(0x8A, MemBit(address, bit)); }
    void mov1CBit(uint16_t address, unsigned bit) { OpW(0xAA, MemBit(address, bit)); }
    void mov1BitC(uint16_t address, unsigned bit) { OpW(0xCA, MemBit(address, bit)); }
    void not1Bit(uint16_t address, unsigned bit) { OpW(0xEA, MemBit(address, bit)); }

    // ----- Flags.
    void clrc() { Byte(0x60); }
    void setc() { Byte(0x80); }
    void notc() { Byte(0xED); }
    void clrv() { Byte(0xE0); }
    void clrp() { Byte(0x20); }
    void setp() { Byte(0x40); }
    void ei() { Byte(0xA0); }
    void di() { Byte(0xC0); }

    // ----- Branches to labels.
    void bra(SpcLabel target) { Branch(0x2F, target); }
    void bpl(SpcLabel target) { Branch(0x10, target); }
    void bmi(SpcLabel target) { Branch(0x30, target); }
    void bvc(SpcLabel target) { Branch(0x50, target); }
    void bvs(SpcLabel target) { Branch(0x70, target); }
    void bcc(SpcLabel target) { Branch(0x90, target); }
    void bcs(SpcLabel target) { Branch(0xB0, target); }
    void bne(SpcLabel target) { Branch(0xD0, target); }
    void beq(SpcLabel target) { Branch(0xF0, target); }
    void bbsDp(uint8_t dp, unsigned bit, SpcLabel target);
    void bbcDp(uint8_t dp, unsigned bit, SpcLabel target);
    void cbneDp(uint8_t dp, SpcLabel target);
    void cbneDpX(uint8_t dp, SpcLabel target);
    void dbnzDp(uint8_t dp, SpcLabel target);
    void dbnzY(SpcLabel target);
    // A branch with a raw displacement (for tests of wrap-around and the like).
    void BranchRaw(uint8_t opcode, int8_t displacement);

    // ----- Jumps, calls, stack.
    void jmp(SpcLabel target) { OpLabel(0x5F, target); }
    void jmp(uint16_t abs) { OpW(0x5F, abs); }
    void jmpAbsXInd(uint16_t abs) { OpW(0x1F, abs); }
    void jmpAbsXInd(SpcLabel table) { OpLabel(0x1F, table); }
    void call(SpcLabel target) { OpLabel(0x3F, target); }
    void call(uint16_t abs) { OpW(0x3F, abs); }
    void pcall(uint8_t offset) { Op(0x4F, offset); }
    void tcall(unsigned n) { Byte(static_cast<uint8_t>((n & 15) << 4 | 0x01)); }
    void ret() { Byte(0x6F); }
    void reti() { Byte(0x7F); }
    void brk() { Byte(0x0F); }
    void pushA() { Byte(0x2D); }
    void pushX() { Byte(0x4D); }
    void pushY() { Byte(0x6D); }
    void pushPsw() { Byte(0x0D); }
    void popA() { Byte(0xAE); }
    void popX() { Byte(0xCE); }
    void popY() { Byte(0xEE); }
    void popPsw() { Byte(0x8E); }

    // ----- Others.
    void nop() { Byte(0x00); }
    void sleep() { Byte(0xEF); }
    void stop() { Byte(0xFF); }

    // ----- Composite helpers.
    // MOV $F2,#reg; MOV $F3,#value: one DSP register write.
    void writeDspImm(uint8_t reg, uint8_t value) {
        movDpImm(0xF2, reg);
        movDpImm(0xF3, value);
    }
    // MOV $F2,#reg; MOV $F3,A.
    void writeDspA(uint8_t reg) {
        movDpImm(0xF2, reg);
        movDpA(0xF3);
    }
    // 256 passes of 256 DEC X / BNE: a wait of about 0.16 s of emulated time,
    // the timers untouched (X and Y end at 0).
    void busyWait() {
        movYImm(0);
        const SpcLabel outer = Here();
        movXImm(0);
        const SpcLabel inner = Here();
        decX();
        bne(inner);
        dbnzY(outer);
    }

private:
    enum class FixupKind : uint8_t { Rel8, Abs16 };
    struct Fixup {
        int label;
        uint16_t at; // the byte to patch
        FixupKind kind;
    };

    void Op(unsigned opcode, uint8_t operand) { Emit(opcode); Byte(operand); }
    void Op2(unsigned opcode, uint8_t byte1, uint8_t byte2) { Emit(opcode); Byte(byte1); Byte(byte2); }
    void OpW(unsigned opcode, uint16_t word) { Emit(opcode); Word(word); }
    void Emit(unsigned opcode) { Byte(static_cast<uint8_t>(opcode)); }
    void OpLabel(uint8_t opcode, SpcLabel target) { Byte(opcode); Word(target); }
    static uint16_t MemBit(uint16_t address, unsigned bit) {
        return static_cast<uint16_t>((address & 0x1FFF) | (bit & 7) << 13);
    }
    void Branch(uint8_t opcode, SpcLabel target);
    void Rel(SpcLabel target); // the displacement byte, last byte of a branch
    void Patch(const Fixup& fixup, uint16_t address);
    void CheckLabel(SpcLabel label) const;

    std::unique_ptr<std::array<uint8_t, 0x10000>> own_;
    uint8_t* image_;
    uint16_t pc_;
    std::vector<int32_t> labels_; // address, or -1 while unbound
    std::vector<Fixup> fixups_;
};
