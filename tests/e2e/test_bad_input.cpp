// End to end: input that is no capture, or that would trap a conversion, told
// apart before anything runs: files that are not whole SPC captures, names
// that look like the null device, names too long, FIFOs, archives and
// captures named only with dots, captures of one folder whose usual output
// names are one, and outside names holding control codes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/support/archive_fixtures.h"
#include "tests/support/capture_builder.h"
#include "tests/support/demo_tune.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ProgramRun Convert(const std::vector<std::string>& names, const std::string& workDir) {
    std::vector<std::string> args = {"-midi", "-fast", "-noda"};
    args.insert(args.end(), names.begin(), names.end());
    ProgramRunOptions options;
    options.workDir = workDir;
    options.env.emplace_back("VARNOTEL_MIDI_DEVICES", "");
    options.timeoutMs = 60000;
    return RunVarnotel(args, options);
}

std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        files.insert(fs::relative(entry.path(), folder).string());
    return files;
}

// Each of these alone fails with what is wrong, exit status 1 and no file
// written; in one batch each fails with its line.
TEST(BadInput, FilesThatAreNoWholeCaptureFailAndWriteNothing) {
    SKIP_WITHOUT_DEMO();
    const std::vector<uint8_t> capture = ReadBytes(DemoCapture);
    ASSERT_GE(capture.size(), 0x10200u);
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string problem;
    };
    const std::string text = "This is not a capture.\n";
    const std::vector<Case> cases = {
        {"empty.spc", {}, "not an SPC capture (no signature)"},
        {"text.spc", {text.begin(), text.end()}, "not an SPC capture (no signature)"},
        {"header.spc", {capture.begin(), capture.begin() + 256}, "cut short at 256 of 66,048 bytes"},
        {"cut.spc", {capture.begin(), capture.begin() + 40000}, "cut short at 40,000 of 66,048 bytes"},
    };
    const TempDir dir("bad_input_");
    ASSERT_TRUE(dir.ok());
    std::vector<std::string> names;
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFileBytes(dir.File(c.name), c.bytes));
        names.push_back(c.name);
        const ProgramRun run = Convert({c.name}, dir.path());
        ASSERT_FALSE(run.timedOut) << c.name;
        EXPECT_EQ(run.exitStatus, 1) << c.name << "\n" << run.output;
        EXPECT_NE(run.output.find("! " + c.name + ": " + c.problem + "\r\n"), std::string::npos) << run.output;
    }
    const ProgramRun batch = Convert(names, dir.path());
    EXPECT_EQ(batch.exitStatus, 1) << batch.output;
    for (const Case& c : cases)
        EXPECT_NE(batch.output.find("] " + c.name + ": ! " + c.problem + "\r\n"), std::string::npos) << batch.output;
    EXPECT_NE(batch.output.find("0 converted, 4 failed"), std::string::npos) << batch.output;

    // An archive of entries that are no captures: each fails, no folder is made.
    std::vector<ArchiveFixtureEntry> entries;
    for (int i = 0; i < 50; ++i) entries.push_back({"song" + std::to_string(i) + ".spc", {'x'}, {}});
    entries.push_back({"cut.spc", cases[3].bytes, {}});
    ASSERT_TRUE(WriteArchive(dir.File("Bytes.tar.gz"), ArchiveKind::TarGzip, entries));
    const ProgramRun archive = Convert({"Bytes.tar.gz"}, dir.path());
    EXPECT_EQ(archive.exitStatus, 1) << archive.output;
    EXPECT_NE(archive.output.find("] Bytes.tar.gz: song7.spc: ! not an SPC capture (no signature)\r\n"),
              std::string::npos)
        << archive.output;
    EXPECT_NE(archive.output.find("] Bytes.tar.gz: cut.spc: ! cut short at 40,000 of 66,048 bytes\r\n"),
              std::string::npos)
        << archive.output;
    EXPECT_NE(archive.output.find("0 converted, 51 failed"), std::string::npos) << archive.output;

    std::set<std::string> expected;
    for (const Case& c : cases) expected.insert(c.name);
    expected.insert("Bytes.tar.gz");
    EXPECT_EQ(FilesIn(dir.path()), expected);
}

// "Mr. Nutz - Title.spc" and "Mr. Nutz - Boss.spc" both give "Mr.mid" by the
// usual rule: alone, a capture keeps it; in a batch, captures of one folder
// whose usual names meet are named by their whole names. Names made only of
// dots give no hidden file, and names beginning with "null" are files.
TEST(BadInput, OutputsOfOneFolderNeverCollideAndNoneIsHidden) {
    SKIP_WITHOUT_DEMO();
    const TempDir dir("bad_names_");
    ASSERT_TRUE(dir.ok());
    std::vector<std::vector<uint8_t>> captures;
    for (int n = 0; n < 4; ++n) captures.push_back(TaggedDemoCapture(DemoCapture, n));
    ASSERT_FALSE(captures[0].empty());
    fs::create_directory(dir.File("nullsoft"));
    ASSERT_TRUE(WriteFileBytes(dir.File("nullsoft/Mr. Nutz - Title.spc"), captures[0]));
    ASSERT_TRUE(WriteFileBytes(dir.File("nullsoft/Mr. Nutz - Boss.spc"), captures[1]));
    ASSERT_TRUE(WriteFileBytes(dir.File("nullsoft/....spc"), captures[2]));
    ASSERT_TRUE(WriteFileBytes(dir.File("nullset.spc"), captures[3]));

    const ProgramRun batch = Convert({"nullsoft", "nullset.spc"}, dir.path());
    ASSERT_FALSE(batch.timedOut);
    EXPECT_EQ(batch.exitStatus, 0) << batch.output;
    EXPECT_NE(batch.output.find("nullsoft/Mr. Nutz - Title.spc -> nullsoft/Mr. Nutz - Title.mid"), std::string::npos)
        << batch.output;
    EXPECT_NE(batch.output.find("nullsoft/Mr. Nutz - Boss.spc -> nullsoft/Mr. Nutz - Boss.mid"), std::string::npos)
        << batch.output;
    EXPECT_NE(batch.output.find("nullsoft/....spc -> nullsoft/spc.mid"), std::string::npos) << batch.output;
    EXPECT_NE(batch.output.find("nullset.spc -> nullset.mid"), std::string::npos) << batch.output;
    EXPECT_NE(batch.output.find("4 converted, 0 failed"), std::string::npos) << batch.output;
    const std::vector<uint8_t> title = ReadBytes(dir.File("nullsoft/Mr. Nutz - Title.mid"));
    const std::vector<uint8_t> boss = ReadBytes(dir.File("nullsoft/Mr. Nutz - Boss.mid"));
    EXPECT_FALSE(title.empty());
    EXPECT_NE(title, boss);
    for (const auto& file : fs::directory_iterator(dir.File("nullsoft")))
        if (file.path().extension() != ".spc") {
            EXPECT_NE(file.path().filename().string()[0], '.') << file.path();
        }
    EXPECT_FALSE(ReadBytes(dir.File("nullset.mid")).empty()); // the file, not the null device

    // Alone, the capture keeps the usual name.
    const ProgramRun alone = Convert({"nullsoft/Mr. Nutz - Title.spc"}, dir.path());
    EXPECT_EQ(alone.exitStatus, 0) << alone.output;
    EXPECT_EQ(ReadBytes(dir.File("nullsoft/Mr.mid")), title);
}

// A capture path too long for the loader fails with its line; a FIFO, which
// the single run would wait on for a writer, fails a batch's capture and is
// not read as an instrument map; an archive named only with dots keeps its
// outputs in a folder of its own; names with control codes are printed
// without them.
TEST(BadInput, NamesThatWouldTrapABatchFailOrAreMadeSafe) {
    SKIP_WITHOUT_DEMO();
    const TempDir root("bad_batch_");
    ASSERT_TRUE(root.ok());
    const std::string top = root.File("in");
    fs::create_directory(top);
    const std::vector<uint8_t> capture = TaggedDemoCapture(DemoCapture, 1);
    ASSERT_FALSE(capture.empty());

    std::string deep = "Long";
    while (deep.size() < 200) deep += "/" + std::string(40, 'd');
    fs::create_directories(top + "/" + deep);
    const std::string longName = deep + "/" + std::string(60, 'n') + ".spc";
    ASSERT_GT(longName.size(), 260u);
    ASSERT_TRUE(WriteFileBytes(top + "/" + longName, capture));

    ASSERT_EQ(mkfifo((top + "/pipe.spc").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((top + "/pipe.tar").c_str(), 0600), 0);
    ASSERT_TRUE(WriteFileBytes(top + "/mapped.spc", capture));
    ASSERT_EQ(mkfifo((top + "/mapped.instruments").c_str(), 0600), 0);
    ASSERT_TRUE(WriteArchive(top + "/...tar", ArchiveKind::TarGzip, {{"inner.spc", capture, {}}}));
    fs::create_directory(top + "/Odd");
    ASSERT_TRUE(WriteFileBytes(top + "/Odd/\x1b[31mred\nline.spc", capture));

    const ProgramRun run = Convert({deep, "pipe.spc", "pipe.tar", "mapped.spc", "...tar", "Odd"}, top);
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitStatus, 1) << run.output;
    EXPECT_NE(run.output.find(longName + ": ! File name too long"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("pipe.spc: ! Not a regular file"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("pipe.tar: ! Not a regular file"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("mapped.spc -> mapped.mid"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("...tar: inner.spc -> ...tar_files/inner.mid"), std::string::npos) << run.output;
    EXPECT_TRUE(fs::exists(top + "/...tar_files/inner.mid"));
    EXPECT_FALSE(fs::exists(root.File("inner.mid")));
    EXPECT_NE(run.output.find("Odd/_[31mred_line.spc -> Odd/_[31mred_line.mid"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("3 converted, 3 failed"), std::string::npos) << run.output;
}

} // namespace
