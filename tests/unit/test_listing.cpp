// The sample listing rows and the BRROUT.WAV dump.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/dsp_registers.h"
#include "dsp/event_log.h"
#include "dsp/listing.h"
#include "dsp/samples.h"
#include "platform/console.h"
#include "spc700/memory.h"
#include "tests/support/brr_encoder.h"
#include "tests/support/program_state.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr char Heading[] = "Sample    Offset   Valid  Len Loop   Checksum\r\n";
// A row is 47 characters of columns, 30 trailing spaces and CR LF, so each one takes 79 bytes.
constexpr size_t RowBytes = 77 + 2;

// Captures the console text in output_ and starts each test from an emptied sample table, so a
// test sees just the records it wrote.
class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProgramState();
        for (auto& record : SampleTable) record = {};
        CaptureConsoleOutput(&output_);
    }
    // Detaches the console from output_ before the fixture, and the string with it, is destroyed.
    void TearDown() override { CaptureConsoleOutput(nullptr); }

    // Finds a row by position alone: source 17 begins 17 * 79 = 1343 bytes after the heading. This
    // holds only while all rows have the same length, so check the total size first.
    std::string Row(uint32_t source) const {
        return output_.substr(sizeof Heading - 1 + source * RowBytes, RowBytes);
    }

    std::string output_;
};

TEST_F(Listing, RowsFollowTheColumns) {
    struct Case {
        const char* name;
        uint32_t source;
        SampleRecord record;
        bool known;
        bool used;
        const char* row; // the 47 characters before the trailing spaces
    };
    // The first field of a record prints as two columns, low half first: 0x2000'1000 gives 4096,
    // then 8192. Length and loop keep their last five digits, so 112000 prints as 12000 and
    // 4294967295 as 67295, and the columns stay aligned.
    const Case cases[] = {
        {"zeros show as single digits", 0, {0, 0, 0, 0, 0, 0}, false, false,
         "  0        0     0          0     0  00000000  "},
        {"valid and used", 17, {0x2000'1000, 48, 32, 0xDEADBEEF, 0, 0}, true, true,
         " 17     4096  8192  vu     48    32  DEADBEEF  "},
        {"used but invalid", 18, {0xFFFF'FFFF, 16, 0, 0x0000ABCD, 0, 0}, false, true,
         " 18    65535 65535   u     16     0  0000ABCD  "},
        {"valid, never used", 200, {0x0200'0200, 48, 0, 1, 0, 0}, true, false,
         "200      512   512  v      48     0  00000001  "},
        {"long lengths keep their last digits", 255, {0x0000'0200, 112000, 4294967295u, 0x0F0F0F0F, 0, 0}, false,
         false, "255      512     0      12000 67295  0F0F0F0F  "},
    };
    for (const Case& c : cases) {
        SampleTable[c.source] = c.record;
        // SourceKnown gives the "v" in the row and SourceUsed the "u". The two are independent, so
        // a source can be used without being valid.
        if (c.known) SourceKnown.Add(c.source);
        if (c.used) SourceUsed.Add(c.source);
    }
    ListSamples();
    // All 256 sources get a row, set or not. The check is fatal because Row() cuts by position,
    // and substr throws when its start lies beyond the end.
    ASSERT_EQ(output_.size(), sizeof Heading - 1 + 256 * RowBytes);
    EXPECT_EQ(output_.substr(0, sizeof Heading - 1), Heading);
    for (const Case& c : cases) {
        EXPECT_EQ(Row(c.source), std::string(c.row) + std::string(30, ' ') + "\r\n") << c.name;
    }
}

// Listing tests run in a fresh working directory.
class InTempDir : public Listing {
protected:
    void SetUp() override {
        Listing::SetUp();
        // Remembered before the fatal check below: TearDown also runs after a failed SetUp and
        // needs a folder to return to.
        old_ = std::filesystem::current_path();
        ASSERT_TRUE(dir_.ok());
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override {
        // Leaves the temporary directory while dir_ still exists, as members are destroyed after
        // TearDown.
        std::filesystem::current_path(old_);
        Listing::TearDown();
    }

    std::filesystem::path old_;
    TempDir dir_{"varnotel-listing-"};
};

// Reads little-endian without a bounds check, so callers must know the size first. The top byte is
// cast before its shift because a uint8_t promotes to int, where a value of 0x80 or more would
// reach the sign bit.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}
uint32_t Le16(const std::vector<uint8_t>& bytes, size_t at) { return bytes[at] | bytes[at + 1] << 8; }

TEST_F(InTempDir, DumpWritesHeaderAndWholeBuffer) {
    // A longer old file must leave no tail behind.
    {
        std::ofstream old("BRROUT.WAV", std::ios::binary);
        old << std::string(300000, 'x');
    }
    // The only valid sample starts at 1,800 = 9 * 200: silence up to sample 3,200.
    std::vector<int16_t> pcm(48);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 300 - 6000);
    // BRR loses precision, so the dump is compared with the encoder's own decoded samples and not
    // with pcm.
    const BrrEncoding brr = EncodeBrr(pcm);
    std::memcpy(SpcRam + 1800, brr.bytes.data(), brr.bytes.size());
    // The register holds the directory's page: 0x04 puts it at $0400. Entry 0 begins with the
    // start address, low byte first, so 1800 (0x0708) is stored as 08 07.
    DspRegisters[DspRegister::SourceDirectory] = 0x04;
    SpcRam[0x400] = 1800 & 0xFF;
    SpcRam[0x401] = 1800 >> 8;
    SourceKnown.Add(0);
    SampleBuffer[10] = 1234; // left from an earlier decode: cleared by the dump

    DumpSamples();
    EXPECT_EQ(output_, "Buffering BRR sound samples\r\nExporting entire buffer to BRROUT.WAV\r\n");

    std::ifstream in("BRROUT.WAV", std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Fatal, since the reads below use fixed offsets. The size is a 44-byte header plus 116,496
    // samples of two bytes.
    ASSERT_EQ(file.size(), 233036u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    // The RIFF size leaves out the first eight bytes: 233,036 - 8.
    EXPECT_EQ(Le32(file, 4), 233028u);
    EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(Le32(file, 16), 16u);
    EXPECT_EQ(Le16(file, 20), 1u);
    EXPECT_EQ(Le16(file, 22), 1u);
    EXPECT_EQ(Le32(file, 24), 11025u);
    // Bytes per second: 11,025 mono samples of two bytes each.
    EXPECT_EQ(Le32(file, 28), 22050u);
    EXPECT_EQ(Le16(file, 32), 2u);
    EXPECT_EQ(Le16(file, 34), 16u);
    EXPECT_EQ(std::string(file.begin() + 36, file.begin() + 40), "data");
    EXPECT_EQ(Le32(file, 40), 232992u);

    auto sample = [&](size_t index) { return static_cast<int16_t>(Le16(file, 44 + 2 * index)); };
    // This range includes index 10, so the value planted there before the dump must be gone.
    for (size_t i = 0; i < 3200; ++i) ASSERT_EQ(sample(i), 0) << "sample " << i;
    for (size_t i = 0; i < brr.decoded.size(); ++i) ASSERT_EQ(sample(3200 + i), brr.decoded[i]) << "sample " << i;
    for (size_t i = 3200 + brr.decoded.size(); i < SampleBufferSize; ++i) ASSERT_EQ(sample(i), 0) << "sample " << i;
}

TEST_F(InTempDir, DumpIntoAnUnopenableFileWritesNothing) {
    // A folder that already has the output's name makes opening the file for writing fail. The
    // console lines stay the same as for a successful dump.
    std::filesystem::create_directory("BRROUT.WAV");
    DumpSamples();
    EXPECT_EQ(output_, "Buffering BRR sound samples\r\nExporting entire buffer to BRROUT.WAV\r\n");
    EXPECT_TRUE(std::filesystem::is_directory("BRROUT.WAV"));
}

} // namespace
