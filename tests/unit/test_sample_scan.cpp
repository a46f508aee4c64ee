// The sample directory scan: validity rules, lengths and the checksum.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>

#include "dsp/event_log.h"
#include "dsp/samples.h"
#include "spc700/memory.h"
#include "tests/support/brr_encoder.h"
#include "tests/support/sample_memory.h"

namespace {

// Blocks with the given headers and zero data, one after another from address.
void PutBlocks(uint32_t address, std::initializer_list<uint8_t> headers) {
    // Only the header bytes are written. The eight data bytes of each block keep what the RAM
    // held, so the zero data depends on memory that was clear before the call.
    for (uint8_t header : headers) {
        SpcRam[address] = header;
        address += 9;
    }
}

class SampleScan : public SampleMemoryTest {
protected:
    void Scan() { ScanSamples(); }
};

constexpr uint8_t Plain = 0x00;    // range 0, filter 0, no flags
// Bit 0 ends a chain and bit 1 is the loop flag. The range is the high nibble and the filter bits
// 2-3, so 0xDD in the cases is range 13, filter 3, end.
constexpr uint8_t End = 0x01;
constexpr uint8_t Loop = 0x02;
constexpr uint8_t LoopEnd = 0x03;

struct ScanCase {
    const char* name;
    uint16_t start;
    uint16_t loop;
    std::initializer_list<uint8_t> headers; // at start
    uint16_t loopChainAt;                   // 0: none
    std::initializer_list<uint8_t> loopHeaders;
    bool valid;
    // Sixteen samples for each header examined, the end block included, and expected for rejected
    // samples too. The chain from $FFA5 has headers at $FFA5, $FFAE and $FFB7, which makes 48
    // before the next would fall at $FFC0.
    uint32_t length;
    // Counted from the loop address along the chain found there, and 0 when the last header
    // examined has no loop flag. With start $1000, loop $1009 and three blocks, two blocks remain,
    // so 32.
    uint32_t loopLength;
};

// The parameters handed to the tests are copies, and a copied initializer_list still points at the
// original's array. The table therefore needs static storage.
const ScanCase ScanCases[] = {
    {"one-shot of three blocks", 0x1000, 0x1000, {Plain, Plain, End}, 0, {}, true, 48, 0},
    {"lowest start $200", 0x0200, 0x0200, {Plain, Plain, End}, 0, {}, true, 48, 0},
    {"start below $200", 0x01F7, 0x01F7, {Plain, Plain, End}, 0, {}, false, 48, 0},
    {"one-shot of two blocks", 0x1000, 0x1000, {Plain, End}, 0, {}, false, 32, 0},
    {"one-shot of one block", 0x1000, 0x1000, {End}, 0, {}, false, 16, 0},
    {"range 13 accepted", 0x1000, 0x1000, {0xD0, 0xDC, 0xDD}, 0, {}, true, 48, 0},
    {"range 14", 0x1000, 0x1000, {Plain, 0xE0, End}, 0, {}, false, 48, 0},
    {"range 15 in the end block", 0x1000, 0x1000, {Plain, Plain, 0xF1}, 0, {}, false, 48, 0},
    {"loop flag changes before the end", 0x1000, 0x1000, {Loop, Plain, LoopEnd}, 0, {}, false, 48, 48},
    {"loop flag set on all but the end block", 0x1000, 0x1000, {Loop, Loop, End}, 0, {}, true, 48, 0},
    {"end block's loop flag is free", 0x1000, 0x1000, {Plain, Plain, LoopEnd}, 0, {}, true, 48, 48},
    {"loop at its start", 0x1000, 0x1000, {Loop, LoopEnd}, 0, {}, true, 32, 32},
    {"loop on an inner block", 0x1000, 0x1009, {Loop, Loop, LoopEnd}, 0, {}, true, 48, 32},
    {"loop outside, own chain loops", 0x1000, 0x2000, {Plain, LoopEnd}, 0x2000, {Loop, LoopEnd}, true, 32, 32},
    {"loop before the start", 0x1000, 0x0800, {Plain, LoopEnd}, 0x0800, {LoopEnd}, true, 32, 16},
    {"loop outside needs no alignment", 0x1000, 0x2004, {Plain, LoopEnd}, 0x2004, {LoopEnd}, true, 32, 16},
    {"loop at the end address", 0x1000, 0x1012, {Plain, LoopEnd}, 0x1012, {LoopEnd}, true, 32, 16},
    {"loop outside, own chain ends without loop", 0x1000, 0x2000, {Plain, LoopEnd}, 0x2000, {Plain, End}, false,
     32, 32},
    {"loop outside below $200", 0x1000, 0x0100, {Plain, LoopEnd}, 0x0100, {LoopEnd}, false, 32, 16},
    // The loop walk from $1004 lands on a data byte made a loop+end header,
    // so misalignment is the only fault.
    {"loop inside, misaligned", 0x1000, 0x1004, {Plain, LoopEnd}, 0x1004, {LoopEnd}, false, 32, 16},
    {"last block at $FFB7", 0xFFA5, 0xFFA5, {Plain, Plain, End}, 0, {}, true, 48, 0},
    {"chain past $FFB7", 0xFFA5, 0xFFA5, {Plain, Plain, Plain}, 0, {}, false, 48, 0},
    // Its last examined header has the loop flag, so the loop part is walked.
    {"looping chain past $FFB7", 0xFFA5, 0xFFAE, {Loop, Loop, Loop}, 0, {}, false, 48, 32},
    {"start above $FFB7", 0xFFB8, 0xFFB8, {LoopEnd}, 0, {}, false, 0, 0},
};

class ScanRules : public SampleScan, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanRules, ValidityAndLengths) {
    const ScanCase& c = GetParam();
    PutBlocks(c.start, c.headers);
    if (c.loopChainAt != 0) PutBlocks(c.loopChainAt, c.loopHeaders);
    SetEntry(7, c.start, c.loop);
    Scan();
    // The scan adds valid sources to SourceKnown and nothing else in this test puts 7 there, so
    // membership shows the verdict.
    EXPECT_EQ(SourceKnown.Has(7), c.valid);
    EXPECT_EQ(SampleTable[7].length, c.length);
    EXPECT_EQ(SampleTable[7].loopLength, c.loopLength);
    // The start is the low half and the loop address the high half: $1000 and $1009 give
    // 0x10091000. Widening first keeps the shift unsigned.
    EXPECT_EQ(SampleTable[7].directoryEntry, uint32_t{c.loop} << 16 | c.start);
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique.
// Two case names that differ only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Rules, ScanRules, ::testing::ValuesIn(ScanCases), [](const auto& test) {
    std::string name;
    for (const char* p = test.param.name; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

TEST_F(SampleScan, PrintsItsLineAndRecordsAllSources) {
    // Directory at $FD00: its last 256 bytes would lie past the memory and read
    // as 0, so sources 192-255 have the entry 0.
    DspRegisters[DspRegister::SourceDirectory] = 0xFD;
    // The factor 7 is odd, so 256 consecutive addresses hold 256 different bytes and an entry read
    // from a slightly wrong place shows up. Source 0 gets the bytes 1, 8, 15, 22, which is
    // 0x160F0801.
    for (uint32_t a = 0xFD00; a < 0x10000; ++a) SpcRam[a] = static_cast<uint8_t>(a * 7 + 1);
    // A record the scan skipped would keep this marker. Without it, a skipped source above 191
    // could pass by already holding the expected 0.
    for (auto& record : SampleTable) record.directoryEntry = 0xDEADBEEF;
    Scan();
    EXPECT_EQ(output_, "Checking valid BRR samples\r\n");
    for (uint32_t s = 0; s < 256; ++s) {
        const uint32_t at = 0xFD00 + 4 * s;
        uint32_t expected = 0;
        // Entries are little-endian, and bytes past the memory add nothing.
        for (uint32_t i = 0; i < 4 && at + i < 0x10000; ++i) expected |= uint32_t{SpcRam[at + i]} << (8 * i);
        EXPECT_EQ(SampleTable[s].directoryEntry, expected) << "source " << s;
    }
    // Source 192 is the first one outside: 0xFD00 + 4 * 192 = 0x10000.
    EXPECT_EQ(SampleTable[192].directoryEntry, 0u);
}

// Sources that share a directory entry are scanned once: each still gets the
// record and the validity its own scan would give.
TEST_F(SampleScan, SourcesSharingAnEntryGetWhatTheirOwnScanGives) {
    PutBlocks(0x1000, {Plain, Plain, End});    // valid
    PutBlocks(0x2000, {Plain, End});           // too short
    PutBlocks(0x3000, {Loop, Loop, LoopEnd});  // valid, looped
    const uint16_t starts[] = {0x1000, 0x2000, 0x3000};
    // The steps of 3 and 5 interleave the entries, so sources that share one are not neighbours: 0
    // and 3 use $1000, while 4 between them and 5 has the entry 0.
    for (uint32_t s = 0; s < 256; ++s)
        if (s % 5 != 4) SetEntry(s, starts[s % 3], starts[s % 3]); // the rest keep the entry 0
    Scan();
    for (uint32_t s = 0; s < 256; ++s) {
        bool valid = false;
        // The single scan of the recorded entry is the reference for the full scan.
        const SampleRecord alone = ScanSampleAt(SampleTable[s].directoryEntry, valid);
        EXPECT_EQ(SourceValid.Has(s), valid) << "source " << s;
        EXPECT_EQ(SampleTable[s].length, alone.length) << "source " << s;
        EXPECT_EQ(SampleTable[s].loopLength, alone.loopLength) << "source " << s;
        EXPECT_EQ(SampleTable[s].checksum, alone.checksum) << "source " << s;
    }
    // The loop above only compares two scans with each other. These fixed expectations catch an
    // error that both would share.
    EXPECT_TRUE(SourceValid.Has(0));
    EXPECT_FALSE(SourceValid.Has(1));
    EXPECT_TRUE(SourceValid.Has(2));
    EXPECT_EQ(SampleTable[2].loopLength, 48u);
}

TEST_F(SampleScan, NeverRemovesAKeyedOnSource) {
    SourceKnown.Add(5); // keyed on by the capture; its entry points at zeros (address 0)
    Scan();
    EXPECT_TRUE(SourceKnown.Has(5));
    // Source 6 was given no entry either, so its absence shows that 5 stays because it was there
    // before, not because the scan accepted it.
    EXPECT_FALSE(SourceKnown.Has(6));
}

TEST_F(SampleScan, LoopAtStartIsChecksummedTwice) {
    const BrrEncoding brr = EncodeBrr(std::vector<int16_t>(48, 1000), {.loop = true});
    std::memcpy(SpcRam + 0x3000, brr.bytes.data(), brr.bytes.size());
    SetEntry(1, 0x3000, 0x3000);
    SetEntry(2, 0x3000, 0x3009); // inner loop: the last two blocks count twice
    Scan();
    const uint32_t bytes = static_cast<uint32_t>(brr.bytes.size());
    // The checksum covers the whole sample and then the loop part, carrying the sum on. With the
    // loop at the start both passes add the same words, which doubles the sum modulo 2^32.
    EXPECT_EQ(SampleTable[1].checksum, 2 * Checksum(0x3000, bytes, 0));
    EXPECT_EQ(SampleTable[1].loopLength, SampleTable[1].length);
    // The second pass starts one block in, so it leaves out the first 9 bytes and continues from
    // the first pass's sum.
    EXPECT_EQ(SampleTable[2].checksum, Checksum(0x3009, bytes - 9, Checksum(0x3000, bytes, 0)));
}

struct ChecksumCase {
    const char* name;
    uint32_t start;
    std::initializer_list<uint8_t> bytes;
    // Independent of how many bytes are listed: fewer shows that the rest is not read, more runs
    // on past the listed ones.
    uint32_t count;
    uint32_t sum;
    uint32_t expected;
};

// The sum adds little-endian 32-bit words. For nine bytes, 0x04030201 + 0x08070605 + 0x00000009 =
// 0x0C0A080F.
const ChecksumCase ChecksumCases[] = {
    {"nine bytes", 0x1000, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 9, 0, 0x0C0A080F},
    {"no bytes keep the sum", 0x1000, {1, 2}, 0, 0x12345678, 0x12345678},
    {"three-byte tail zero-extended", 0x1000, {0xFF, 0xFF, 0xFF, 0xFF}, 3, 0, 0x00FFFFFF},
    {"sum wraps", 0x1000, {0xFF, 0xFF, 0xFF, 0xFF}, 4, 2, 1},
    {"bytes past the memory read as 0", 0xFFFE, {0x11, 0x22}, 8, 0, 0x2211},
};

TEST_F(SampleScan, ChecksumCases) {
    // The RAM is not cleared between cases, so each case must list every byte it counts that lies
    // inside the memory.
    for (const ChecksumCase& c : ChecksumCases) {
        uint32_t a = c.start;
        for (uint8_t b : c.bytes) SpcRam[a++] = b;
        // Were this byte read, the last case would give 0x00772211 instead of 0x2211.
        DspRegisters[0] = 0x77; // what lies behind the RAM must not be read
        EXPECT_EQ(Checksum(c.start, c.count, c.sum), c.expected) << c.name;
    }
}

} // namespace
