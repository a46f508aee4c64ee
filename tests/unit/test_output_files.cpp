// Checked output files: the fault hook's failures (a write cut short, a
// patch, a close), the one message per file and the run's failure record;
// the walk over written track events; and the MIDI file under every
// file-size limit around its first blocks, ended after its last complete
// event with the track length patched to match.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "platform/console.h"
#include "platform/files.h"
#include "render/midi/midi_file.h"
#include "render/render.h"
#include "render/midi/smf_events.h"
#include "tests/support/capture_builder.h"
#include "tests/support/event_log_entries.h"
#include "tests/support/midi_events.h"
#include "tests/support/program_state.h"
#include "tests/support/smf_check.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

class OutputFiles : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        ResetProgramState();
    }
    void TearDown() override { ResetProgramState(); }
    TempDir temp_{"output_files_"};
};

// Three writes of ten bytes, a patch of the first four and the close, with
// one operation made to fail.
TEST_F(OutputFiles, FaultHookFailsOneOperationAndTheFileKeepsWhatReachedIt) {
    struct Case {
        FaultPoint point;
        uint32_t writeNumber;
        int error;
        bool results[5]; // write 1-3, patch, close
        uint32_t end;    // bytes that reached the file
        std::string content;
    };
    const Case cases[] = {
        {FaultPoint::None, 0, 0, {true, true, true, true, true}, 30, "PPPPaaaaaabbbbbbbbbbcccccccccc"},
        {FaultPoint::Write, 1, ENOSPC, {false, false, false, true, false}, 5, "PPPPa"},
        {FaultPoint::Write, 2, EIO, {true, false, false, true, false}, 15, "PPPPaaaaaabbbbb"},
        {FaultPoint::Write, 4, EIO, {true, true, true, false, false}, 30, "PPaaaaaaaabbbbbbbbbbcccccccccc"},
        {FaultPoint::Patch, 0, ENOSPC, {true, true, true, false, false}, 30, "PPaaaaaaaabbbbbbbbbbcccccccccc"},
        {FaultPoint::Close, 0, EIO, {true, true, true, true, false}, 30, "PPPPaaaaaabbbbbbbbbbcccccccccc"},
    };
    const std::string path = temp_.File("out.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "point " << static_cast<int>(c.point) << " write " << c.writeNumber);
        ResetFileFaults();
        if (c.point != FaultPoint::None) SetFileFault("out.bin", c.point, c.writeNumber, c.error);
        static OutputFile file;
        ASSERT_TRUE(CreateOutput(file, path.c_str()));
        const std::string parts[] = {std::string(10, 'a'), std::string(10, 'b'), std::string(10, 'c')};
        bool results[5];
        for (int i = 0; i < 3; ++i) results[i] = WriteOutput(file, parts[i].data(), 10);
        results[3] = PatchOutput(file, 0, "PPPP", 4);
        const uint32_t end = file.end;
        results[4] = CloseOutput(file);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i], c.results[i]) << "operation " << i;
        EXPECT_EQ(end, c.end);
        const Bytes content = ReadFileBytes(path);
        EXPECT_EQ(std::string(content.begin(), content.end()), c.content);
        EXPECT_EQ(AnyOutputFailed(), c.point != FaultPoint::None);
        char message[FailureMessageSize];
        if (c.point == FaultPoint::None) {
            EXPECT_FALSE(TakeOutputFailure(file, message, sizeof message));
            continue;
        }
        ASSERT_TRUE(TakeOutputFailure(file, message, sizeof message));
        EXPECT_EQ(std::string(message), "! Could not write " + path + ": " + std::strerror(c.error));
        EXPECT_FALSE(TakeOutputFailure(file, message, sizeof message)) << "one message per file";
    }
}

// The failing file's name may hold any bytes: the line holds none of its
// control codes.
TEST_F(OutputFiles, TheFailureLineNamesTheFileWithoutControlCodes) {
    ResetFileFaults();
    const std::string name = "\x1b]0;title\x07\nsong.mid";
    SetFileFault(name.c_str(), FaultPoint::Write, 1, ENOSPC);
    static OutputFile file;
    ASSERT_TRUE(CreateOutput(file, temp_.File(name).c_str()));
    EXPECT_FALSE(WriteOutput(file, "x", 1));
    CloseOutput(file);
    char message[FailureMessageSize];
    ASSERT_TRUE(TakeOutputFailure(file, message, sizeof message));
    EXPECT_EQ(std::string(message),
              "! Could not write " + temp_.File("_]0;title__song.mid") + ": " + std::strerror(ENOSPC));
    ResetFileFaults();
}

TEST_F(OutputFiles, OnlyTheNamedFileFailsAndACreationFailureIsNoWriteFailure) {
    SetFileFault("other.bin", FaultPoint::Write, 1, EIO);
    static OutputFile file;
    ASSERT_TRUE(CreateOutput(file, temp_.File("out.bin").c_str()));
    EXPECT_TRUE(WriteOutput(file, "x", 1));
    EXPECT_TRUE(CloseOutput(file));
    EXPECT_FALSE(CreateOutput(file, temp_.File("missing/out.bin").c_str()));
    EXPECT_FALSE(OutputHasFailed(file));
    EXPECT_FALSE(AnyOutputFailed());
}

// Files in the folder whose names begin with prefix.
std::vector<std::string> NamesBeginning(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

// The bytes go to a temporary beside the file until the close renames it into
// place: the name holds nothing half-written, what it held stays until then
// (and stays when the output is discarded), and a link there is replaced.
TEST_F(OutputFiles, TheFileTakesItsNameOnlyWhenComplete) {
    namespace fs = std::filesystem;
    const std::string path = temp_.File("out.bin");
    static OutputFile file;
    struct Case {
        const char* label;
        const char* before; // what the name holds first: "" nothing, "link", or a file's text
        bool discard;
        std::string after; // the name's text at the end; "" absent
    };
    const Case cases[] = {
        {"new file", "", false, "abc"},
        {"replaces a file", "old", false, "abc"},
        {"discarded: the old file stays", "old", true, "old"},
        {"discarded, none before", "", true, ""},
        {"replaces a link", "link", false, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(path);
        const std::string target = temp_.File("target.bin");
        std::ofstream(target) << "target";
        if (std::string(c.before) == "link") fs::create_symlink(target, path);
        else if (c.before[0] != '\0') std::ofstream(path) << c.before;
        ASSERT_TRUE(CreateOutput(file, path.c_str()));
        EXPECT_TRUE(WriteOutput(file, "abc", 3));
        EXPECT_EQ(NamesBeginning(temp_.path(), ".out.bin.tmp").size(), 1u);
        if (c.before[0] == '\0') {
            EXPECT_FALSE(fs::exists(path)) << "the name appears before the file is complete";
        }
        if (c.discard) {
            DiscardOutput(file);
        } else {
            EXPECT_TRUE(CloseOutput(file));
        }
        EXPECT_TRUE(NamesBeginning(temp_.path(), ".out.bin.tmp").empty());
        EXPECT_EQ(fs::exists(path), !c.after.empty());
        if (!c.after.empty()) {
            EXPECT_FALSE(fs::is_symlink(path));
            const Bytes content = ReadFileBytes(path);
            EXPECT_EQ(std::string(content.begin(), content.end()), c.after);
        }
        const Bytes untouched = ReadFileBytes(target);
        EXPECT_EQ(std::string(untouched.begin(), untouched.end()), "target");
    }
    // A folder at the name is not replaced: the file cannot be created.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_FALSE(CreateOutput(file, path.c_str()));
    char message[FailureMessageSize];
    FormatCreateFailure(file, message, sizeof message);
    EXPECT_EQ(std::string(message), "Error creating " + path + ": " + std::strerror(EISDIR));
    EXPECT_FALSE(AnyOutputFailed());
}

TEST(SmfEvents, LengthOfOneEventOrZeroWhenCutOff) {
    struct Case {
        Bytes bytes;
        uint32_t length;
        bool endOfTrack;
    };
    const Case cases[] = {
        {{0x00, 0x90, 0x45, 0x40}, 4, false},
        {{0x81, 0x48, 0x80, 0x45, 0x60, 0x00}, 5, false}, // a two-byte delta; one byte beyond
        {{0x00, 0xC0, 0x2E}, 3, false},
        {{0x00, 0xD3, 0x10}, 3, false},
        {{0x00, 0xE0, 0x00, 0x40}, 4, false},
        {{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, 7, false},
        {{0x00, 0xFF, 0x2F, 0x00}, 4, true},
        {{0x83, 0x74, 0xFF, 0x2F, 0x00}, 5, true},
        {{0x00, 0xFF, 0x01, 0x03, 'a', 'b', 'c'}, 7, false},
        {{0x00, 0xF0, 0x02, 0x7E, 0xF7}, 5, false},
        {{0x00, 0x90, 0x45}, 0, false},                 // data cut off
        {{0x00, 0xFF, 0x01, 0x05, 'a'}, 0, false},       // meta data cut off
        {{0x81}, 0, false},                              // delta cut off
        {{0x81, 0x81, 0x81, 0x81, 0x00, 0x90}, 0, false}, // a delta of five bytes
        {{0x00, 0x45, 0x40}, 0, false},                  // running status
        {{}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(SmfEventLength(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.length);
        if (c.length != 0) {
            EXPECT_EQ(SmfIsEndOfTrack(c.bytes.data(), c.length), c.endOfTrack);
        }
    }
}

// The independent file check that the pipeline fuzz target relies on: it
// passes what the program writes and names what is broken.
TEST(SmfCheck, PassesAWrittenFileAndNamesTheFirstBrokenRule) {
    const Bytes head = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 0xFA, 'M', 'T', 'r', 'k'};
    auto file = [&](const Bytes& track, int lengthChange = 0) {
        Bytes bytes = head;
        const uint32_t length = static_cast<uint32_t>(static_cast<int>(track.size()) + lengthChange);
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(length >> shift));
        bytes.insert(bytes.end(), track.begin(), track.end());
        return bytes;
    };
    const Bytes tempo = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
    const Bytes end = {0x00, 0xFF, 0x2F, 0x00};
    auto track = [&](const Bytes& events, bool withEnd = true) {
        Bytes bytes = tempo;
        bytes.insert(bytes.end(), events.begin(), events.end());
        if (withEnd) bytes.insert(bytes.end(), end.begin(), end.end());
        return bytes;
    };
    struct Case {
        Bytes file;
        std::string broken; // a part of the message; empty: valid
    };
    const Case cases[] = {
        {file(track({0x00, 0xC0, 0x2E, 0x00, 0x90, 0x45, 0x40, 0x81, 0x48, 0x80, 0x45, 0x60, 0x00, 0x99, 0x01, 0x40})), ""},
        {file(track({0x00, 0x90, 0x45, 0x40, 0x00, 0x90, 0x45, 0x00})), ""}, // a note-on of velocity 0 ends the note
        {file(track({0x00, 0x90, 0x45, 0x40}), 1), "track length"},
        {file(track({0x00, 0x80, 0x45, 0x60})), "note-off without a note-on"},
        {file(track({0x00, 0x90, 0x45, 0x40, 0x00, 0x81, 0x45, 0x60})), "note-off without a note-on"},
        {file(track({0x00, 0x90, 0x45, 0x40, 0x00, 0x46, 0x40})), "running status"},
        {file(track({0x00, 0x90, 0x85, 0x40})), "data byte"},
        {file(track({0x81, 0x81, 0x81, 0x81, 0x00, 0x90, 0x45, 0x40})), "four bytes"},
        {file(track({}, false)), "no end of track"},
        {file(track({0x00, 0x90, 0x45}, false)), "channel message cut off"},
        {file(track({0x00, 0xFF, 0x01, 0x09, 'a'}, false)), "data cut off"},
        {Bytes(head.begin(), head.begin() + 10), "shorter"},
        {[&] {
             Bytes t = track({});
             t.insert(t.end(), {0x00, 0x90, 0x45, 0x40});
             return file(t);
         }(),
         "after the end of track"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i);
        SmfSummary summary;
        const std::string broken = CheckSmf(c.file, summary);
        if (c.broken.empty()) {
            EXPECT_EQ(broken, "");
        } else {
            EXPECT_NE(broken.find(c.broken), std::string::npos) << broken;
        }
    }
}

// The tracks of files written under a limit, compared with the one written
// without: their header, track length, end of track and events.
class MidiFileUnderLimit : public OutputFiles {
protected:
    static uint32_t Register(uint8_t reg, uint8_t value) { return 0xFF000000u | static_cast<uint32_t>(value) << 8 | reg; }
    // Notes on all voices, with program changes, long and short deltas:
    // events of 4 to 11 bytes, over several 2,048-byte blocks.
    static void LogSong() {
        std::vector<uint32_t> log;
        for (uint8_t v = 0; v < 8; ++v) log.push_back(Register(VoiceRegister(v, DspRegister::VoicePitchHigh), 0x10));
        uint32_t time = 0;
        for (uint32_t i = 0; i < 700; ++i) {
            time += i % 7 == 0 ? 30000 : 300;
            log.push_back(time);
            log.push_back(Register(DspRegister::KeyOn, static_cast<uint8_t>(1u << (i % 8) | 1u << ((i + 3) % 8))));
            log.push_back(time + 200);
            log.push_back(Register(DspRegister::KeyOff, static_cast<uint8_t>(1u << (i % 8))));
        }
        PublishEventLog(log);
    }
    // One whole export under a file-size limit (0: none); the console text.
    std::string Export(rlim_t limit) {
        ResetProgramState();
        RenderInit();
        for (uint32_t i = 0; i < InstrumentCount; ++i) {
            InstrumentTable[i].patch.store(i % 2 == 0 ? 46 : 20);
            InstrumentTable[i].baseFrequency = 440;
            InstrumentTable[i].volume = 512;
        }
        LogSong();
        PlayPosition.store(0xFFFFFF00u);
        const std::string capture = temp_.File("song.spc");
        std::strncpy(FileName, capture.c_str(), FileNameSize - 1);
        SetFlags(GlobalFlags, GF::MidiFile);
        std::string output;
        CaptureConsoleOutput(&output);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        if (limit != 0) {
            const rlimit limited{limit, saved.rlim_max};
            setrlimit(RLIMIT_FSIZE, &limited);
        }
        OpenMidiFile();
        ExportStep();
        CloseMidiFile();
        setrlimit(RLIMIT_FSIZE, &saved);
        CaptureConsoleOutput(nullptr);
        return output;
    }
    std::string MidiPath() const { return temp_.File("song.mid"); }
};

TEST_F(MidiFileUnderLimit, EndsAfterTheLastCompleteEventThatLeavesRoomForTheEndOfTrack) {
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(Export(0), "Opening MIDI file...Opened\r\nClosing MIDI file\r\n");
    const Bytes full = ReadFileBytes(MidiPath());
    ASSERT_GT(full.size(), 3u * 2048);
    // Every event start of the whole track, from the tempo event on.
    std::vector<uint32_t> starts;
    for (uint32_t at = 22; at < full.size();) {
        starts.push_back(at);
        const uint32_t length = SmfEventLength(full.data() + at, static_cast<uint32_t>(full.size() - at));
        ASSERT_GT(length, 0u) << "at " << at;
        at += length;
    }
    const std::string failure = "! Could not write " + MidiPath() + ": File too large\r\n";
    // Limits through the header, the first blocks and their edges, and one
    // byte short of the whole file.
    std::vector<rlim_t> limits;
    for (rlim_t limit = 1; limit < 2400; ++limit) limits.push_back(limit);
    for (rlim_t limit = 4000; limit < 4400; ++limit) limits.push_back(limit);
    limits.push_back(full.size() - 1);
    limits.push_back(full.size());
    for (const rlim_t limit : limits) {
        SCOPED_TRACE(testing::Message() << "limit " << limit);
        std::remove(MidiPath().c_str());
        const std::string output = Export(limit);
        EXPECT_FALSE(HasFlags(GlobalFlags, GF::MidiFile));
        if (limit >= full.size()) {
            EXPECT_EQ(ReadFileBytes(MidiPath()), full);
            EXPECT_EQ(output.find("Could not write"), std::string::npos) << output;
            continue;
        }
        ASSERT_NE(output.find(failure), std::string::npos) << output;
        EXPECT_EQ(output.find("Could not write"), output.rfind("Could not write")) << "one message";
        EXPECT_TRUE(AnyOutputFailed());
        if (limit < 22 + 4) { // no room for the header and an end of track
            EXPECT_FALSE(Exists(MidiPath()));
            if (limit < 22) {
                EXPECT_EQ(output, "Opening MIDI file...Error creating " + MidiPath() + "\r\n" + failure);
            }
            continue;
        }
        const Bytes file = ReadFileBytes(MidiPath());
        ASSERT_GE(file.size(), 26u);
        ASSERT_LE(file.size(), limit);
        EXPECT_TRUE(std::equal(full.begin(), full.begin() + 18, file.begin()));
        const uint32_t length = uint32_t(file[18]) << 24 | uint32_t(file[19]) << 16 | uint32_t(file[20]) << 8 | file[21];
        EXPECT_EQ(length + 22, file.size());
        EXPECT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{0x00, 0xFF, 0x2F, 0x00}));
        SmfSummary summary;
        EXPECT_EQ(CheckSmf(file, summary), "");
        // The events before the end of track are the whole track's first
        // ones, and the end of track stands at the last event start of the
        // whole track that leaves room for it below the limit.
        const uint32_t cut = static_cast<uint32_t>(file.size() - 4);
        EXPECT_TRUE(std::equal(file.begin() + 22, file.begin() + cut, full.begin() + 22));
        uint32_t expected = 22;
        for (const uint32_t start : starts)
            if (start + 4 <= limit) expected = start;
        EXPECT_EQ(cut, expected);
    }
    // A file that an earlier run left is not lost to one that could not be
    // written: it stays as it was.
    ASSERT_TRUE(WriteFileBytes(MidiPath(), full));
    EXPECT_NE(Export(10).find(failure), std::string::npos);
    EXPECT_EQ(ReadFileBytes(MidiPath()), full);
    std::signal(SIGXFSZ, previous);
}

} // namespace
