// End to end: a failed write of the MIDI file, BRROUT.WAV or the WAV-file
// device, made by the file layer's fault hook (VARNOTEL_FILE_FAULT) at the
// header, in the middle, at the final header patch and at the close, and by
// a real file-size limit. Each run prints one "! Could not write" line, ends
// with status 1, and leaves a file that mido or sox reads (or none, when the
// header never reached it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/midi_events.h"
#include "tests/support/mido_reader.h"
#include "tests/support/run_program.h"
#include "tests/support/smf_check.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::string DemoCapture = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";

uint32_t Be32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint32_t Le32(const Bytes& b, size_t at) {
    return b[at] | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

bool HaveProgram(const char* name) {
    std::string ignored;
    return RunShell(std::string("command -v ") + name, ignored) == 0;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

enum class Output { MidiFile, Dump, WaveDevice };

struct OutputRun {
    std::string dir;
    std::string file; // the path of the written file
    ProgramRun run;
};

// The options and arguments of a run that writes the output, in dir.
ProgramRunOptions OptionsFor(Output output, const std::string& dir) {
    ProgramRunOptions options;
    options.workDir = dir;
    options.timeoutMs = 60000;
    options.env = {{"VARNOTEL_MIDI_DEVICES", ""}, {"VARNOTEL_FILE_FAULT", ""}};
    if (output == Output::WaveDevice) {
        options.env.emplace_back("VARNOTEL_WAVE_FILE", dir + "/out.wav");
        options.input = {{1500, "\x1b"}}; // about 45 blocks recorded, then Esc
    }
    return options;
}

std::vector<std::string> ArgsFor(Output output) {
    switch (output) {
    case Output::MidiFile: return {"-midi", "-fast", "-noda", "-len0", "demo.spc"};
    case Output::Dump: return {"-dbrr", "demo.spc"};
    default: return {"demo.spc"};
    }
}

std::string FileOf(Output output, const std::string& dir) {
    switch (output) {
    case Output::MidiFile: return dir + "/demo.mid";
    case Output::Dump: return dir + "/BRROUT.WAV";
    default: return dir + "/out.wav";
    }
}

// The name the message gives: the path as the program built or was given it.
std::string MessageName(Output output, const std::string& dir) {
    switch (output) {
    case Output::MidiFile: return "demo.mid";
    case Output::Dump: return "BRROUT.WAV";
    default: return dir + "/out.wav";
    }
}

// A MIDI file as this program writes it, cut short or not: the header, the
// track length equal to the bytes after it, whole events, note-offs after
// their note-ons, the end of track last; and mido reads it.
void ExpectReadableMidi(const std::string& path) {
    const Bytes file = ReadFileBytes(path);
    ASSERT_GE(file.size(), 26u);
    SmfSummary summary;
    EXPECT_EQ(CheckSmf(file, summary), "");
    EXPECT_GT(summary.noteOns, 0u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "MThd");
    EXPECT_EQ(std::string(file.begin() + 14, file.begin() + 18), "MTrk");
    EXPECT_EQ(Be32(file, 18) + 22u, file.size()) << "track length";
    EXPECT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{0x00, 0xFF, 0x2F, 0x00}));
    MidoReadout readout;
    std::string errors;
    const int status = ReadWithMido(path, readout, errors);
    if (status == 2) GTEST_SKIP() << "python3-mido is missing: " << errors;
    EXPECT_EQ(status, 0) << errors;
}

// A PCM WAV file whose header sizes match its length, and which sox reads
// with as many samples as the header says.
void ExpectReadableWav(const std::string& path) {
    const Bytes file = ReadFileBytes(path);
    ASSERT_GE(file.size(), 44u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    EXPECT_EQ(Le32(file, 4) + 8u, file.size());
    EXPECT_EQ(Le32(file, 40) + 44u, file.size());
    const uint32_t blockAlign = file[32] | file[33] << 8;
    ASSERT_GT(blockAlign, 0u);
    EXPECT_EQ(Le32(file, 40) % blockAlign, 0u) << "whole sample frames";
    if (!HaveProgram("soxi")) GTEST_SKIP() << "sox (soxi) is missing";
    std::string output;
    ASSERT_EQ(RunShell("soxi -s '" + path + "'", output), 0) << output;
    EXPECT_EQ(std::stoul(output), Le32(file, 40) / blockAlign) << output;
}

class OutputFaults : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(DemoCapture))
            GTEST_SKIP() << "the demo capture is missing: " << DemoCapture << " (built by the demo_capture target)";
    }
    // A fresh copy of the demo and a run over it with the extra environment.
    OutputRun RunWith(Output output, const std::vector<std::pair<std::string, std::string>>& env,
                const std::string& limit = {}) {
        dirs_.emplace_back("output_faults_");
        const std::string dir = dirs_.back().path();
        EXPECT_FALSE(dir.empty());
        fs::copy_file(DemoCapture, dir + "/demo.spc");
        ProgramRunOptions options = OptionsFor(output, dir);
        for (const auto& pair : env) options.env.push_back(pair);
        std::vector<std::string> args = ArgsFor(output);
        ProgramRun run;
        if (limit.empty()) {
            run = RunVarnotel(args, options);
        } else {
            args.insert(args.begin(), {"--fsize=" + limit, VARNOTEL_BINARY});
            run = RunProgramWith("/usr/bin/prlimit", args, options);
        }
        return {dir, FileOf(output, dir), run};
    }
    std::vector<TempDir> dirs_;
};

TEST_F(OutputFaults, EachFileReportsItsFirstFailureOnceAndIsLeftReadable) {
    struct Case {
        Output output;
        const char* point;  // the fault hook's N, patch or close
        const char* error;
        const char* reason;
        bool fileLeft;      // false: the header never reached the file, which is removed
        bool complete;      // every byte reached the file: it equals the file of a clean run
    };
    const Case cases[] = {
        {Output::MidiFile, "1", "ENOSPC", "No space left on device", false, false},
        {Output::MidiFile, "3", "ENOSPC", "No space left on device", true, false},
        {Output::MidiFile, "patch", "EIO", "Input/output error", true, true},
        {Output::MidiFile, "close", "EIO", "Input/output error", true, true},
        {Output::Dump, "1", "EIO", "Input/output error", false, false},
        {Output::Dump, "2", "ENOSPC", "No space left on device", true, false},
        {Output::Dump, "patch", "ENOSPC", "No space left on device", true, true},
        {Output::Dump, "close", "EIO", "Input/output error", true, true},
        {Output::WaveDevice, "1", "ENOSPC", "No space left on device", false, false},
        {Output::WaveDevice, "10", "ENOSPC", "No space left on device", true, false},
        {Output::WaveDevice, "patch", "EIO", "Input/output error", true, false},
        {Output::WaveDevice, "close", "ENOSPC", "No space left on device", true, false},
    };
    // The files of runs without a fault, for the cases in which nothing was lost.
    const OutputRun cleanMidi = RunWith(Output::MidiFile, {});
    const OutputRun cleanDump = RunWith(Output::Dump, {});
    ASSERT_EQ(cleanMidi.run.exitStatus, 0) << cleanMidi.run.output;
    ASSERT_EQ(cleanDump.run.exitStatus, 0) << cleanDump.run.output;
    EXPECT_EQ(Count(cleanMidi.run.output + cleanDump.run.output, "Could not write"), 0u);

    for (const Case& c : cases) {
        const std::string fileName = c.output == Output::MidiFile ? "demo.mid" : c.output == Output::Dump ? "BRROUT.WAV" : "out.wav";
        SCOPED_TRACE(fileName + " " + c.point + " " + c.error);
        const OutputRun r = RunWith(c.output, {{"VARNOTEL_FILE_FAULT", fileName + ":" + c.point + ":" + c.error}});
        ASSERT_FALSE(r.run.timedOut) << r.run.output;
        EXPECT_EQ(r.run.exitStatus, 1) << r.run.output;
        const std::string line = "! Could not write " + MessageName(c.output, r.dir) + ": " + c.reason + "\r\n";
        EXPECT_EQ(Count(r.run.output, line), 1u) << r.run.output;
        EXPECT_EQ(Count(r.run.output, "Could not write"), 1u) << r.run.output;
        if (c.output == Output::MidiFile && std::string(c.point) == "1") {
            EXPECT_NE(r.run.output.find("Opening MIDI file...Error creating " + MessageName(c.output, r.dir) + "\r\n" +
                                        line),
                      std::string::npos);
        }
        if (c.output == Output::WaveDevice && std::string(c.point) == "1") {
            EXPECT_NE(r.run.output.find("Initializing wave audio...Could not open wave audio !\r\n" + line),
                      std::string::npos);
        }
        if (!c.fileLeft) {
            EXPECT_FALSE(fs::exists(r.file));
            continue;
        }
        ASSERT_TRUE(fs::exists(r.file));
        if (c.output == Output::MidiFile)
            ExpectReadableMidi(r.file);
        else
            ExpectReadableWav(r.file);
        const Bytes got = ReadFileBytes(r.file);
        if (c.output == Output::WaveDevice) continue; // real-time: no two recordings are alike
        const Bytes clean = ReadFileBytes(c.output == Output::MidiFile ? cleanMidi.file : cleanDump.file);
        if (c.complete) {
            EXPECT_EQ(got, clean);
            continue;
        }
        // Cut short: what is left is the start of the clean file, up to the
        // end of track or the header's new sizes.
        ASSERT_LT(got.size(), clean.size());
        const size_t from = c.output == Output::MidiFile ? 22 : 44;
        const size_t to = c.output == Output::MidiFile ? got.size() - 4 : got.size();
        EXPECT_TRUE(std::equal(got.begin() + static_cast<long>(from), got.begin() + static_cast<long>(to),
                               clean.begin() + static_cast<long>(from)));
    }
}

// A file-size limit (the program ignores SIGXFSZ, so the write past it fails
// with EFBIG): the MIDI file ends with its last complete event that leaves
// room for the end of track below the limit; BRROUT.WAV keeps the samples
// below it.
TEST_F(OutputFaults, FileSizeLimitEndsTheFileWithinTheLimit) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is missing at /usr/bin/prlimit";
    struct Case {
        Output output;
        uint32_t limit;
    };
    const Case cases[] = {{Output::MidiFile, 100000}, {Output::MidiFile, 4127}, {Output::Dump, 100001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.output == Output::MidiFile ? "MIDI " : "dump ") << c.limit);
        const OutputRun r = RunWith(c.output, {}, std::to_string(c.limit));
        ASSERT_FALSE(r.run.timedOut) << r.run.output;
        EXPECT_EQ(r.run.exitStatus, 1) << r.run.output << r.run.errors;
        EXPECT_EQ(Count(r.run.output, "! Could not write " + MessageName(c.output, r.dir) + ": File too large\r\n"), 1u)
            << r.run.output;
        ASSERT_TRUE(fs::exists(r.file));
        EXPECT_LE(fs::file_size(r.file), c.limit);
        EXPECT_GE(fs::file_size(r.file), c.limit - 300u) << "no more than the last events are lost";
        if (c.output == Output::MidiFile)
            ExpectReadableMidi(r.file);
        else
            ExpectReadableWav(r.file);
    }
}

} // namespace
