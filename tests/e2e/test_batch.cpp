// End to end: batch conversion of several captures, a folder and archives of
// every kind in one command, each output byte for byte what converting that
// capture alone gives; failures that fail alone; archive entries that try to
// leave the output folder or inflate without end.
#include <gtest/gtest.h>

#include <algorithm>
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

const std::vector<std::string> Options = {"-midi", "-fast", "-noda", "-auto", "-bend", "-sf2"};

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ProgramRun Convert(const std::vector<std::string>& names, const std::string& workDir,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> args = Options;
    args.insert(args.end(), names.begin(), names.end());
    ProgramRunOptions options;
    options.workDir = workDir;
    options.env = std::move(env);
    options.env.emplace_back("VARNOTEL_MIDI_DEVICES", "");
    options.timeoutMs = 120000;
    return RunVarnotel(args, options);
}

// The capture converted alone, in a folder of its own under the name it has
// in the batch: its MIDI file and SoundFont.
struct AloneOutput {
    std::vector<uint8_t> midi;
    std::vector<uint8_t> soundFont;
};
// instruments: the instrument map put beside it, if not empty.
AloneOutput ConvertAlone(const std::vector<uint8_t>& capture, const std::string& name,
                         const std::string& instruments = {}) {
    const TempDir alone("batch_alone_");
    if (!alone.ok() || !WriteFileBytes(alone.File(name), capture)) return {};
    const std::string stem = name.substr(0, name.find('.'));
    if (!instruments.empty()) std::ofstream(alone.File(stem + ".instruments")) << instruments;
    const ProgramRun run = Convert({name}, alone.path());
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    return {ReadBytes(alone.File(stem + ".mid")), ReadBytes(alone.File(stem + ".sf2"))};
}

// Lines of the batch's output that begin with text.
int CountLines(const std::string& output, const std::string& text) {
    int count = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
        if (at == 0 || output[at - 1] == '\n' || output[at - 1] == ' ') ++count;
    return count;
}

TEST(Batch, FolderAndArchivesOfEveryKindConvertInOneCommandAsEachCaptureAlone) {
    SKIP_WITHOUT_DEMO();
    const TempDir dir("batch_");
    ASSERT_TRUE(dir.ok());
    std::vector<std::vector<uint8_t>> captures;
    for (int n = 0; n < 11; ++n) captures.push_back(TaggedDemoCapture(DemoCapture, n));
    ASSERT_FALSE(captures[0].empty());

    // Where each capture's outputs are expected, by the name it converts under.
    struct Expected {
        std::string stem; // path of the outputs without .mid / .sf2, from dir
        std::string name; // the capture's file name
        int capture;
        std::string instruments = {}; // the instrument map beside it
    };
    std::vector<Expected> expected;
    fs::create_directory(dir.File("Music"));
    ASSERT_TRUE(WriteFileBytes(dir.File("Music/02 Field.spc"), captures[1]));
    ASSERT_TRUE(WriteFileBytes(dir.File("Music/01 Title.spc"), captures[0]));
    ASSERT_TRUE(WriteFileBytes(dir.File("Music/notes.txt"), std::vector<uint8_t>{'h', 'i'}));
    fs::create_directory(dir.File("Music/Inner")); // not gone into
    ASSERT_TRUE(WriteFileBytes(dir.File("Music/Inner/03.spc"), captures[2]));
    expected.push_back({"Music/01 Title", "01 Title.spc", 0});
    expected.push_back({"Music/02 Field", "02 Field.spc", 1});

    const std::vector<ArchiveFixtureEntry> zipEntries = {
        {"Game/01 Intro.spc", captures[3], {}}, {"readme.txt", {'x'}, {}}, {"Game/02 Boss.spc", captures[4], {}}};
    ASSERT_TRUE(WriteArchive(dir.File("Zipped.zip"), ArchiveKind::Zip, zipEntries));
    // An entry's instrument map is read beside it in the archive's folder.
    const std::string flute = "832 800 795007D7 transpose=12\n"; // the demo's first sample
    fs::create_directory(dir.File("Zipped"));
    std::ofstream(dir.File("Zipped/01 Intro.instruments")) << flute;
    expected.push_back({"Zipped/01 Intro", "01 Intro.spc", 3, flute});
    expected.push_back({"Zipped/02 Boss", "02 Boss.spc", 4});

    // A ZMV movie: the demo's state as a ZST savestate, then 400 KB of movie
    // data, more than the batch reads of an entry (the loader never reads it).
    CaptureBuilder movie;
    std::copy_n(captures[0].begin() + 0x100, 0x10000, movie.Ram());
    std::copy_n(captures[0].begin() + 0x10100, 128, movie.Dsp());
    movie.regs.pc = static_cast<uint16_t>(captures[0][0x25] | captures[0][0x26] << 8);
    movie.regs.sp = captures[0][0x2B];
    std::vector<uint8_t> zmv = movie.ZstFile();
    for (size_t i = 0; i < 400000; ++i) zmv.push_back(static_cast<uint8_t>(i * 7));
    captures.push_back(zmv);
    ASSERT_TRUE(WriteArchive(dir.File("Seven.7z"), ArchiveKind::SevenZip,
                             {{"a.spc", captures[5], {}}, {"b.spc", captures[6], {}}, {"movie.zmv", zmv, {}}}));
    expected.push_back({"Seven/a", "a.spc", 5});
    expected.push_back({"Seven/b", "b.spc", 6});
    expected.push_back({"Seven/movie", "movie.zmv", 11});

    ASSERT_TRUE(WriteFileBytes(dir.File("Soundtrack.rsn"),
                               Rar4StoredArchive({{"Disc 1\\01 Opening.spc", captures[7], {}},
                                                  {"info.nfo", {'n'}, {}},
                                                  {"02 Map.spc", captures[8], {}}})));
    expected.push_back({"Soundtrack/01 Opening", "01 Opening.spc", 7});
    expected.push_back({"Soundtrack/02 Map", "02 Map.spc", 8});

    ASSERT_TRUE(WriteArchive(dir.File("Set.tar.gz"), ArchiveKind::TarGzip, {{"x.spc", captures[9], {}}}));
    expected.push_back({"Set/x", "x.spc", 9});
    ASSERT_TRUE(WriteFileBytes(dir.File("loose.spc"), captures[10]));
    expected.push_back({"loose", "loose.spc", 10});

    const ProgramRun run =
        Convert({"Music", "Zipped.zip", "Seven.7z", "Soundtrack.rsn", "Set.tar.gz", "loose.spc", "-j3"}, dir.path());
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    // One line per capture and the summary; the single run's texts are not printed.
    EXPECT_EQ(CountLines(run.output, "["), static_cast<int>(expected.size())) << run.output;
    EXPECT_NE(run.output.find("11 converted, 0 failed, 3 files skipped (not captures) in "), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Closing MIDI file"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("] Soundtrack.rsn: 02 Map.spc -> Soundtrack/02 Map.mid  0:0"), std::string::npos)
        << run.output;
    EXPECT_FALSE(fs::exists(dir.File("Music/Inner/03.mid")));
    EXPECT_EQ(run.output.find("movie.mid  0:00, 0 notes"), std::string::npos) << run.output; // it plays

    for (const Expected& e : expected) {
        SCOPED_TRACE(e.stem);
        const AloneOutput alone = ConvertAlone(captures[static_cast<size_t>(e.capture)], e.name, e.instruments);
        ASSERT_FALSE(alone.midi.empty());
        EXPECT_EQ(ReadBytes(dir.File(e.stem + ".mid")), alone.midi);
        EXPECT_EQ(ReadBytes(dir.File(e.stem + ".sf2")), alone.soundFont);
    }
    EXPECT_NE(ReadBytes(dir.File("Zipped/01 Intro.mid")), ConvertAlone(captures[3], "01 Intro.spc").midi)
        << "the instrument map beside the entry was not read";
    // The archives' folders hold their outputs only.
    for (const char* folder : {"Zipped", "Seven", "Soundtrack", "Set"})
        for (const auto& file : fs::directory_iterator(dir.File(folder)))
            EXPECT_TRUE(file.path().extension() == ".mid" || file.path().extension() == ".sf2" ||
                        file.path().filename() == "01 Intro.instruments")
                << file.path();
}

TEST(Batch, EachFailureFailsAloneWithALineAndTheRestConvert) {
    SKIP_WITHOUT_DEMO();
    const TempDir dir("batch_fail_");
    ASSERT_TRUE(dir.ok());
    std::vector<std::vector<uint8_t>> captures;
    for (int n = 0; n < 6; ++n) captures.push_back(TaggedDemoCapture(DemoCapture, n));
    ASSERT_FALSE(captures[0].empty());
    CaptureBuilder noSound;
    const std::vector<uint8_t> notACapture = noSound.ZstFile({.soundData = false});

    // A RAR archive whose second file header is damaged: the first entry
    // converts. A ZIP archive whose first entry's data is damaged: the second
    // converts.
    std::vector<uint8_t> rar = Rar4StoredArchive({{"good.spc", captures[0], {}}, {"bad.spc", captures[1], {}}});
    const size_t secondHeader = 7 + 13 + 32 + 8 + captures[0].size();
    rar[secondHeader + 32 + 3] ^= 0x01; // in the name "bad.spc": the header's CRC no longer matches
    ASSERT_TRUE(WriteFileBytes(dir.File("Damaged.rar"), rar));
    ASSERT_TRUE(WriteArchive(dir.File("Broken.zip"), ArchiveKind::Zip,
                             {{"broken.spc", captures[1], {}}, {"after.spc", captures[0], {}}}));
    std::vector<uint8_t> zip = ReadBytes(dir.File("Broken.zip"));
    ASSERT_GT(zip.size(), 400u);
    zip[30 + 10 + 200] ^= 0xFF; // inside the first entry's compressed data
    ASSERT_TRUE(WriteFileBytes(dir.File("Broken.zip"), zip));
    ASSERT_TRUE(WriteFileBytes(dir.File("Garbage.zip"), std::vector<uint8_t>(5000, 0x55)));
    ASSERT_TRUE(WriteArchive(dir.File("Mixed.zip"), ArchiveKind::Zip,
                             {{"state.zst", notACapture, {}}, {"fine.spc", captures[2], {}}}));
    ASSERT_TRUE(WriteFileBytes(dir.File("unwritable.spc"), captures[3]));
    ASSERT_TRUE(WriteFileBytes(dir.File("crashing.spc"), captures[4]));
    ASSERT_TRUE(WriteFileBytes(dir.File("ok.spc"), captures[5]));
    ASSERT_TRUE(WriteFileBytes(dir.File("ok.sp1"), captures[4])); // it would write ok.mid too

    const ProgramRun run = Convert({"Damaged.rar", "Broken.zip", "Garbage.zip", "Mixed.zip", "unwritable.spc",
                                    "crashing.spc", "missing.spc", "ok.spc", "ok.spc", "ok.sp1"},
                                   dir.path(),
                                   {{"VARNOTEL_FILE_FAULT", "unwritable.mid:1:ENOSPC"},
                                    {"VARNOTEL_WORKER_FAULT", "crashing.spc"}});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 1) << run.output;
    const std::string& out = run.output;
    EXPECT_NE(out.find("Damaged.rar: ! Damaged archive: Header CRC error"), std::string::npos) << out;
    EXPECT_NE(out.find("Broken.zip: broken.spc: ! Damaged entry: "), std::string::npos) << out;
    EXPECT_NE(out.find("Garbage.zip: ! Not a capture (SPC, ZST, ZMV), a folder or an archive"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Mixed.zip: state.zst: File does not contain SPC data."), std::string::npos) << out;
    EXPECT_NE(out.find("unwritable.spc: ! Could not write unwritable.mid: No space left on device"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("crashing.spc: ! The conversion ended by signal 9 (Killed)"), std::string::npos) << out;
    EXPECT_NE(out.find("missing.spc: Could not open the given file missing.spc: No such file or directory"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ok.sp1: ! Its MIDI file ok.mid is the output of an earlier capture too"), std::string::npos)
        << out;
    EXPECT_EQ(CountLines(out, "ok.spc -> ok.mid"), 1) << out; // named twice, converted once
    EXPECT_NE(out.find("4 converted, 8 failed in "), std::string::npos) << out;
    EXPECT_EQ(ReadBytes(dir.File("ok.mid")), ConvertAlone(captures[5], "ok.spc").midi);
    for (const char* converted : {"Damaged/good.mid", "Broken/after.mid", "Mixed/fine.mid", "ok.mid"})
        EXPECT_TRUE(fs::exists(dir.File(converted))) << converted;
    EXPECT_FALSE(fs::exists(dir.File("Damaged/bad.mid")));
    EXPECT_FALSE(fs::exists(dir.File("Broken/broken.mid")));
    // A single capture keeps the single run's output and exit status.
    const ProgramRun single = Convert({"missing.spc"}, dir.path());
    EXPECT_EQ(single.exitStatus, 1);
    EXPECT_NE(single.output.find("Could not open the given file missing.spc: No such file or directory"),
              std::string::npos)
        << single.output;
    EXPECT_EQ(single.output.find("converted"), std::string::npos) << single.output;
}

// Every file under root, relative to it.
std::set<std::string> FilesUnder(const std::string& root) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        files.insert(fs::relative(entry.path(), root).string());
    return files;
}

TEST(Batch, EntryNamesNeverPlaceAnOutputOutsideTheArchivesFolderAndABombIsNotUnpacked) {
    SKIP_WITHOUT_DEMO();
    const TempDir root("batch_escape_");
    ASSERT_TRUE(root.ok());
    fs::create_directories(root.File("in/deep"));
    const std::vector<uint8_t> capture = TaggedDemoCapture(DemoCapture, 1);
    ASSERT_FALSE(capture.empty());
    const std::string absolute = root.File("abs.spc"); // an absolute name inside the test's own folder
    ASSERT_TRUE(WriteArchive(root.File("in/deep/Evil.tar.gz"), ArchiveKind::TarGzip,
                             {{"../x.spc", capture, {}},
                              {absolute, capture, {}},
                              {"a/../../x.spc", capture, {}},
                              {"link.spc", {}, "/etc/passwd"},
                              {"..", capture, {}},
                              {"con:aux?.spc", capture, {}}}));
    ASSERT_TRUE(WriteFileBytes(root.File("in/deep/Evil.rar"),
                               Rar4StoredArchive({{"..\\..\\x.spc", capture, {}}})));
    ASSERT_TRUE(WriteArchiveWithZeroEntry(root.File("in/deep/Bomb.tar.zst"), ArchiveKind::TarZstd,
                                          {{"first.spc", capture, {}}}, "bomb.spc", 1ull << 30));
    ASSERT_LT(fs::file_size(root.File("in/deep/Bomb.tar.zst")), 1u << 20);
    // A ZIP archive's entries are passed without inflating them: a large one
    // that is not a capture costs nothing.
    ASSERT_TRUE(WriteArchiveWithZeroEntry(root.File("in/deep/Large.zip"), ArchiveKind::Zip, {}, "video.bin",
                                          100u << 20, {{"after.spc", capture, {}}}));

    const ProgramRun run =
        Convert({"Evil.tar.gz", "Evil.rar", "Bomb.tar.zst", "Large.zip"}, root.File("in/deep"));
    ASSERT_FALSE(run.timedOut);
    EXPECT_NE(run.output.find("Evil.tar.gz: x.spc -> Evil/x.mid"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Evil.tar.gz: abs.spc -> Evil/abs.mid"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Evil.tar.gz: x (2).spc -> Evil/x (2).mid"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Evil.tar.gz: con_aux_.spc -> Evil/con_aux_.mid"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Bomb.tar.zst: first.spc -> Bomb/first.mid"), std::string::npos) << run.output;
    // The bomb's entry, read up to what a capture can hold, is zeros: no capture.
    EXPECT_NE(run.output.find("Bomb.tar.zst: bomb.spc: ! not an SPC capture (no signature)"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Bomb.tar.zst: ! Damaged archive: more than 64 MB beyond its captures"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Large.zip: after.spc -> Large/after.mid"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Large.zip: !"), std::string::npos) << run.output;
    EXPECT_EQ(run.exitStatus, 1) << run.output; // the bomb's archive was not read to its end

    // The RAR's entry shares the folder Evil with the tar's entries: it takes
    // the next free name there.
    EXPECT_NE(run.output.find("Evil.rar: x (3).spc -> Evil/x (3).mid"), std::string::npos) << run.output;
    const std::set<std::string> expected = {"in",
                                            "in/deep",
                                            "in/deep/Evil.tar.gz",
                                            "in/deep/Evil.rar",
                                            "in/deep/Bomb.tar.zst",
                                            "in/deep/Evil",
                                            "in/deep/Evil/x.mid",
                                            "in/deep/Evil/x.sf2",
                                            "in/deep/Evil/abs.mid",
                                            "in/deep/Evil/abs.sf2",
                                            "in/deep/Evil/x (2).mid",
                                            "in/deep/Evil/x (2).sf2",
                                            "in/deep/Evil/x (3).mid",
                                            "in/deep/Evil/x (3).sf2",
                                            "in/deep/Evil/con_aux_.mid",
                                            "in/deep/Evil/con_aux_.sf2",
                                            "in/deep/Bomb",
                                            "in/deep/Bomb/first.mid",
                                            "in/deep/Bomb/first.sf2",
                                            "in/deep/Large.zip",
                                            "in/deep/Large",
                                            "in/deep/Large/after.mid",
                                            "in/deep/Large/after.sf2"};
    EXPECT_EQ(FilesUnder(root.path()), expected);
}

} // namespace
