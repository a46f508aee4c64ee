// End to end: nothing the user has is lost or overwritten. A stop signal in
// interactive play exports what was played, and the export follows play when
// no key comes; outputs go in place only when complete and never through a
// link; one output reached by two paths is one output; workers end with the
// batch, and a conversion whose file failed stops.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "render/midi/smf_summary.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/capture_builder.h"
#include "tests/support/demo_tune.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

SmfSummary SummaryOf(const std::string& path) {
    const std::string bytes = ReadText(path);
    return SummariseSmf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// Interactive play with standard input left open and no key: a signal after
// signalAfterMs.
ProgramRun PlayWithoutKeys(const std::vector<std::string>& args, int signalNumber, int signalAfterMs) {
    ProgramRunOptions options;
    options.closeInput = false;
    options.signalNumber = signalNumber;
    options.signalAfterMs = signalAfterMs;
    options.timeoutMs = signalAfterMs + 20000;
    return RunVarnotel(args, options);
}

TEST(SafeOutputs, AStopSignalInPlayExportsWhatWasPlayed) {
    SKIP_WITHOUT_DEMO();
    const TempDir dir("safe_outputs_");
    ASSERT_TRUE(dir.ok());
    const std::string capture = dir.File("demo.spc");
    fs::copy_file(DemoCapture, capture);
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signalNumber));
        fs::remove(dir.File("demo.mid"));
        const ProgramRun run = PlayWithoutKeys({"-midi", "-noda", capture}, signalNumber, 2500);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitStatus, 0) << run.output;
        EXPECT_EQ(Count(run.output, "Closing MIDI file\r\n"), 1u) << run.output;
        // Two and a half seconds were played: the file holds them (the tune
        // keys notes all the time), not the part exported before the
        // emulation had run ahead.
        const SmfSummary summary = SummaryOf(dir.File("demo.mid"));
        ASSERT_TRUE(summary.valid);
        EXPECT_GE(summary.milliseconds, 1500u);
        EXPECT_LE(summary.milliseconds, 4000u);
    }
}

TEST(SafeOutputs, WithoutKeysTheExportFollowsPlayToTheSongsEnd) {
    SKIP_WITHOUT_DEMO();
    const TempDir dir("safe_outputs_");
    ASSERT_TRUE(dir.ok());
    // Tagged one second and a one-second fade: the song ends at 2 s.
    const std::string capture = dir.File("song.spc");
    ASSERT_TRUE(WriteFileBytes(capture, TaggedDemoCapture(DemoCapture, 0)));
    const ProgramRun run = PlayWithoutKeys({"-midi", "-noda", capture}, SIGTERM, 4000);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    const size_t closing = run.output.find("Closing MIDI file\r\n");
    ASSERT_NE(closing, std::string::npos) << run.output;
    EXPECT_LT(closing, run.output.find("Stopping play\r\n")) << "the file was completed while play went on";
    const SmfSummary summary = SummaryOf(dir.File("song.mid"));
    ASSERT_TRUE(summary.valid);
    EXPECT_GE(summary.milliseconds, 1900u);
    EXPECT_LE(summary.milliseconds, 2100u);
}

TEST(SafeOutputs, AnInterruptedRunLeavesNoShortFileUnderTheFinalName) {
    SKIP_WITHOUT_DEMO();
    const TempDir dir("safe_outputs_");
    ASSERT_TRUE(dir.ok());
    const std::string capture = dir.File("demo.spc");
    fs::copy_file(DemoCapture, capture);
    const ProgramRun run = PlayWithoutKeys({"-midi", "-noda", capture}, SIGKILL, 1500);
    EXPECT_EQ(run.exitStatus, 128 + SIGKILL);
    EXPECT_FALSE(fs::exists(dir.File("demo.mid")));
}

// Links at the outputs' names are replaced by the outputs; the files they
// point to are left as they were.
TEST(SafeOutputs, OutputsReplaceLinksAtTheirNamesAndNeverWriteThroughThem) {
    SKIP_WITHOUT_DEMO();
    const TempDir dir("safe_outputs_");
    ASSERT_TRUE(dir.ok());
    fs::copy_file(DemoCapture, dir.File("demo.spc"));
    std::ofstream(dir.File("keep.mid")) << "precious";
    fs::create_symlink("keep.mid", dir.File("demo.mid"));
    fs::create_symlink(dir.File("nowhere/keep.sf2"), dir.File("demo.sf2")); // a dangling link
    ProgramRunOptions options;
    options.workDir = dir.path();
    const ProgramRun run = RunVarnotel({"-midi", "-fast", "-noda", "-sf2", "demo.spc"}, options);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(ReadText(dir.File("keep.mid")), "precious");
    EXPECT_FALSE(fs::exists(dir.File("nowhere")));
    for (const char* output : {"demo.mid", "demo.sf2"}) {
        EXPECT_FALSE(fs::is_symlink(dir.File(output))) << output;
        EXPECT_TRUE(fs::is_regular_file(dir.File(output))) << output;
    }
    EXPECT_TRUE(SummaryOf(dir.File("demo.mid")).valid);
    // Nothing is left of the temporaries.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// The same MIDI file reached by two spellings of its folder (a link, an
// absolute path) is one output: a second capture writing it fails, the same
// capture named twice converts once.
TEST(SafeOutputs, OneOutputReachedByTwoPathsIsOneOutput) {
    SKIP_WITHOUT_DEMO();
    const TempDir dir("safe_outputs_");
    ASSERT_TRUE(dir.ok());
    fs::create_directory(dir.File("a"));
    ASSERT_TRUE(WriteFileBytes(dir.File("a/x.spc"), TaggedDemoCapture(DemoCapture, 0)));
    ASSERT_TRUE(WriteFileBytes(dir.File("a/x.sp1"), TaggedDemoCapture(DemoCapture, 1)));
    fs::create_directory_symlink("a", dir.File("b"));
    struct Case {
        std::vector<std::string> names;
        const char* summary;
        int status;
    };
    const Case cases[] = {
        {{"a/x.spc", "b/x.sp1"}, "1 converted, 1 failed", 1},
        {{"a/x.spc", dir.File("a/x.spc")}, "1 converted, 0 failed", 0},
        {{"a/x.spc", "b/x.spc"}, "1 converted, 0 failed", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names[1]);
        fs::remove(dir.File("a/x.mid"));
        std::vector<std::string> args = {"-midi", "-fast", "-noda"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        ProgramRunOptions options;
        options.workDir = dir.path();
        const ProgramRun run = RunVarnotel(args, options);
        EXPECT_EQ(run.exitStatus, c.status) << run.output;
        EXPECT_NE(run.output.find(c.summary), std::string::npos) << run.output;
        if (c.status != 0) {
            EXPECT_NE(run.output.find("is the output of an earlier capture too"), std::string::npos);
        }
        EXPECT_TRUE(SummaryOf(dir.File("a/x.mid")).valid);
    }
}

TEST(SafeOutputs, AnArchivesOutputFolderThatIsALinkIsNotFollowed) {
    SKIP_WITHOUT_DEMO();
    const TempDir dir("safe_outputs_");
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(
        WriteArchive(dir.File("Game.zip"), ArchiveKind::Zip, {{"x.spc", TaggedDemoCapture(DemoCapture, 0), {}}}));
    fs::create_directory(dir.File("elsewhere"));
    fs::create_directory_symlink("elsewhere", dir.File("Game"));
    ProgramRunOptions options;
    options.workDir = dir.path();
    const ProgramRun run = RunVarnotel({"-midi", "-fast", "-noda", "Game.zip"}, options);
    EXPECT_EQ(run.exitStatus, 1) << run.output;
    EXPECT_NE(run.output.find("Game.zip: x.spc: ! The output folder Game is a link; not followed"), std::string::npos)
        << run.output;
    EXPECT_TRUE(fs::is_empty(dir.File("elsewhere")));
}

// A stop signal ends a batch: each capture is reported as it really ended,
// the one cut short keeps what it converted, and none is started after it.
TEST(SafeOutputs, AStoppedBatchReportsEachCaptureAsItEnded) {
    SKIP_WITHOUT_DEMO();
    const TempDir dir("safe_outputs_");
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(WriteFileBytes(dir.File("a.spc"), TaggedDemoCapture(DemoCapture, 0)));
    ASSERT_TRUE(WriteFileBytes(dir.File("c.spc"), TaggedDemoCapture(DemoCapture, 1)));
    // "null" is the all-zero capture: its processor traces no-operations for
    // a minute of emulated time, which keeps its worker busy for many seconds.
    ProgramRunOptions options;
    options.workDir = dir.path();
    options.signalNumber = SIGINT;
    options.signalAfterMs = 1500;
    options.timeoutMs = 30000;
    const ProgramRun run = RunVarnotel({"-midi", "-fast", "-noda", "-asm", "-j1", "a.spc", "null", "c.spc"}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.output.find("[1/3] a.spc -> a.mid "), std::string::npos) << run.output.substr(0, 1000);
    EXPECT_NE(run.output.find("[2/3] null: ! Stopped before its end\r\n"), std::string::npos);
    EXPECT_NE(run.output.find("1 converted, 1 failed, 1 not started (stopped)"), std::string::npos);
    EXPECT_TRUE(SummaryOf(dir.File("a.mid")).valid);
    EXPECT_TRUE(SummaryOf(dir.File("null.mid")).valid); // the stopped one ended as with Esc
    EXPECT_FALSE(fs::exists(dir.File("c.mid")));
}

// A MIDI file that cannot be created is named with the system's reason and
// fails the run, alone as in a batch.
TEST(SafeOutputs, AMidiFileThatCannotBeCreatedIsNamedAndFailsTheRun) {
    SKIP_WITHOUT_DEMO();
    const TempDir dir("safe_outputs_");
    ASSERT_TRUE(dir.ok());
    fs::copy_file(DemoCapture, dir.File("demo.spc"));
    fs::copy_file(DemoCapture, dir.File("other.spc"));
    fs::create_directory(dir.File("demo.mid")); // a folder where the file would go
    struct Case {
        std::vector<std::string> names;
        const char* line;
    };
    const Case cases[] = {
        {{"demo.spc"}, "Opening MIDI file...Error creating demo.mid: Is a directory\r\n"},
        {{"demo.spc", "other.spc"}, "demo.spc: ! Error creating demo.mid: Is a directory\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.size());
        std::vector<std::string> args = {"-midi", "-fast", "-noda"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        ProgramRunOptions options;
        options.workDir = dir.path();
        const ProgramRun run = RunVarnotel(args, options);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitStatus, 1) << run.output;
        EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
        EXPECT_TRUE(fs::is_directory(dir.File("demo.mid")));
    }
}

// Processes still running whose command line names this folder, other than
// zombies.
std::vector<int> LivingProcessesNaming(const std::string& text) {
    std::vector<int> found;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string commandLine = ReadText(entry.path().string() + "/cmdline");
        if (commandLine.find(text) == std::string::npos) continue;
        const std::string stat = ReadText(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
        found.push_back(std::stoi(name));
    }
    return found;
}

TEST(SafeOutputs, WorkersEndWithAKilledBatch) {
    SKIP_WITHOUT_DEMO();
    const TempDir dir("safe_outputs_");
    ASSERT_TRUE(dir.ok());
    fs::copy_file(DemoCapture, dir.File("a.spc"));
    fs::copy_file(DemoCapture, dir.File("b.spc"));
    // The trace of a song of 18 hours keeps each worker busy for many seconds.
    ProgramRunOptions options;
    options.signalNumber = SIGKILL;
    options.signalAfterMs = 500;
    options.timeoutMs = 20000;
    const ProgramRun run =
        RunVarnotel({"-midi", "-fast", "-noda", "-asm", "-len65535", dir.File("a.spc"), dir.File("b.spc")}, options);
    EXPECT_EQ(run.exitStatus, 128 + SIGKILL);
    std::vector<int> left = LivingProcessesNaming(dir.path());
    for (int wait = 0; wait < 100 && !left.empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = LivingProcessesNaming(dir.path());
    }
    EXPECT_TRUE(left.empty()) << left.size() << " workers outlived the batch";
    for (const int pid : left) kill(pid, SIGKILL);
    // Nothing they had begun is left: no output, no temporary.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().extension(), ".spc") << entry.path();
}

// A conversion whose MIDI file failed has nothing left to do: it stops at
// the failure instead of emulating to the song's end (the trace shows it).
TEST(SafeOutputs, AConversionWhoseFileFailedStopsEmulating) {
    SKIP_WITHOUT_DEMO();
    const TempDir dir("safe_outputs_");
    ASSERT_TRUE(dir.ok());
    fs::copy_file(DemoCapture, dir.File("demo.spc"));
    ProgramRunOptions options;
    options.workDir = dir.path();
    options.env = {{"VARNOTEL_FILE_FAULT", "demo.mid:2:ENOSPC"}}; // the first block after the header
    const ProgramRun run = RunVarnotel({"-midi", "-fast", "-noda", "-asm", "-len60", "demo.spc"}, options);
    EXPECT_EQ(run.exitStatus, 1);
    const size_t failure = run.output.find("! Could not write demo.mid: No space left on device\r\n");
    ASSERT_NE(failure, std::string::npos) << run.output.substr(0, 2000);
    // Trace lines begin with the instruction's address: four hexadecimal
    // digits and two spaces.
    size_t traced = 0;
    for (size_t at = run.output.find('\n', failure); at != std::string::npos; at = run.output.find('\n', at + 1)) {
        const std::string line = run.output.substr(at + 1, 6);
        if (line.size() == 6 && line.find_first_not_of("0123456789ABCDEF") == 4 && line.substr(4) == "  ") ++traced;
    }
    EXPECT_EQ(traced, 0u) << "traced on after the failure:\n" << run.output.substr(failure, 500);
}

} // namespace
