// scripts/check-includes on small trees of files: an include a floor up, two
// files that include each other, the list of pairs still to be untied kept
// true, and a subsystem of the build without a floor.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// The path starts from VARNOTEL_SOURCE_DIR, so the script under test is the one in the source
// tree; the small tree to check is passed to it as an argument.
const std::string Script = std::string(VARNOTEL_SOURCE_DIR) + "/scripts/check-includes";

// One run of the script: a tree to write, the list of pairs to hand over, and what must come back.
struct TreeCase {
    const char* name;
    // Paths are relative to the temporary tree. Files are written in order, so a path given twice
    // keeps the later text.
    std::vector<std::pair<std::string, std::string>> files; // path, text
    // Pairs are named without extensions, as in "devices/midi render/notes".
    const char* knownPairs;                                  // the script's list, one pair a line
    int status;
    // Each text is searched for on its own, so their order in the report is not checked.
    std::vector<std::string> shown; // texts the report holds
};

// A tree in the house's shape: includes that go down or stay on their floor,
// a source with its own header, one file that needs another one way only.
const std::vector<std::pair<std::string, std::string>> Sound = {
    {"platform/files.h", "#pragma once\n"},
    {"common/globals.h", "#pragma once\n#include \"platform/files.h\"\n"},
    {"dsp/samples.h", "#pragma once\n"},
    {"dsp/samples.cpp", "#include \"dsp/samples.h\"\n#include \"common/globals.h\"\n#include \"spc700/memory.h\"\n"},
    {"spc700/memory.h", "#pragma once\n"},
    {"render/render.cpp", "#include \"devices/wave.h\"\n#include \"dsp/samples.h\"\n#include <vector>\n"},
    {"devices/wave.h", "#pragma once\n"},
    {"shell/startup.cpp", "#include \"render/render.h\"\n"},
};

// Works on a copy, so Sound stays the same for the other cases. The added files come last and
// would replace a file of the same path.
std::vector<std::pair<std::string, std::string>> SoundWith(std::vector<std::pair<std::string, std::string>> more) {
    std::vector<std::pair<std::string, std::string>> files = Sound;
    files.insert(files.end(), more.begin(), more.end());
    return files;
}

TEST(CheckIncludes, ReportsWhatBreaksTheShapeOfTheHouse) {
    if (!std::filesystem::exists(Script)) GTEST_SKIP() << "missing " << Script;
    // The pair case shows that header and source count as one: dsp/notes.h includes dsp/voices.h,
    // but only dsp/voices.cpp includes dsp/notes.h back, and the report names dsp/notes <->
    // dsp/voices. In the floor case the blank second line puts the reported include at
    // common/names.cpp:3.
    const std::vector<TreeCase> cases = {
        {"in shape", Sound, "", 0, {}},
        {"a pair: header to header, source to header",
         SoundWith({{"dsp/notes.h", "#pragma once\n#include \"dsp/voices.h\"\n"},
                    {"dsp/voices.cpp", "#include \"dsp/voices.h\"\n#  include \"dsp/notes.h\"\n"},
                    {"dsp/voices.h", "#pragma once\n"}}),
         "",
         1,
         {"include each other", "dsp/notes <-> dsp/voices"}},
        {"a pair across floors that the list holds",
         SoundWith({{"render/notes.cpp", "#include \"devices/midi.h\"\n"},
                    {"devices/midi.cpp", "#include \"render/notes.h\"\n"}}),
         "devices/midi render/notes",
         0,
         {}},
        {"a listed pair that no longer includes each other", Sound, "dsp/samples spc700/memory", 1,
         {"no longer include each other", "dsp/samples <-> spc700/memory"}},
        {"includes a floor up",
         SoundWith({{"common/names.cpp", "#include \"common/globals.h\"\n\n#include \"dsp/samples.h\"\n"},
                    {"render/midi.h", "#pragma once\n#include \"shell/options.h\"\n"}}),
         "",
         1,
         {"reach up a floor", "common/names.cpp:3 includes dsp/samples.h", "render/midi.h:2 includes shell/options.h"}},
        {"a folder inside a subsystem, on its floor",
         SoundWith({{"CMakeLists.txt", "set(VARNOTEL_SUBSYSTEMS common platform dsp render render/midi)\n"},
                    {"render/midi/notes.cpp", "#include \"render/midi/notes.h\"\n#include \"render/render.h\"\n"},
                    {"render/midi/notes.h", "#pragma once\n#include \"devices/wave.h\"\n"}}),
         "",
         0,
         {}},
        {"a subsystem of the build without a floor",
         SoundWith({{"CMakeLists.txt", "set(VARNOTEL_SUBSYSTEMS common platform dsp attic)\n"}}), "", 1,
         {"no floor", "attic"}},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so no file of an earlier tree can change a later result.
        TempDir tree("check_includes");
        ASSERT_TRUE(tree.ok());
        for (const auto& [path, text] : c.files) {
            // An output stream creates no folders, so the parents must exist before the file is
            // opened.
            std::filesystem::create_directories(std::filesystem::path(tree.File(path)).parent_path());
            // The unnamed stream closes at the end of this statement, so the text is on disk
            // before the script runs.
            std::ofstream(tree.File(path)) << text;
        }
        ProgramRunOptions options;
        options.env = {{"VARNOTEL_KNOWN_INCLUDE_PAIRS", c.knownPairs}};
        const ProgramRun run = RunProgramWith(Script, {tree.path()}, options);
        EXPECT_EQ(run.exitStatus, c.status) << run.output << run.errors;
        // Status 0 alone is not enough: a passing run must also print nothing to its output.
        if (c.status == 0) {
            EXPECT_EQ(run.output, "") << "silent when in shape";
        }
        for (const std::string& text : c.shown) EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
    }
}

} // namespace
