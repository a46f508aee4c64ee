// BRR decoding: scaling, filters, loop parts and buffer placement.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "dsp/event_log.h"
#include "dsp/samples.h"
#include "spc700/memory.h"
#include "tests/support/brr_encoder.h"
#include "tests/support/sample_memory.h"

namespace {

// One block: header, then the eight data bytes (missing ones are 0).
void PutBlock(uint32_t address, uint8_t header, std::initializer_list<uint8_t> data) {
    // The header goes in the first byte and the data fills the next eight, so a block takes nine
    // bytes in total. Callers pass at most eight data bytes, because the copy below has no bound
    // of its own and a ninth would land in the next block's header.
    SpcRam[address] = header;
    std::memset(SpcRam + address + 1, 0, 8);
    uint32_t i = 1;
    for (uint8_t b : data) SpcRam[address + i++] = b;
}

// Copies a stretch of decoded samples into a vector, so that it can be compared as a whole with a
// model's output.
std::vector<int16_t> Buffer(uint32_t index, uint32_t count) {
    return {SampleBuffer + index, SampleBuffer + index + count};
}

// Several tests expect 0 at samples they did not write, such as the one just before a chain, so
// they depend on starting with a cleared sample buffer.
class BrrDecode : public SampleMemoryTest {};

TEST_F(BrrDecode, RangesAbove12ScaleLike12) {
    struct Case {
        unsigned range;
        int16_t minus8;
        int16_t plus7;
    };
    // A sample is its signed nibble times two to the range: at range 4, -8 * 16 = -128 and 7 * 16
    // = 112. Ranges 13 to 15 have to give the values of range 12, -8 * 4096 and 7 * 4096.
    const Case cases[] = {{0, -8, 7}, {4, -128, 112}, {12, -32768, 28672},
                          {13, -32768, 28672}, {14, -32768, 28672}, {15, -32768, 28672}};
    for (const Case& c : cases) {
        PutBlock(0x1000, BrrHeader(c.range, 0, false, true), {0x87, 0x7F, 0x10});
        int32_t p1 = 0, p2 = 0;
        DecodeChain(0x1000, p1, p2);
        // Nine bytes of memory map to sixteen samples. The division must come first, as it drops
        // the offset within the nine bytes: 4096 / 9 = 455, and 455 * 16 = 7280.
        const uint32_t at = 0x1000 / 9 * 16;
        EXPECT_EQ(SampleBuffer[at], c.minus8) << "range " << c.range;
        EXPECT_EQ(SampleBuffer[at + 1], c.plus7) << "range " << c.range;
        EXPECT_EQ(SampleBuffer[at + 3] + SampleBuffer[at + 4], 0) << "range " << c.range; // nibbles F and 1
    }
}

TEST_F(BrrDecode, FiltersFloorAndClamp) {
    struct Case {
        const char* name;
        uint8_t header;
        uint8_t firstData; // high nibble gives the first sample
        // The history before the block: p1 is the latest sample, p2 the one before it.
        int32_t p1, p2;
        int16_t expected;
    };
    // Where range and data are 0, the expected value comes from the filter alone. Filter 1 adds
    // 240/256 of p1: a p1 of -1 gives -0.94, floored to -1, while 1 gives 0.94, floored to 0. With
    // p1 = 256 and nibble 1 the sum is 240 + 1 = 241.
    const Case cases[] = {
        {"filter 0 ignores the history", BrrHeader(12, 0, false, true), 0x70, 32767, -32768, 28672},
        {"filter 1 saturates high", BrrHeader(12, 1, false, true), 0x70, 32767, 0, 32767},
        {"filter 1 floors toward minus infinity", BrrHeader(0, 1, false, true), 0x00, -1, 0, -1},
        {"filter 1 floors small positives to 0", BrrHeader(0, 1, false, true), 0x00, 1, 0, 0},
        {"filter 1 exact", BrrHeader(0, 1, false, true), 0x10, 256, 0, 241},
        {"filter 2 saturates low", BrrHeader(12, 2, false, true), 0x80, -32768, 32767, -32768},
        {"filter 2 floors", BrrHeader(0, 2, false, true), 0x00, 0, 1, -1},
        {"filter 2 exact", BrrHeader(0, 2, false, true), 0x00, 256, 256, 248},
        {"filter 3 saturates low", BrrHeader(0, 3, false, true), 0x00, -32768, 32767, -32768},
        {"filter 3 floors", BrrHeader(0, 3, false, true), 0x00, 0, 1, -1},
        {"filter 3 exact", BrrHeader(0, 3, false, true), 0x00, 256, 256, 252},
    };
    for (const Case& c : cases) {
        PutBlock(0x2000, c.header, {c.firstData});
        // DecodeChain updates the history in place, so it gets copies of the constant case values.
        int32_t p1 = c.p1, p2 = c.p2;
        const ChainResult result = DecodeChain(0x2000, p1, p2);
        const uint32_t at = 0x2000 / 9 * 16;
        EXPECT_EQ(SampleBuffer[at], c.expected) << c.name;
        // The history handed back is the block's last two samples, newest first, ready for a loop
        // part to continue from.
        EXPECT_EQ(p1, SampleBuffer[at + 15]) << c.name;
        EXPECT_EQ(p2, SampleBuffer[at + 14]) << c.name;
        EXPECT_EQ(result.samples, 16u) << c.name;
        EXPECT_EQ(result.bytes, 9u) << c.name;
        EXPECT_EQ(result.lastHeader, c.header) << c.name;
    }
}

TEST_F(BrrDecode, LoopAtStartDecodesOnce) {
    // The first block is filtered, so a second pass with the carried history
    // would change it.
    const std::vector<uint8_t> bytes = {BrrHeader(8, 1, true, false), 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                        BrrHeader(0, 1, true, true),  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The second block's data is zero, so its samples come purely from the history that the first
    // block leaves.
    std::memcpy(SpcRam + 0x1200, bytes.data(), bytes.size());
    SetEntry(3, 0x1200, 0x1200);
    DecodeSample(3);
    // 0x1200 is 4608, or 512 * 9, so the chain starts at sample 512 * 16 = 8192.
    EXPECT_EQ(SampleTable[3].bufferStart, 0x1200u / 9 * 16);
    EXPECT_EQ(SampleTable[3].bufferLoop, SampleTable[3].bufferStart);
    EXPECT_EQ(Buffer(SampleTable[3].bufferStart, 32), DecodeBrrModel(bytes));
}

TEST_F(BrrDecode, LoopPartOutsideContinuesTheHistory) {
    struct Case {
        const char* name;
        uint16_t loop;
    };
    // 0x3012 is 18 bytes after 0x3000, directly behind the two blocks of part one, so its samples
    // also follow on without a gap.
    const Case cases[] = {{"loop after the end", 0x3012}, {"loop far after", 0x5000}, {"loop before the start", 0x2000}};
    for (const Case& c : cases) {
        // Samples left by the previous case could hide a part that was not decoded in this one.
        std::memset(SampleBuffer, 0, sizeof SampleBuffer);
        // Part one: 256 everywhere, so p1 = p2 = 256 at its end.
        PutBlock(0x3000, BrrHeader(8, 0, false, false), {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11});
        PutBlock(0x3009, BrrHeader(8, 0, true, true), {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11});
        // Zero data with filter 2 makes the loop part depend on the carried history: had it
        // started from zeros, it would decode to 0.
        PutBlock(c.loop, BrrHeader(0, 2, true, true), {});
        SetEntry(4, 0x3000, c.loop);
        DecodeSample(4);
        const uint32_t loopAt = c.loop / 9 * 16;
        EXPECT_EQ(SampleTable[4].bufferLoop, loopAt) << c.name;
        // floor((256*488 - 256*240)/256) = 248, then floor((248*488 - 256*240)/256) = 232.
        EXPECT_EQ(SampleBuffer[loopAt], 248) << c.name;
        EXPECT_EQ(SampleBuffer[loopAt + 1], 232) << c.name;
        // The last sample of part one must survive the decoding of the loop part, which in the
        // first case begins right behind it.
        EXPECT_EQ(SampleBuffer[0x3000 / 9 * 16 + 31], 256) << c.name;
    }
}

TEST_F(BrrDecode, OneShotHasNoLoopPosition) {
    PutBlock(0x4000, BrrHeader(2, 0, false, false), {0x12});
    // The end flag without the loop flag makes this a one-shot, although the table entry names a
    // valid loop address.
    PutBlock(0x4009, BrrHeader(2, 0, false, true), {0x34});
    SetEntry(9, 0x4000, 0x4000);
    // A stale value shows that decoding really writes the 0 expected below.
    SampleTable[9].bufferLoop = 1234;
    DecodeSample(9);
    EXPECT_EQ(SampleTable[9].bufferStart, 0x4000u / 9 * 16);
    EXPECT_EQ(SampleTable[9].bufferLoop, 0u);
    EXPECT_EQ(SampleBuffer[0x4009 / 9 * 16], 3 * 4);
}

TEST_F(BrrDecode, ChainWithoutEndStopsAtLastBlockInMemory) {
    // The same byte serves as header and data: its nibbles 1 and 2 become 2 and 4 at range 1.
    for (uint32_t a = 0xFF00; a < 0x10000; ++a) SpcRam[a] = 0x12; // range 1 with the loop flag, never an end flag
    int32_t p1 = 0, p2 = 0;
    // The third block ends exactly at $FFFF, and a fourth would start outside the memory, so the
    // chain stops after 3 * 16 samples and 3 * 9 bytes.
    const ChainResult result = DecodeChain(0xFFE5, p1, p2);
    EXPECT_EQ(result.samples, 48u); // blocks at $FFE5, $FFEE and $FFF7
    EXPECT_EQ(result.bytes, 27u);
    EXPECT_EQ(result.lastHeader, 0x12);
    EXPECT_EQ(SampleBuffer[0xFFE5 / 9 * 16], 2);
    EXPECT_EQ(SampleBuffer[SampleBufferSize - 1], 4);
    EXPECT_EQ(SampleBuffer[0xFFE5 / 9 * 16 - 1], 0);
}

TEST_F(BrrDecode, PlacementFollowsTheAddress) {
    const std::vector<uint8_t> bytes = {BrrHeader(5, 0, false, false), 0x12, 0x34, 0x56, 0x70, 0x9A, 0xBC, 0xDE, 0xF0,
                                        BrrHeader(5, 1, false, true),  0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
    const std::vector<int16_t> expected = DecodeBrrModel(bytes);
    // 3600, 3605 and 3608 all divide down to 400, so the three starts share one place in the
    // buffer.
    for (uint32_t offset : {0u, 5u, 8u}) {
        std::memset(SampleBuffer, 0, sizeof SampleBuffer);
        // The range covers the three copies, so no bytes of an earlier offset remain around the
        // next one.
        std::memset(SpcRam + 0x0E00, 0, 0x100);
        const uint32_t start = 9 * 400 + offset;
        std::memcpy(SpcRam + start, bytes.data(), bytes.size());
        SetEntry(1, static_cast<uint16_t>(start), static_cast<uint16_t>(start));
        DecodeSample(1);
        EXPECT_EQ(SampleTable[1].bufferStart, 400u * 16) << "offset " << offset;
        EXPECT_EQ(Buffer(400 * 16, 32), expected) << "offset " << offset;
        // The samples on both sides of the 32 decoded ones must stay untouched.
        EXPECT_EQ(SampleBuffer[400 * 16 - 1], 0) << "offset " << offset;
        EXPECT_EQ(SampleBuffer[402 * 16], 0) << "offset " << offset;
    }
}

TEST_F(BrrDecode, ChainsAtTheTopOfMemory) {
    // A block at 65,528 has a slot; its last data byte would lie past the
    // memory and reads as 0, not as the DSP register behind it.
    for (uint32_t a = 65529; a < 0x10000; ++a) SpcRam[a] = 0x77;
    // At range 0 a sample equals its nibble. Seven data bytes fit below 65,536 and give fourteen
    // 7s; the missing eighth byte gives the two zeros at the end.
    SpcRam[65528] = BrrHeader(0, 0, false, true);
    // Were this register read as the eighth byte, the last two samples would be 7 instead of 0.
    DspRegisters[0] = 0x77;
    int32_t p1 = 0, p2 = 0;
    const ChainResult last = DecodeChain(65528, p1, p2);
    EXPECT_EQ(last.samples, 16u);
    EXPECT_EQ(SampleBuffer[SampleBufferSize - 3], 7);
    EXPECT_EQ(SampleBuffer[SampleBufferSize - 2], 0);
    EXPECT_EQ(SampleBuffer[SampleBufferSize - 1], 0);

    // A chain at 65,529 or above has no slot: nothing is decoded and its
    // position is 0.
    std::memset(SampleBuffer, 0, sizeof SampleBuffer);
    // The header is valid, so it is the address alone that rules this chain out.
    SpcRam[65529] = BrrHeader(0, 0, true, true);
    SetEntry(2, 65529, 65529);
    SampleTable[2].bufferStart = 99;
    SampleTable[2].bufferLoop = 99;
    DecodeSample(2);
    EXPECT_EQ(SampleTable[2].bufferStart, 0u);
    EXPECT_EQ(SampleTable[2].bufferLoop, 0u);
    // ASSERT ends the test at the first wrong sample instead of reporting each one in the buffer.
    for (uint32_t i = 0; i < SampleBufferSize; ++i) ASSERT_EQ(SampleBuffer[i], 0) << "index " << i;

    // Nor is a loop part there: the first part is decoded, the loop is at 0.
    PutBlock(0x1000, BrrHeader(1, 0, true, true), {0x11});
    SetEntry(3, 0x1000, 65535);
    DecodeSample(3);
    EXPECT_EQ(SampleTable[3].bufferStart, 0x1000u / 9 * 16);
    EXPECT_EQ(SampleTable[3].bufferLoop, 0u);
    EXPECT_EQ(SampleBuffer[0x1000 / 9 * 16], 2);
}

TEST_F(BrrDecode, DecodeKnownSamplesOnlyDecodesKnownSources) {
    PutBlock(0x1000, BrrHeader(0, 0, false, true), {0x11});
    PutBlock(0x2000, BrrHeader(0, 0, false, true), {0x22});
    SetEntry(10, 0x1000, 0x1000);
    SetEntry(11, 0x2000, 0x2000);
    // Both sources have a table entry and a valid block; they differ only in this mark, so source
    // 11 must leave its samples at 0.
    SourceKnown.Add(10);
    DecodeKnownSamples();
    EXPECT_EQ(output_, "Buffering BRR sound samples\r\n");
    EXPECT_EQ(SampleBuffer[0x1000 / 9 * 16], 1);
    EXPECT_EQ(SampleBuffer[0x2000 / 9 * 16], 0);
}

} // namespace

namespace {

// A voice's sample is decoded as the chip decodes it, while the buffer that
// the audio samples play and the dump writes keeps its own decoder. Each case
// is a one-block sample (or two, the second filtered on the first), the
// first values of its last block both ways.
TEST_F(BrrDecode, AVoiceSampleDecodesAsTheChipDoes) {
    struct Case {
        const char* name;
        uint8_t first;  // header of a first block of nibbles 7 (range 12, filter 0), or 0 for none
        uint8_t header; // the block compared
        uint8_t data;   // its first data byte: samples 0 and 1
        int16_t chip[2];
        int16_t buffer[2];
    };
    const Case cases[] = {
        {"range 0 halves: 1 is lost, -1 stays", 0, BrrHeader(0, 0, false, true), 0x1F, {0, -2}, {1, -1}},
        {"range 12 at full scale", 0, BrrHeader(12, 0, false, true), 0x78, {28672, -32768}, {28672, -32768}},
        {"range 13 gives 0 and -4096", 0, BrrHeader(13, 0, false, true), 0x78, {0, -4096}, {28672, -32768}},
        {"filter 1 overshooting wraps round", BrrHeader(12, 0, false, false), BrrHeader(12, 1, false, true), 0x70,
         {-9984, -9360}, {32767, 30719}},
    };
    std::vector<int16_t> voice(VoiceSampleLimit);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t at = 0x1000;
        if (c.first != 0) {
            PutBlock(at, c.first, {0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77});
            at += 9;
        }
        PutBlock(at, c.header, {c.data});
        SetEntry(1, 0x1000, 0x1000);
        const VoiceSample sample = DecodeVoiceSample(1, voice.data(), VoiceSampleLimit);
        ASSERT_EQ(sample.length, at == 0x1000 ? 16u : 32u);
        DecodeSample(1);
        const uint32_t last = sample.length - 16;
        for (uint32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(voice[last + i], c.chip[i]) << "voice sample " << i;
            EXPECT_EQ(SampleBuffer[SampleTable[1].bufferStart + last + i], c.buffer[i]) << "buffer sample " << i;
        }
    }
}

} // namespace
