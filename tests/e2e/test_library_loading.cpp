// Which shared libraries a run of the program loads, as the dynamic loader
// itself reports them (LD_DEBUG=files, written to a file of its own): the
// synthesizer library only in the runs that open a synthesizer, the archive
// library only in the runs that read an archive, so that the others neither
// pay for loading them nor need them installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "devices/builtin_synth.h"
#include "platform/archive_reader.h"
#include "platform/fluid_synth.h"
#include "platform/midi_out.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/capture_builder.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string DemoSpc = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";

struct LoaderReport {
    ProgramRun run;
    std::string loaded; // the loader's lines about the objects it loaded
};

// Runs the program in dir with the loader's file report switched on.
LoaderReport RunReportingLibraries(const TempDir& dir, const std::vector<std::string>& args,
                                   std::vector<std::pair<std::string, std::string>> env = {}) {
    const std::string prefix = dir.File("loader");
    env.emplace_back("LD_DEBUG", "files");
    env.emplace_back("LD_DEBUG_OUTPUT", prefix);
    ProgramRunOptions options;
    options.env = std::move(env);
    options.workDir = dir.path();
    LoaderReport report{RunVarnotel(args, options), {}};
    // The loader writes to the prefix followed by the process id.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("loader.", 0) != 0) continue;
        std::ifstream in(entry.path());
        report.loaded.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        fs::remove(entry.path());
    }
    return report;
}

bool Loaded(const LoaderReport& report, const char* library) {
    return report.loaded.find(std::string("file=") + library) != std::string::npos;
}
bool LoadedSynthLibrary(const LoaderReport& report) { return Loaded(report, SynthLibraryName); }

class LibraryLoading : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(DemoSpc)) GTEST_SKIP() << "the demo capture is missing: " << DemoSpc;
        ASSERT_TRUE(dir_.ok());
        fs::copy_file(DemoSpc, dir_.File("demo.spc"));
    }
    TempDir dir_{"library_loading_"};
};

TEST_F(LibraryLoading, RunsThatOpenNoSynthesizerAndReadNoArchiveLoadNeitherLibrary) {
    // A folder of a capture and a text file, and a file that is neither a
    // capture nor an archive: told apart without the archive library.
    fs::create_directory(dir_.File("folder"));
    fs::copy_file(DemoSpc, dir_.File("folder/song.spc"));
    ASSERT_TRUE(WriteFileBytes(dir_.File("folder/notes.txt"), std::vector<uint8_t>(600, 'n')));
    ASSERT_TRUE(WriteFileBytes(dir_.File("notes.txt"), std::vector<uint8_t>(600, 'n')));
    struct Case {
        const char* title;
        std::vector<std::string> args;
        int exitStatus;
    };
    const std::vector<Case> cases = {
        {"the usage text", {"-h"}, 0},
        {"the long usage text", {"--help"}, 0},
        {"the sample table", {"-info", "demo.spc"}, 0},
        {"a batch conversion", {"-midi", "-fast", "-noda", "demo.spc"}, 0},
        {"a batch conversion with its notes and SoundFont file", {"-midi", "-fast", "-noda", "-auto", "-bend", "-sf2", "demo.spc"}, 0},
        {"a batch of a folder", {"-midi", "-fast", "-noda", "folder"}, 0},
        {"a batch naming a file that is no archive", {"-midi", "-fast", "-noda", "demo.spc", "notes.txt"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // No GM SoundFont: with auto, the program choice by the SoundFont's
        // renders would load the synthesizer library once to make them.
        const LoaderReport report =
            RunReportingLibraries(dir_, c.args, {{"VARNOTEL_SOUNDFONT", dir_.File("no-such-soundfont.sf2")}});
        EXPECT_EQ(report.run.exitStatus, c.exitStatus) << report.run.output;
        // The report is there (it names the C library), and neither library
        // is among what it names.
        ASSERT_NE(report.loaded.find("file=libc.so"), std::string::npos) << "no loader report";
        EXPECT_FALSE(LoadedSynthLibrary(report));
        EXPECT_FALSE(Loaded(report, ArchiveLibraryName));
    }
    EXPECT_TRUE(fs::exists(dir_.File("demo.mid")));
    EXPECT_TRUE(fs::exists(dir_.File("demo.sf2")));
    EXPECT_TRUE(fs::exists(dir_.File("folder/song.mid")));
}

// The archive library is loaded for the batch that reads an archive; where it
// is missing, the archive fails alone with a line naming it, and the loose
// capture still converts.
TEST_F(LibraryLoading, ABatchThatReadsAnArchiveLoadsItsLibraryAndOneWithoutItConvertsTheRest) {
    const std::vector<uint8_t> capture = TaggedDemoCapture(DemoSpc, 0);
    ASSERT_FALSE(capture.empty());
    ASSERT_TRUE(WriteFileBytes(dir_.File("Set.rar"), Rar4StoredArchive({{"song.spc", capture, {}}})));
    const std::vector<std::string> args = {"-midi", "-fast", "-noda", "Set.rar", "demo.spc"};

    LoaderReport report = RunReportingLibraries(dir_, args);
    EXPECT_EQ(report.run.exitStatus, 0) << report.run.output;
    EXPECT_TRUE(Loaded(report, ArchiveLibraryName));
    EXPECT_TRUE(fs::exists(dir_.File("Set/song.mid")));
    fs::remove_all(dir_.File("Set"));
    fs::remove(dir_.File("demo.mid"));

    const std::string missing = "libarchive-missing.so.13";
    report = RunReportingLibraries(dir_, args, {{"VARNOTEL_ARCHIVE_LIBRARY", missing}});
    EXPECT_EQ(report.run.exitStatus, 1) << report.run.output;
    EXPECT_NE(report.run.output.find("Set.rar: ! Archive library not found: " + missing), std::string::npos)
        << report.run.output;
    EXPECT_NE(report.run.output.find("1 converted, 1 failed"), std::string::npos) << report.run.output;
    EXPECT_FALSE(Loaded(report, ArchiveLibraryName));
    EXPECT_TRUE(fs::exists(dir_.File("demo.mid")));
    EXPECT_FALSE(fs::exists(dir_.File("Set")));
}

// The DLS output, recorded into a WAV file, needs no SoundFont of the
// system's; the General MIDI fallback does.
TEST_F(LibraryLoading, TheBuiltInSynthesizerLoadsItsLibraryWhenItOpens) {
    const std::pair<std::string, std::string> waveFile{"VARNOTEL_WAVE_FILE", dir_.File("out.wav")};
    LoaderReport report = RunReportingLibraries(dir_, {"-dls", "-midi", "-fast", "demo.spc"}, {waveFile});
    EXPECT_EQ(report.run.exitStatus, 0) << report.run.output;
    EXPECT_NE(report.run.output.find(std::string("Initializing DLS synthesizer...") + BuiltInSynthName),
              std::string::npos)
        << report.run.output;
    EXPECT_TRUE(LoadedSynthLibrary(report));

    bool haveSoundFont = false;
    for (const char* path : DefaultSoundFonts) haveSoundFont = haveSoundFont || fs::exists(path);
    if (!haveSoundFont) GTEST_SKIP() << "no General MIDI SoundFont for the gm run (" << DefaultSoundFonts[0] << ")";
    report = RunReportingLibraries(dir_, {"-gm", "-midi", "-fast", "demo.spc"},
                                   {waveFile, {"VARNOTEL_MIDI_DEVICES", "builtin"}});
    EXPECT_EQ(report.run.exitStatus, 0) << report.run.output;
    EXPECT_NE(report.run.output.find(std::string("Initializing internal synthesizer...") + BuiltInSynthName),
              std::string::npos)
        << report.run.output;
    EXPECT_TRUE(LoadedSynthLibrary(report));
}

} // namespace
