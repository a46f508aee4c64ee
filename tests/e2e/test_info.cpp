// varnotel -info and -info -dbrr on the demo capture: the listing, the dump
// messages and BRROUT.WAV, and an exit without waiting for a key.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string DemoCapture = VARNOTEL_DEMO_DIR "/demo.spc";
constexpr char Heading[] = "Sample    Offset   Valid  Len Loop   Checksum\r\n";
// A row is 77 columns of text plus CR and LF. CheckListing steps through the table by this size,
// so a change to the row layout must change it and the column numbers there.
constexpr size_t RowBytes = 77 + 2;

class Info : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(DemoCapture)) GTEST_SKIP() << "demo capture missing: " << DemoCapture;
        ASSERT_TRUE(temp_.ok());
    }

    // Runs the program with the temporary directory as its working directory, which is where the
    // tests look for BRROUT.WAV. A run that does not end within the time limit shows up as
    // timedOut.
    ProgramRun Run(const std::vector<std::string>& args) {
        ProgramRunOptions options;
        options.workDir = dir_.string();
        options.timeoutMs = 20000;
        return RunVarnotel(args, options);
    }

    // Checks the progress lines and the table; returns the text after the table.
    static std::string CheckListing(const std::string& output) {
        const std::string before = "Loading CPU and DSP state.\r\nChecking valid BRR samples\r\nIdentifying unique samples\r\n";
        const size_t at = output.find(before);
        EXPECT_NE(at, std::string::npos) << output;
        // The empty result equals the "nothing follows" that the listing test expects, but the
        // EXPECT_NE above has already failed the test.
        if (at == std::string::npos) return {};
        const size_t table = at + before.size();
        // The literal's size counts its terminating zero, hence the minus 1 here and in the row
        // offsets.
        EXPECT_EQ(output.compare(table, sizeof Heading - 1, Heading), 0) << output.substr(table, 80);
        size_t valid = 0;
        for (size_t s = 0; s < 256; ++s) {
            const size_t row = table + sizeof Heading - 1 + s * RowBytes;
            // Checked before the row is cut out, because the fixed columns below need a full row.
            // Passing it for row 255 also keeps the final substr within the output.
            if (row + RowBytes > output.size()) {
                ADD_FAILURE() << "table ends at row " << s;
                return {};
            }
            const std::string text = output.substr(row, RowBytes);
            const std::string number = std::to_string(s);
            // Sample numbers are right-aligned in three columns: 7 is expected as two spaces and
            // "7", 255 without padding.
            EXPECT_EQ(text.substr(0, 3), std::string(3 - number.size(), ' ') + number) << text;
            EXPECT_EQ(text.substr(45), std::string(32, ' ') + "\r\n") << text;
            EXPECT_TRUE(text[20] == 'v' || text[20] == ' ') << text;
            if (text[20] == 'v') ++valid;
        }
        EXPECT_GT(valid, 0u) << "the demo has samples";
        return output.substr(table + sizeof Heading - 1 + 256 * RowBytes);
    }

    // Must stay declared before dir_, whose initializer reads its path.
    TempDir temp_{"varnotel-info-"};
    const std::filesystem::path dir_{temp_.path()};
};

TEST_F(Info, ListsTheSampleTableAndExits) {
    const ProgramRun run = Run({"-info", DemoCapture});
    ASSERT_FALSE(run.timedOut) << "waited although info ends at once";
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(CheckListing(run.output), "");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "BRROUT.WAV"));
}

TEST_F(Info, ListsThenDumpsTheSampleBuffer) {
    const ProgramRun run = Run({"-info", "-dbrr", DemoCapture});
    ASSERT_FALSE(run.timedOut) << "waited although dbrr ends at once";
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(CheckListing(run.output), "Buffering BRR sound samples\r\nExporting entire buffer to BRROUT.WAV\r\n");
    const std::filesystem::path wav = dir_ / "BRROUT.WAV";
    ASSERT_TRUE(std::filesystem::exists(wav));
    // 116496 samples of 2 bytes are 232992, plus a 44-byte header makes 233036.
    EXPECT_EQ(std::filesystem::file_size(wav), 233036u);
    std::ifstream in(wav, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Fatal on a mismatch, since the search below starts 44 bytes in and needs that many to exist.
    ASSERT_EQ(bytes.size(), 233036u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // Skips the header, whose own nonzero bytes would satisfy the check even for a silent dump.
    EXPECT_TRUE(std::any_of(bytes.begin() + 44, bytes.end(), [](char c) { return c != 0; }))
        << "the demo's samples are decoded into the dump";
}

TEST_F(Info, DumpReadsAsMono16BitAt11025HzInSox) {
    const std::string sox = "/usr/bin/sox";
    if (!std::filesystem::exists(sox)) GTEST_SKIP() << "sox missing: " << sox;
    ASSERT_EQ(Run({"-dbrr", DemoCapture}).exitStatus, 0);
    const ProgramRun info = RunProgramWith(sox, {"--i", (dir_ / "BRROUT.WAV").string()});
    ASSERT_EQ(info.exitStatus, 0) << info.errors;
    EXPECT_NE(info.output.find("Channels       : 1"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Sample Rate    : 11025"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Precision      : 16-bit"), std::string::npos) << info.output;
    // 116496 samples / 11025 Hz = 10.57 s, the same sample count that the file size above implies.
    EXPECT_NE(info.output.find("Duration       : 00:00:10.57 = 116496 samples"), std::string::npos) << info.output;
}

} // namespace
