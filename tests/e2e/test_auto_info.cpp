// varnotel -info -auto on the demo capture: the analysis table after the
// sample table, the instrument map written beside the capture and never
// replaced; a later conversion reads the map, reports a bad line by its
// number and goes on with the others.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/mido_reader.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string DemoCapture = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";
constexpr char AnalysisHeading[] = "Source  Frequency  Root      Kind   Drum  Patch  Confidence  Loudness  Program\r\n";

// Binary mode keeps line ends as they are, so two results can be compared byte for byte. A file
// that cannot be opened gives an empty string.
std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

class AutoInfo : public ::testing::Test {
protected:
    // A skip or a fatal failure here also keeps the test body from running.
    void SetUp() override {
        if (!fs::exists(DemoCapture)) GTEST_SKIP() << "demo capture missing: " << DemoCapture;
        ASSERT_TRUE(dir_.ok());
        fs::copy_file(DemoCapture, dir_.File("demo.spc"));
    }
    ProgramRun Run(const std::vector<std::string>& args) {
        ProgramRunOptions options;
        options.workDir = dir_.path();
        options.timeoutMs = 60000;
        options.env = {{"VARNOTEL_MIDI_DEVICES", ""}};
        return RunVarnotel(args, options);
    }
    // The rows of the analysis table (the lines after its heading up to the next message).
    static std::vector<std::string> AnalysisRows(const std::string& output) {
        const size_t at = output.find(AnalysisHeading);
        if (at == std::string::npos) return {};
        std::vector<std::string> rows;
        for (const std::string& line : Lines(output.substr(at + sizeof AnalysisHeading - 1))) {
            // A row has five spaces before its source number, which suits the demo's sources 0 to
            // 2. The first line without them ends the table.
            if (line.rfind("     ", 0) != 0) break;
            rows.push_back(line);
        }
        return rows;
    }
    TempDir dir_{"varnotel-auto-info-"};
};

TEST_F(AutoInfo, SecondTableAndTheMapBesideTheCapture) {
    const ProgramRun run = Run({"-info", "-auto", "demo.spc"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 0);
    // After the 256 rows of the sample table.
    const size_t table = run.output.find("Sample    Offset   Valid  Len Loop   Checksum\r\n");
    const size_t analysis = run.output.find(AnalysisHeading);
    ASSERT_NE(table, std::string::npos);
    ASSERT_NE(analysis, std::string::npos) << run.output;
    EXPECT_EQ(analysis, table + 47 + 256 * 79);
    const std::vector<std::string> rows = AnalysisRows(run.output);
    ASSERT_EQ(rows.size(), 3u) << run.output.substr(analysis);
    // The melody's sine is a wind or an organ (programs 17-24, 57-80: a flute
    // by the rules alone, the nearest of them in the GM SoundFont where one is
    // installed); the sawtooth that first plays the bass line is a bass (33-40).
    EXPECT_EQ(rows[0].substr(0, 42), "     0     440.00  A4 +0c    tonal     -  ");
    const int melodyProgram = std::stoi(rows[0].substr(42, 5));
    EXPECT_TRUE((melodyProgram >= 17 && melodyProgram <= 24) || (melodyProgram >= 57 && melodyProgram <= 80)) << rows[0];
    EXPECT_EQ(rows[1].substr(0, 42), "     1     440.00  A4 +0c    tonal     -  ");
    const int bassProgram = std::stoi(rows[1].substr(42, 5));
    EXPECT_TRUE(bassProgram >= 33 && bassProgram <= 40) << rows[1];
    EXPECT_EQ(rows[2].substr(0, 34), "     2          -  -         drum ");
    EXPECT_NE(rows[2].substr(34, 13).find_first_of("0123456789"), std::string::npos) << rows[2];
    EXPECT_EQ(rows[0].substr(59, 10), "      1024") << "the loudest sample";

    const std::string map = dir_.File("demo.instruments");
    EXPECT_NE(run.output.find("Writing instrument map demo.instruments\r\n"), std::string::npos) << run.output;
    // Then the song's tempo: the demo steps in 16ths of 120 bpm.
    EXPECT_NE(run.output.find("\r\nTempo: 120.0 bpm, 4/4\r\n"), std::string::npos) << run.output;
    std::vector<std::string> entries;
    for (const std::string& line : Lines(ReadFileText(map)))
        if (!line.empty() && line[0] != '#') entries.push_back(line);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_NE(entries[0].find(" program=" + std::to_string(melodyProgram) + " freq=440.00 "), std::string::npos)
        << entries[0];
    EXPECT_NE(entries[2].find(" drum="), std::string::npos) << entries[2];

    // Again: the map is read and left as it is.
    const std::string before = ReadFileText(map);
    const ProgramRun again = Run({"-info", "-auto", "demo.spc"});
    EXPECT_NE(again.output.find("Reading instrument map demo.instruments\r\n"), std::string::npos) << again.output;
    EXPECT_NE(again.output.find("Instrument map demo.instruments exists or cannot be created: not written\r\n"),
              std::string::npos);
    EXPECT_EQ(ReadFileText(map), before);
}

// Without -auto, neither the table, the map messages, the tempo nor the map file may appear.
TEST_F(AutoInfo, WithoutAutoInfoIsUnchanged) {
    const ProgramRun run = Run({"-info", "demo.spc"});
    EXPECT_EQ(run.output.find(AnalysisHeading), std::string::npos);
    EXPECT_EQ(run.output.find("instrument map"), std::string::npos);
    EXPECT_EQ(run.output.find("Tempo:"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_.File("demo.instruments")));
}

// Notes (channel, key) of a MIDI file, read back by mido; false when mido is missing.
bool ReadNotes(const std::string& midi, std::vector<std::pair<int, int>>& notes, std::string& errors) {
    MidoReadout readout;
    const int status = ReadWithMido(midi, readout, errors);
    for (const MidoNote& note : readout.notes) notes.emplace_back(note.channel, note.key);
    // Any nonzero status gives false, with the reason in errors, and the callers then skip.
    return status == 0;
}

TEST_F(AutoInfo, ConversionReadsTheMapAndSkipsOnlyItsBadLine) {
    // Source 0's sample (the melody) becomes a cowbell on channel 10 by the
    // map; line 2 is malformed.
    const ProgramRun info = Run({"-info", "demo.spc"});
    // The map names a sample by the text under Len, Loop and Checksum, 21 characters from position
    // 24 of its row. If no row for source 0 is found this stays empty, and the size check below
    // stops the test.
    std::string identity;
    for (const std::string& line : Lines(info.output))
        if (line.rfind("  0 ", 0) == 0) identity = line.substr(24, 21);
    ASSERT_EQ(identity.size(), 21u) << info.output;
    std::ofstream(dir_.File("demo.instruments")) << "# edited by hand\n"
                                                 << identity << " program=200\n"
                                                 << identity << " drum=56\n";
    // There is no -auto here: an existing map is used without it.
    const ProgramRun run = Run({"-midi", "-fast", "-noda", "demo.spc"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_NE(run.output.find("Reading instrument map demo.instruments\r\n"
                              "demo.instruments line 2: program must be 1-128 \"program=200\"; line ignored\r\n"),
              std::string::npos)
        << run.output;

    std::vector<std::pair<int, int>> notes;
    std::string errors;
    if (!ReadNotes(dir_.File("demo.mid"), notes, errors)) GTEST_SKIP() << "cannot read the MIDI file with mido: " << errors;
    size_t cowbells = 0, melody = 0;
    for (const auto& [channel, key] : notes) {
        // Channels count from 0 here, so 9 is MIDI channel 10, where key 56 is the General MIDI
        // cowbell.
        if (channel == 9 && key == 56) ++cowbells;
        if (channel == 0) ++melody;
    }
    EXPECT_GT(cowbells, 0u);
    EXPECT_EQ(melody, 0u) << "voice 0 plays only the mapped drum";
}

TEST_F(AutoInfo, AutoPutsTheDrumSampleOnChannel10) {
    const ProgramRun run = Run({"-midi", "-fast", "-noda", "-auto", "demo.spc"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    std::vector<std::pair<int, int>> notes;
    std::string errors;
    if (!ReadNotes(dir_.File("demo.mid"), notes, errors)) GTEST_SKIP() << "cannot read the MIDI file with mido: " << errors;
    size_t drums = 0, voice2 = 0;
    for (const auto& [channel, key] : notes) {
        if (channel == 9) ++drums;
        if (channel == 2) ++voice2;
    }
    // This also keeps the next check from passing on a file without notes.
    EXPECT_GT(drums, 0u);
    EXPECT_EQ(voice2, 0u) << "the drum voice plays nothing pitched";
}

} // namespace
