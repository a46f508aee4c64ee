// The test toolkit itself: emitter encodings and branch patching, the offsets
// of the capture files, and the BRR encoder against the program's decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/loader.h"
#include "dsp/samples.h"
#include "spc700/flags.h"
#include "spc700/memory.h"
#include "tests/support/brr_encoder.h"
#include "tests/support/capture_builder.h"
#include "tests/support/spc_emitter.h"

namespace {

// Runs one emitting function in a fresh emitter and returns the bytes from the origin up to where
// its position ends. Finish comes first, since it throws if a label was used but never bound. The
// function must leave the position at the end of its code: after an Org elsewhere, the range would
// no longer be what it wrote.
std::vector<uint8_t> Emit(const std::function<void(SpcEmitter&)>& emit, uint16_t origin = 0x0200) {
    SpcEmitter e(origin);
    emit(e);
    e.Finish();
    return e.Bytes(origin, e.Pc());
}

// The bytes are expected in memory order from the origin, opcode first.
struct EncodingCase {
    const char* form;
    std::function<void(SpcEmitter&)> emit;
    std::vector<uint8_t> bytes;
};

// Several opcodes carry a number in their top bits, so the rows pin that arithmetic too: SET1 bit
// 5 is 5 << 5 | 0x02 = 0xA2, CLR1 bit 7 is 7 << 5 | 0x12 = 0xF2, TCALL 15 is 15 << 4 | 1 = 0xF1.
// For MOV1 the word is 6 << 13 | 0x0123 = 0xC123, stored low byte first.
TEST(SpcEmitter, EncodesOperandsInTheProcessorsOrder) {
    const std::vector<EncodingCase> cases = {
        {"MOV A,#$12", [](SpcEmitter& e) { e.movAImm(0x12); }, {0xE8, 0x12}},
        {"MOV A,$F4", [](SpcEmitter& e) { e.movADp(0xF4); }, {0xE4, 0xF4}},
        {"MOV !$1234,A", [](SpcEmitter& e) { e.movAbsA(0x1234); }, {0xC5, 0x34, 0x12}},
        {"MOV A,[$10+X]", [](SpcEmitter& e) { e.movAIndDpX(0x10); }, {0xE7, 0x10}},
        {"MOV A,[$10]+Y", [](SpcEmitter& e) { e.movAIndDpY(0x10); }, {0xF7, 0x10}},
        {"MOV A,(X)+", [](SpcEmitter& e) { e.movAXIncInd(); }, {0xBF}},
        // Immediate first, then the destination.
        {"MOV $F2,#$4C", [](SpcEmitter& e) { e.movDpImm(0xF2, 0x4C); }, {0x8F, 0x4C, 0xF2}},
        // Source first, then the destination.
        {"MOV $F3,$01", [](SpcEmitter& e) { e.movDpDp(0xF3, 0x01); }, {0xFA, 0x01, 0xF3}},
        {"ADC $20,$21", [](SpcEmitter& e) { e.adcDpDp(0x20, 0x21); }, {0x89, 0x21, 0x20}},
        {"CMP $30,#$05", [](SpcEmitter& e) { e.cmpDpImm(0x30, 0x05); }, {0x78, 0x05, 0x30}},
        {"SBC A,!$1234+Y", [](SpcEmitter& e) { e.sbcAAbsY(0x1234); }, {0xB6, 0x34, 0x12}},
        {"EOR (X),(Y)", [](SpcEmitter& e) { e.eorXIndYInd(); }, {0x59}},
        {"ROR !$0300", [](SpcEmitter& e) { e.rorAbs(0x0300); }, {0x6C, 0x00, 0x03}},
        {"LSR A", [](SpcEmitter& e) { e.lsrA(); }, {0x5C}},
        {"SET1 $40.5", [](SpcEmitter& e) { e.set1Dp(0x40, 5); }, {0xA2, 0x40}},
        {"CLR1 $40.7", [](SpcEmitter& e) { e.clr1Dp(0x40, 7); }, {0xF2, 0x40}},
        // mem.bit: the bit number in the top three bits of the word.
        {"MOV1 C,$0123.6", [](SpcEmitter& e) { e.mov1CBit(0x0123, 6); }, {0xAA, 0x23, 0xC1}},
        {"MOVW YA,$08", [](SpcEmitter& e) { e.movwYADp(0x08); }, {0xBA, 0x08}},
        {"TCALL 15", [](SpcEmitter& e) { e.tcall(15); }, {0xF1}},
        {"MOV X,!$0102 / MOV !$0102,Y", [](SpcEmitter& e) { e.movXAbs(0x0102); e.movAbsY(0x0102); },
         {0xE9, 0x02, 0x01, 0xCC, 0x02, 0x01}},
    };
    for (const EncodingCase& c : cases) EXPECT_EQ(Emit(c.emit), c.bytes) << c.form;
}

// A displacement counts from the end of the branch instruction and is its last byte. For BNE at
// 0x0200 the forward one is 2, over the two NOPs; the second BNE ends at 0x0206, so going back to
// 0x0200 takes -6, 0xFA. The three-byte forms make the way back 8 bytes, 0xF8.
TEST(SpcEmitter, PatchesBranchesToLabels) {
    struct BranchCase {
        const char* form;
        std::function<void(SpcEmitter&, SpcLabel)> branch;
        std::vector<uint8_t> bytes; // a forward branch over two NOPs, then a backward one to its start
    };
    const std::vector<BranchCase> cases = {
        {"BNE", [](SpcEmitter& e, SpcLabel l) { e.bne(l); }, {0xD0, 0x02, 0x00, 0x00, 0xD0, 0xFA}},
        {"DBNZ Y", [](SpcEmitter& e, SpcLabel l) { e.dbnzY(l); }, {0xFE, 0x02, 0x00, 0x00, 0xFE, 0xFA}},
        {"CBNE $10", [](SpcEmitter& e, SpcLabel l) { e.cbneDp(0x10, l); },
         {0x2E, 0x10, 0x02, 0x00, 0x00, 0x2E, 0x10, 0xF8}},
        {"BBS $20.3", [](SpcEmitter& e, SpcLabel l) { e.bbsDp(0x20, 3, l); },
         {0x63, 0x20, 0x02, 0x00, 0x00, 0x63, 0x20, 0xF8}},
        {"DBNZ $30", [](SpcEmitter& e, SpcLabel l) { e.dbnzDp(0x30, l); },
         {0x6E, 0x30, 0x02, 0x00, 0x00, 0x6E, 0x30, 0xF8}},
    };
    for (const BranchCase& c : cases) {
        // The same branch is emitted once to a label with no address yet, which has to be patched
        // later, and once to a label already bound, whose displacement is known at once.
        const auto bytes = Emit([&](SpcEmitter& e) {
            SpcLabel start = e.Here();
            SpcLabel ahead = e.NewLabel();
            c.branch(e, ahead);
            e.nop();
            e.nop();
            e.Bind(ahead);
            c.branch(e, start);
        });
        EXPECT_EQ(bytes, c.bytes) << c.form;
    }
}

// A call operand and a data word that name the same label both receive its 16-bit address, low
// byte first, even though the label is bound only after Org has moved the position away. The end
// address given to Bytes is exclusive: five bytes from 0x0200 to 0x0204.
TEST(SpcEmitter, AbsoluteLabelsAndWrapAround) {
    SpcEmitter e(0x0200);
    SpcLabel target = e.NewLabel();
    e.call(target);
    e.Word(target);
    e.Org(0x0345);
    e.Bind(target);
    e.ret();
    e.Finish();
    EXPECT_EQ(e.Bytes(0x0200, 0x0205), (std::vector<uint8_t>{0x3F, 0x45, 0x03, 0x45, 0x03}));
    EXPECT_EQ(e.AddressOf(target), 0x0345);

    // A branch across the top of memory takes the short way round.
    SpcEmitter w(0xFFFE);
    SpcLabel low = w.NewLabel();
    // The two-byte branch fills 0xFFFE and 0xFFFF, so the next instruction is at 0x0000 and the
    // target 0x0004 is only 4 ahead. Finish is not called here: Bind alone has to patch the
    // displacement.
    w.bra(low);
    w.Org(0x0004);
    w.Bind(low);
    EXPECT_EQ(w.Image()[0xFFFE], 0x2F);
    EXPECT_EQ(w.Image()[0xFFFF], 0x04);
}

// An error shows up at the first call that can know it. A forward branch fails when its label is
// bound, a backward one when it is emitted, and a label that never gets an address fails at
// Finish.
TEST(SpcEmitter, ReportsLabelMisuse) {
    {
        SpcEmitter e(0x0200);
        SpcLabel far = e.NewLabel();
        e.bra(far);
        e.Fill(128, 0x00);
        EXPECT_THROW(e.Bind(far), std::runtime_error) << "129 bytes ahead is out of range";
    }
    {
        SpcEmitter e(0x0200);
        SpcLabel near = e.NewLabel();
        e.bra(near);
        // The branch ends at 0x0202 and the label falls at 0x0281: a displacement of 127, the
        // largest a signed byte holds.
        e.Fill(127, 0x00);
        EXPECT_NO_THROW(e.Bind(near)) << "127 bytes ahead is in range";
    }
    {
        SpcEmitter e(0x0200);
        SpcLabel back = e.Here();
        // The branch would start at 0x027F and end at 0x0281, which makes the displacement -129,
        // one below the lowest signed byte.
        e.Fill(127, 0x00);
        EXPECT_THROW(e.bne(back), std::runtime_error) << "129 bytes back is out of range";
    }
    {
        SpcEmitter e(0x0200);
        SpcLabel never = e.NewLabel();
        e.jmp(never);
        EXPECT_THROW(e.Finish(), std::runtime_error);
        EXPECT_THROW(e.AddressOf(never), std::runtime_error);
        // The failed Finish must leave the emitter usable: the label can still be bound, once. A
        // second Bind throws instead of moving the label.
        e.Bind(never);
        EXPECT_THROW(e.Bind(never), std::runtime_error);
    }
}

// ----- Capture files.

CaptureBuilder SampleCapture() {
    CaptureBuilder c;
    // The order here is PC, A, X, Y, SP, PSW, while the SPC file stores PSW before SP. The values
    // all differ, so a swap of two registers shows up in the tests.
    c.regs = {0x1234, 0x11, 0x22, 0x33, 0xEE, 0x83}; // PSW: N, Z, C in the SPC700's order
    // Neighbouring addresses differ by 7 or 8 and the same offset in the next page by 1, so a
    // block written a little off its place is noticed. Address 0x1234 gets the low byte of 0x7F6C
    // + 0x12, which is 0x7E.
    for (unsigned a = 0; a < 0x10000; ++a) c.Poke(static_cast<uint16_t>(a), static_cast<uint8_t>(a * 7 + (a >> 8)));
    // Each register holds its own number with bit 7 set, so register 0x4C reads 0xCC and none is
    // zero.
    for (uint8_t r = 0; r < 128; ++r) c.SetDsp(r, static_cast<uint8_t>(0x80 | r));
    return c;
}

TEST(CaptureBuilder, SpcFileHasTheFieldsAtTheirOffsets) {
    const CaptureBuilder c = SampleCapture();
    const std::vector<uint8_t> f = c.SpcFile();
    // The header takes 0x100 bytes, the RAM 0x10000, the DSP registers start at 0x10100, and the
    // 64 bytes at 0x101C0 end the file. The assertion stops the test here because the checks below
    // index the vector directly.
    ASSERT_EQ(f.size(), 0x10200u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 33), "SNES-SPC700 Sound File Data v0.30");
    EXPECT_EQ(f[33], 0x1A);
    EXPECT_EQ(f[34], 0x1A);
    EXPECT_EQ(f[0x25], 0x34);
    EXPECT_EQ(f[0x26], 0x12);
    EXPECT_EQ(f[0x27], 0x11); // A
    EXPECT_EQ(f[0x28], 0x22); // X
    EXPECT_EQ(f[0x29], 0x33); // Y
    EXPECT_EQ(f[0x2A], 0x83); // PSW as given
    EXPECT_EQ(f[0x2B], 0xEE); // SP
    for (unsigned a : {0x0000u, 0x00F3u, 0x1234u, 0xFFFFu}) EXPECT_EQ(f[0x100 + a], c.Peek(static_cast<uint16_t>(a)));
    EXPECT_EQ(f[0x10100 + 0x4C], 0xCC);
    EXPECT_EQ(f[0x10100 + 0x7F], 0xFF);
    // Unless SetHighRam gives other contents, the last 64 bytes of the file repeat the top of RAM.
    for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(f[0x101C0 + i], c.Peek(static_cast<uint16_t>(0xFFC0 + i)));

    CaptureBuilder separate = c;
    std::array<uint8_t, 64> high{};
    high.fill(0x5A);
    separate.SetHighRam(high);
    const std::vector<uint8_t> g = separate.SpcFile();
    EXPECT_EQ(g[0x101C0], 0x5A);
    EXPECT_EQ(g[0x100 + 0xFFC0], c.Peek(0xFFC0)) << "the RAM block keeps its own top";
}

// Reads four bytes, low byte first. The top byte is made unsigned before the shift, since a value
// of 0x80 or more would otherwise reach the sign bit of an int. There is no bounds check: at + 3
// must lie inside the file.
uint32_t Get32(const std::vector<uint8_t>& f, size_t at) {
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}

TEST(CaptureBuilder, ZstFileHasTheFieldsAtTheirOffsets) {
    const CaptureBuilder c = SampleCapture();
    const std::vector<uint8_t> f = c.ZstFile();
    // The DSP registers come last: 0x4117F + 0x80 = 0x411FF.
    ASSERT_EQ(f.size(), 0x411FFu);
    EXPECT_EQ(f[36] & 1, 1);
    // Bit 0 of byte 36 follows the soundData option, which is on by default.
    EXPECT_EQ(c.ZstFile({.soundData = false})[36] & 1, 0);
    for (unsigned a : {0x0000u, 0x00F3u, 0xFFFFu}) EXPECT_EQ(f[0x30C13 + a], c.Peek(static_cast<uint16_t>(a)));
    // The registers are 32-bit words here, in the order PC, A, X, Y, PSW, the result at +20 and SP
    // at +24.
    EXPECT_EQ(Get32(f, 0x40C23 + 0), 0x1234u);
    EXPECT_EQ(Get32(f, 0x40C23 + 4), 0x11u);
    EXPECT_EQ(Get32(f, 0x40C23 + 8), 0x22u);
    EXPECT_EQ(Get32(f, 0x40C23 + 12), 0x33u);
    EXPECT_EQ(Get32(f, 0x40C23 + 16), 0x83u);
    EXPECT_EQ(Get32(f, 0x40C23 + 24), 0xEEu);
    for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(f[0x40C53 + i], c.Peek(static_cast<uint16_t>(0xFFC0 + i)));
    EXPECT_EQ(f[0x4117F + 0x4C], 0xCC);

    // The result byte carries N and Z.
    struct ResultCase {
        uint8_t psw;
        // With -1 the builder derives the result from the PSW: Z set gives 0, N set gives 0x80,
        // neither gives 1. Another value is stored as given, even where it contradicts the PSW, as
        // in the last row.
        int option;
        uint32_t result;
    };
    for (const ResultCase rc : {ResultCase{0x02, -1, 0x00}, ResultCase{0x80, -1, 0x80}, ResultCase{0x01, -1, 0x01},
                                ResultCase{0x02, 0x80, 0x80}}) {
        CaptureBuilder r;
        r.regs.psw = rc.psw;
        EXPECT_EQ(Get32(r.ZstFile({.resultByte = rc.option}), 0x40C23 + 20), rc.result) << int(rc.psw);
    }
}

// The name is the same on each run, so the caller removes the file after use.
std::string TempPath(const char* name) {
    return std::string(::testing::TempDir()) + "varnotel_fixtures_" + name;
}

// Writes the same capture in both formats and expects the program's loader to recover the same
// memory and registers from each, apart from the flags.
TEST(CaptureBuilder, TheProgramsLoaderReadsBothFiles) {
    CaptureBuilder c = SampleCapture();
    for (const bool zst : {false, true}) {
        const std::string path = TempPath(zst ? "load.zst" : "load.spc");
        ASSERT_TRUE(zst ? c.WriteZst(path) : c.WriteSpc(path));
        // Without the reset, the second pass could succeed on values left by the first.
        ResetCaptureState();
        const Result loaded = LoadCaptureFile(path.c_str());
        // The file is removed before the result is checked, so a failed load does not leave it
        // behind.
        std::remove(path.c_str());
        ASSERT_TRUE(loaded.ok) << (loaded.message ? loaded.message : "");
        EXPECT_EQ(ResetRegisters.pc, 0x1234);
        EXPECT_EQ(ResetRegisters.a, 0x11);
        EXPECT_EQ(ResetRegisters.x, 0x22);
        EXPECT_EQ(ResetRegisters.y, 0x33);
        EXPECT_EQ(ResetRegisters.sp, 0xEE);
        // One result byte cannot say both negative and zero. 0x83 has N, Z and C set; Z makes the
        // result 0, so N is lost and 0x03 remains.
        EXPECT_EQ(ResetRegisters.psw, SwapFlagOrder[zst ? 0x03 : 0x83])
            << "ZST takes N and Z from the result byte, which is 0 for a PSW with Z set";
        EXPECT_EQ(0, std::memcmp(CaptureImage.ram, c.Ram(), 0x10000));
        EXPECT_EQ(0, std::memcmp(CaptureImage.dspRegisters, c.Dsp(), 128));
        if (zst) continue;
        // Filling the image directly gives what loading the SPC file gives.
        const SpcMemoryBlock fromFile = CaptureImage;
        const ResetRegisterSet registersFromFile = ResetRegisters;
        // Cleared again, so that LoadIntoCaptureImage has to supply everything itself. The
        // comparison then covers the whole structure, not only RAM and DSP registers.
        ResetCaptureState();
        c.LoadIntoCaptureImage();
        EXPECT_EQ(0, std::memcmp(&CaptureImage, &fromFile, sizeof fromFile));
        EXPECT_EQ(ResetRegisters.psw, registersFromFile.psw);
        EXPECT_EQ(ResetRegisters.pc, registersFromFile.pc);
    }
    ResetCaptureState();
}

// ----- BRR encoder.

std::vector<int16_t> Wave(const char* kind, size_t n) {
    // A kind that matches no name leaves every sample 0.
    std::vector<int16_t> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        double v = 0;
        if (std::string(kind) == "sine") v = 20000 * std::sin(2 * std::numbers::pi * t / 37.0);
        // The level changes every 24 samples, so half of the changes fall in the middle of a
        // 16-sample block.
        if (std::string(kind) == "square") v = (i / 24) % 2 ? 32767 : -32768;
        // The values run from -3 to 3 and fit a signed 4-bit code without any scaling.
        if (std::string(kind) == "small") v = static_cast<double>(static_cast<int>(i % 7) - 3);
        pcm[i] = static_cast<int16_t>(std::lround(v));
    }
    return pcm;
}

TEST(BrrEncoder, RoundTripsThroughTheProgramsDecoder) {
    struct EncoderCase {
        const char* wave;
        size_t samples;
        BrrEncodeOptions options;
        int32_t allowedError;
    };
    // The first block (and the loop block) use filter 0, so at this amplitude
    // they need range 12 and may be 2048 off.
    const std::vector<EncoderCase> cases = {
        {"sine", 160, {}, 2048},                             // a one-shot of ten blocks
        {"sine", 100, {.loop = true, .loopBlock = 3}, 2048}, // padded to seven blocks, loop inside
        {"square", 96, {}, 4096},                            // full scale: the filters clamp
        {"small", 48, {.loop = true}, 0},                    // range 0 codes it exactly
        {"silence", 0, {}, 0},                               // still one (end) block
    };
    constexpr uint16_t address = 0x1005; // not a multiple of 9: slot 0x1005 / 9
    for (const EncoderCase& c : cases) {
        const std::vector<int16_t> pcm = Wave(c.wave, c.samples);
        const BrrEncoding enc = EncodeBrr(pcm, c.options);
        // Rounds up to whole blocks: 100 samples give 115 / 16 = 7. An empty input still gives one
        // block.
        const size_t blocks = std::max<size_t>(1, (c.samples + 15) / 16);
        ASSERT_EQ(enc.bytes.size(), 9 * blocks) << c.wave;
        ASSERT_EQ(enc.decoded.size(), 16 * blocks);
        EXPECT_LE(enc.maxError, c.allowedError) << c.wave;
        for (size_t b = 0; b < blocks; ++b) {
            // Bit 1 marks looping and is expected in every block of a looped sample; bit 0 marks
            // the end and belongs to the last block alone. Bits 2 and 3 hold the filter.
            const uint8_t header = enc.bytes[9 * b];
            EXPECT_EQ((header & 2) != 0, c.options.loop) << c.wave << " block " << b;
            EXPECT_EQ((header & 1) != 0, b + 1 == blocks) << c.wave << " block " << b;
        }
        // Filter 0 predicts nothing from earlier samples. The first block has none, and the loop
        // block is entered from two places with different ones.
        EXPECT_EQ(enc.bytes[0] >> 2 & 3, 0) << "the first block uses filter 0";
        if (c.options.loop) {
            EXPECT_EQ(enc.bytes[9 * c.options.loopBlock] >> 2 & 3, 0) << "so does the loop block";
        }
        // Two decoders must agree with the encoder's own idea of the result, bit for bit: the
        // toolkit's model here and the program's decoder below.
        EXPECT_EQ(DecodeBrrModel(enc.bytes), enc.decoded);

        std::memset(SpcRam, 0, 0x10000);
        std::memcpy(SpcRam + address, enc.bytes.data(), enc.bytes.size());
        std::memset(SampleBuffer, 0, sizeof SampleBuffer);
        int32_t p1 = 0, p2 = 0;
        const ChainResult chain = DecodeChain(address, p1, p2);
        EXPECT_EQ(chain.samples, 16 * blocks);
        EXPECT_EQ(chain.bytes, 9 * blocks);
        // The division has to come before the multiplication: 0x1005 / 9 is 455, so the output
        // starts at sample 7280. The next block, 9 bytes on, falls in slot 456, which keeps the
        // decoded chain contiguous.
        const int16_t* out = SampleBuffer + address / 9 * 16;
        EXPECT_EQ(std::vector<int16_t>(out, out + 16 * blocks), enc.decoded) << c.wave;
    }
    ResetSampleState();
}

} // namespace
