// MIDI file export: the file name beside the capture, the header, delta times,
// program changes and percussion, muted voices, closing with sounding notes
// and the track length.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "render/cursor.h"
#include "common/file_names.h"
#include "render/midi/midi_file.h"
#include "render/midi/midi_translate.h"
#include "render/render.h"
#include "tests/support/program_state.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, so a missing export fails in the size and
// content checks of the caller.
Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds a log entry for a register write: 0xFF in the top byte, the value in bits 8 to 15 and the
// register in the low byte. Register(0x03, 0x10) is 0xFF001003. The plain numbers in the logs
// below are time stamps.
uint32_t Register(uint8_t reg, uint8_t value) { return 0xFF000000u | static_cast<uint32_t>(value) << 8 | reg; }
// The voices are a bit mask, bit 0 for voice 0: 0x05 starts voices 0 and 2 in one entry.
uint32_t KeyOnEntry(uint8_t voices) { return Register(DspRegister::KeyOn, voices); }
uint32_t KeyOffEntry(uint8_t voices) { return Register(DspRegister::KeyOff, voices); }

// One channel event with its absolute time, which lets tests compare whole tracks without working
// out the deltas.
struct Event {
    uint32_t tick;
    Bytes bytes; // status and data
    bool operator==(const Event&) const = default;
};

// Lets gtest print an Event when a comparison fails. It must stay in the namespace of Event to be
// found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const Event& event) {
    out << "@" << event.tick << ":";
    for (uint8_t b : event.bytes) out << " " << std::hex << static_cast<int>(b) << std::dec;
    return out;
}

// A reader of format-0 files as this program writes them: checks the header,
// the track length and the end of track, and returns the channel events with
// their absolute ticks (the tempo and end-of-track events left out).
std::vector<Event> ReadTrack(const Bytes& file) {
    std::vector<Event> events;
    // Format 0, one track, and 0x00FA = 250 ticks to the quarter note. The track's length follows
    // these 18 bytes.
    const Bytes header = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 0xFA, 'M', 'T', 'r', 'k'};
    EXPECT_GE(file.size(), 33u);
    // The smallest valid file: 22 bytes up to the track data, 7 for the tempo and 4 for the end of
    // track. Shorter files return here because the reads below use fixed offsets.
    if (file.size() < 33) return events;
    EXPECT_TRUE(std::equal(header.begin(), header.end(), file.begin()));
    // MIDI files store numbers with the high byte first. The length counts from byte 22 to the end
    // of the file.
    const uint32_t length = uint32_t(file[18]) << 24 | uint32_t(file[19]) << 16 | uint32_t(file[20]) << 8 | file[21];
    EXPECT_EQ(22u + length, file.size()) << "track length";
    // The tempo 0x07A120 is 500,000 microseconds for a quarter note, which makes a tick 2 ms.
    EXPECT_EQ(Bytes(file.begin() + 22, file.begin() + 29), (Bytes{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}));
    EXPECT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{0x00, 0xFF, 0x2F, 0x00}));
    size_t at = 29;
    uint32_t tick = 0;
    while (at < file.size() - 4) {
        uint32_t delta = 0;
        int groups = 0;
        // Each byte adds seven bits, and its top bit says that another follows: 81 48 is 1 * 128 +
        // 72 = 200.
        do {
            delta = delta << 7 | (file[at] & 0x7F);
            ++groups;
        } while (file[at++] & 0x80 && at < file.size());
        EXPECT_LE(groups, 3);
        tick += delta;
        const uint8_t status = file[at];
        // MIDI allows a repeated status byte to be left out, but the export is expected to write
        // it out each time. Without one the event's size cannot be told here, so reading stops.
        EXPECT_GE(status, 0x80) << "running status at " << at;
        if (status < 0x80) return events;
        // A program change has one data byte. The note events have two.
        const size_t size = (status & 0xF0) == 0xC0 ? 2 : 3;
        events.push_back({tick, Bytes(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + size))});
        at += size;
    }
    // The last event must end exactly where the end-of-track event begins.
    EXPECT_EQ(at, file.size() - 4);
    return events;
}

// Fills the event log by hand, drives the exporter through opening, steps and closing, and reads
// back the file it wrote.
class MidiFileTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        ResetProgramState();
        RenderInit();
        // Lies beyond the stamps these tests use, so one export step takes in the whole log unless
        // a test sets an earlier position.
        PlayPosition.store(0xFFFFFF00u);
    }
    void TearDown() override { ResetProgramState(); }
    std::string Capture() const { return dir_ + "/song.old.spc"; }
    std::string MidiPath() const { return dir_ + "/song.mid"; }
    // Writes from the start of the log, so a test that adds entries passes the earlier ones again
    // unchanged. The count is stored last, with release order, so a reader that sees it also sees
    // the entries.
    static void Log(const std::vector<uint32_t>& entries) {
        for (size_t i = 0; i < entries.size(); ++i) EventLog[i] = entries[i];
        EventCount.store(static_cast<uint32_t>(entries.size()), std::memory_order_release);
    }
    std::string Open(const std::string& capture) {
        std::strncpy(FileName, capture.c_str(), FileNameSize - 1);
        // Set for each call, since closing the file or failing to create it clears the flag.
        SetFlags(GlobalFlags, GF::MidiFile);
        testing::internal::CaptureStdout();
        OpenMidiFile();
        return testing::internal::GetCapturedStdout();
    }
    Bytes Close() {
        testing::internal::CaptureStdout();
        CloseMidiFile();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Closing MIDI file\r\n");
        return ReadBytes(MidiPath());
    }
    // Opens, exports the whole log, closes and returns the file.
    Bytes Export(const std::vector<uint32_t>& entries) {
        Log(entries);
        EXPECT_EQ(Open(Capture()), "Opening MIDI file...Opened\r\n");
        ExportStep();
        return Close();
    }
    // With these values the pitch 0x1000, set by Register(0x03, 0x10), plays key 0x45 (A at 440
    // Hz) at velocity 0x40, and 0x2000 plays 0x51, an octave higher. Patches from 128 up are drum
    // keys on channel 9: 130 is key 2.
    static void SetInstrument(uint32_t patch) {
        InstrumentTable[0].patch.store(patch);
        InstrumentTable[0].baseFrequency = 440;
        InstrumentTable[0].volume = 512;
    }
    TempDir temp_{"midi_file_"};
    const std::string& dir_ = temp_.path();
};

TEST(MidiFileName, ExtensionReplacedInTheNamePartOnly) {
    struct Case {
        std::string capture;
        std::string midi; // empty: the name does not fit
    };
    // The name part starts after the last slash, backslash or colon and is cut at its first dot
    // once leading dots are gone. Dots in folder names have no effect: in "my.dir/tune" nothing is
    // cut.
    const Case cases[] = {
        {"C:\\music\\song.old.spc", "C:\\music\\song.mid"},
        {"C:\\my.dir\\tune", "C:\\my.dir\\tune.mid"},
        {"/home/me/music.d/song.old.spc", "/home/me/music.d/song.mid"},
        {"my.dir/tune", "my.dir/tune.mid"},
        {"a.b:c.d\\e.f/g.h", "a.b:c.d\\e.f/g.mid"},
        {"song.spc", "song.mid"},
        {"song", "song.mid"},
        {"./song.zst", "./song.mid"},
        {"/song.spc", "/song.mid"}, // the first character is never a separator
        // The dots a name begins with are left out: no output comes out
        // hidden or as a bare extension.
        {".spc", "spc.mid"},
        {"....spc", "spc.mid"},
        {"dir/..spc", "dir/spc.mid"},
        {"dir/.hidden.spc", "dir/hidden.mid"},
        {"dir/...", "dir/.mid"},
        {"dir/", "dir/.mid"},
        {std::string(255, 'a'), std::string(255, 'a') + ".mid"}, // 259 characters and the terminator
        {std::string(256, 'a'), ""},
        {std::string(250, 'b') + ".x.spc", std::string(250, 'b') + ".mid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture);
        // The limit applies to the finished name: 255 letters plus ".mid" and the terminator fill
        // the 260 characters, while 256 letters do not fit. The last case is longer than that
        // before the cut and fits after it.
        char out[FileNameSize];
        const bool fits = MidiFileName(c.capture.c_str(), out, sizeof out);
        ASSERT_EQ(fits, !c.midi.empty());
        if (fits) {
            EXPECT_EQ(std::string(out), c.midi);
        }
    }
}

// A batch names the outputs of captures whose names differ only after their
// first "." by the whole name without its extension.
TEST(MidiFileName, WholeStemLeavesOutOnlyTheExtension) {
    // With the whole stem kept, the last dot of the name part marks the cut, not the first.
    // Leading dots are still left out.
    const std::pair<std::string, std::string> cases[] = {
        {"Mr. Nutz - Title.spc", "Mr. Nutz - Title.mid"},
        {"dir/a.b.c.sp1", "dir/a.b.c.mid"},
        {"music.d/song", "music.d/song.mid"},
        {"..x.spc", "x.mid"},
    };
    OutputNamesKeepWholeStem = true;
    for (const auto& [capture, midi] : cases) {
        char out[FileNameSize];
        ASSERT_TRUE(MidiFileName(capture.c_str(), out, sizeof out)) << capture;
        EXPECT_EQ(std::string(out), midi);
    }
    // The setting is global, so it is put back for other tests. The name used below is then cut at
    // its first dot again.
    OutputNamesKeepWholeStem = false;
    char out[FileNameSize];
    ASSERT_TRUE(MidiFileName("Mr. Nutz - Title.spc", out, sizeof out));
    EXPECT_STREQ(out, "Mr.mid");
}

TEST_F(MidiFileTest, EmptyLogGivesHeaderTempoAndEndOfTrack) {
    const Bytes file = Export({});
    const Bytes expected = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 0xFA, 'M', 'T', 'r', 'k', 0, 0, 0, 11,
                            0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00};
    EXPECT_EQ(file, expected);
    // Closing also turns the export option off, so a later step or close has nothing to do.
    EXPECT_FALSE(HasFlags(GlobalFlags, GF::MidiFile));
}

TEST_F(MidiFileTest, KeyOnBeforeAnyStampFollowsTheTempoEventWithDeltaZero) {
    SetInstrument(46);
    const Bytes file = Export({Register(0x03, 0x10), KeyOnEntry(0x01)});
    // After the 29 bytes of header and tempo come the program change (3 bytes) and the note-on
    // (4), then the note-off and the end of track (4 each).
    ASSERT_EQ(file.size(), 29u + 7 + 4 + 4);
    EXPECT_EQ(Bytes(file.begin() + 29, file.begin() + 36), (Bytes{0x00, 0xC0, 0x2E, 0x00, 0x90, 0x45, 0x40}));
    // Closing ends the note at the last time read: still tick 0.
    EXPECT_EQ(Bytes(file.begin() + 36, file.begin() + 40), (Bytes{0x00, 0x80, 0x45, 0x60}));
}

// A stamp is divided by 128 before the difference is taken, so rounding errors do not add up. 100
// and 227 are 127 units apart but fall in ticks 0 and 1, while 128 and 255, equally far apart,
// share tick 1.
TEST_F(MidiFileTest, DeltasAreWholeTicksOf128ClockUnits) {
    struct Case {
        uint32_t first;
        uint32_t second;
        uint32_t ticksApart;
    };
    const Case cases[] = {
        {0, 64000, 500}, {1000, 1128, 1}, {0, 127, 0}, {100, 227, 1}, {128, 255, 0}, {0, 128, 1},
    };
    SetInstrument(130); // percussion: no program changes in the way
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " -> " << c.second);
        // Closes off the previous case: the exporter and its cursor must start again at the
        // beginning of the log.
        ResetMidiFile();
        SetUpCursors();
        std::vector<uint32_t> log;
        // Time starts at 0, so a first stamp of 0 can be left out of the log.
        if (c.first != 0) log.push_back(c.first);
        log.push_back(KeyOnEntry(0x01));
        log.push_back(c.second);
        log.push_back(KeyOnEntry(0x02));
        const std::vector<Event> events = ReadTrack(Export(log));
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[0].tick, c.first / 128);
        EXPECT_EQ(events[1].tick - events[0].tick, c.ticksApart);
    }
}

TEST_F(MidiFileTest, LongDeltasAreVariableLengthQuantities) {
    struct Case {
        uint32_t ticks;
        Bytes delta;
    };
    // 20000 = 1 * 16384 + 28 * 128 + 32, which gives 81 9C 20. 127 is the largest delta in one
    // byte, while 128 and 16384 are the smallest that need two and three.
    const Case cases[] = {
        {127, {0x7F}}, {128, {0x81, 0x00}}, {200, {0x81, 0x48}}, {20000, {0x81, 0x9C, 0x20}}, {16384, {0x81, 0x80, 0x00}},
    };
    SetInstrument(46);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        ResetMidiFile();
        SetUpCursors();
        const Bytes file = Export({Register(0x03, 0x10), KeyOnEntry(0x01), c.ticks * 128, KeyOffEntry(0x01)});
        Bytes expected = {0x00, 0xC0, 0x2E, 0x00, 0x90, 0x45, 0x40};
        expected.insert(expected.end(), c.delta.begin(), c.delta.end());
        // The logged key-off has already ended the note, so closing adds only the end of track.
        expected.insert(expected.end(), {0x80, 0x45, 0x60, 0x00, 0xFF, 0x2F, 0x00});
        EXPECT_EQ(Bytes(file.begin() + 29, file.end()), expected);
        ReadTrack(file);
    }
}

TEST_F(MidiFileTest, ProgramChangeOnlyBeforeTheFirstNoteOfAPatchNeverForPercussion) {
    SetInstrument(46);
    Log({Register(0x03, 0x10), Register(0x13, 0x20), KeyOnEntry(0x01), 1280, KeyOffEntry(0x01), 2560,
         KeyOnEntry(0x01)});
    ASSERT_EQ(Open(Capture()), "Opening MIDI file...Opened\r\n");
    ExportStep();
    // The second note of patch 46 still sounds at this point. Its note-off must keep key 0x45 on
    // channel 0, although the instrument now plays a drum.
    SetInstrument(129); // the next notes play drum key 1
    // The first seven entries repeat the earlier log. The export resumes after them and sees only
    // the new ones.
    Log({Register(0x03, 0x10), Register(0x13, 0x20), KeyOnEntry(0x01), 1280, KeyOffEntry(0x01), 2560,
         KeyOnEntry(0x01), 3840, KeyOnEntry(0x02), 5120, KeyOffEntry(0x03)});
    ExportStep();
    const std::vector<Event> events = ReadTrack(Close());
    const std::vector<Event> expected = {
        {0, {0xC0, 0x2E}}, {0, {0x90, 0x45, 0x40}}, {10, {0x80, 0x45, 0x60}}, {20, {0x90, 0x45, 0x40}},
        {30, {0x99, 0x01, 0x40}},                      // percussion, no program change
        {40, {0x80, 0x45, 0x60}}, {40, {0x89, 0x01, 0x60}},
    };
    EXPECT_EQ(events, expected);
}

// The cursor stops at a stamp that is not earlier than the play position and keeps its place, so
// later steps go on without repeating or losing entries.
TEST_F(MidiFileTest, ExportStopsAtThePlayPositionAndResumesLater) {
    SetInstrument(130);
    Log({KeyOnEntry(0x01), 1280, KeyOffEntry(0x01), 2560, KeyOnEntry(0x02)});
    ASSERT_EQ(Open(Capture()), "Opening MIDI file...Opened\r\n");
    PlayPosition.store(1280); // a stamp at the play position is not passed
    ExportStep();
    EXPECT_EQ(MidiFileCursor.sounding, 0x01);
    // The stamp has been read, so the cursor's time is 1280 already, although the key-off behind
    // it still waits.
    EXPECT_EQ(MidiFileCursor.time, 1280u);
    PlayPosition.store(0); // play moved back: nothing more, nothing undone
    ExportStep();
    EXPECT_EQ(MidiFileCursor.sounding, 0x01);
    // One unit past the stamp is enough to release the key-off. The cursor then waits at 2560.
    PlayPosition.store(1281);
    ExportStep();
    EXPECT_EQ(MidiFileCursor.sounding, 0x00);
    PlayPosition.store(3000);
    ExportStep();
    EXPECT_EQ(MidiFileCursor.sounding, 0x02);
    const std::vector<Event> expected = {
        {0, {0x99, 0x02, 0x40}}, {10, {0x89, 0x02, 0x60}}, {20, {0x99, 0x02, 0x40}}, {20, {0x89, 0x02, 0x60}}};
    EXPECT_EQ(ReadTrack(Close()), expected);
}

TEST_F(MidiFileTest, MutedVoicesAreNotWrittenAndLaterMutingStopsNothing) {
    SetInstrument(130);
    // A set bit lets a voice through and a clear bit mutes it: 0xFE mutes voice 0 alone.
    MuteMask.store(0xFE);
    // Voice 0 is muted at the first key-on and gets no note, so its key-off at 1280 must write
    // nothing.
    Log({KeyOnEntry(0x03), 1280, KeyOffEntry(0x01), 2560, KeyOnEntry(0x01)});
    ASSERT_EQ(Open(Capture()), "Opening MIDI file...Opened\r\n");
    // Between the stamps 1280 and 2560, so the mask changes after the first key-on and before the
    // second.
    PlayPosition.store(2000);
    ExportStep();
    MuteMask.store(0xFD); // voice 1 is muted now, voice 0 enabled
    PlayPosition.store(3000);
    ExportStep();
    // The note of voice 1 goes on after its muting and ends only when the file is closed. Both
    // voices play the same drum key, hence the two equal note-offs at tick 20.
    const std::vector<Event> expected = {
        {0, {0x99, 0x02, 0x40}},  // voice 1 only
        {20, {0x99, 0x02, 0x40}}, // voice 0, enabled again by its key-on
        {20, {0x89, 0x02, 0x60}}, {20, {0x89, 0x02, 0x60}},
    };
    EXPECT_EQ(ReadTrack(Close()), expected);
}

TEST_F(MidiFileTest, ClosingEndsSoundingNotesAtTheLastStampRead) {
    SetInstrument(46);
    // Each voice writes to the channel of its own number: 0x05 uses channels 0 and 2, and each
    // gets its own program change. Register 0x23 is voice 2's pitch.
    Log({64000, Register(0x03, 0x10), Register(0x23, 0x20), KeyOnEntry(0x05), 128000, KeyOffEntry(0x05)});
    ASSERT_EQ(Open(Capture()), "Opening MIDI file...Opened\r\n");
    PlayPosition.store(100000); // the stamp 128000 is read, not passed
    ExportStep();
    const Bytes file = Close();
    // The notes end at tick 128000 / 128 = 1000, the stamp read last, and not at the play
    // position, which would be tick 781.
    const std::vector<Event> expected = {
        {500, {0xC0, 0x2E}}, {500, {0x90, 0x45, 0x40}}, {500, {0xC2, 0x2E}}, {500, {0x92, 0x51, 0x40}},
        {1000, {0x80, 0x45, 0x60}}, {1000, {0x82, 0x51, 0x60}},
    };
    EXPECT_EQ(ReadTrack(file), expected);
    // 500 = 3 * 128 + 116, written as 83 74.
    EXPECT_EQ(Bytes(file.begin() + 29, file.begin() + 32), (Bytes{0x83, 0x74, 0xC0})); // delta 500
}

TEST_F(MidiFileTest, LongExportAcrossManyBufferFillsStaysValid) {
    SetInstrument(46);
    std::vector<uint32_t> log = {Register(0x03, 0x10)};
    // The voices take turns. Each note lasts 100 units and the next starts 200 later, so one voice
    // sounds at a time until the final key-on starts all eight together.
    for (uint32_t i = 0; i < 2000; ++i) {
        log.push_back(1000 + 300 * i);
        log.push_back(KeyOnEntry(static_cast<uint8_t>(1u << (i % 8))));
        log.push_back(1100 + 300 * i);
        log.push_back(KeyOffEntry(static_cast<uint8_t>(1u << (i % 8))));
    }
    log.push_back(KeyOnEntry(0xFF));
    const Bytes file = Export(log);
    EXPECT_GT(file.size(), 3u * 2048);
    const std::vector<Event> events = ReadTrack(file);
    ASSERT_EQ(events.size(), 2000u * 2 + 8 + 8 + 8); // program changes on the first eight notes; eight notes at the end
    uint32_t previous = 0;
    for (const Event& event : events) {
        EXPECT_GE(event.tick, previous);
        previous = event.tick;
    }
}

TEST_F(MidiFileTest, AnExistingFileIsReplaced) {
    {
        std::ofstream old(MidiPath(), std::ios::binary);
        old << std::string(5000, 'x');
    }
    // The old 5000 bytes are gone: what remains is the smallest valid file, with no events.
    EXPECT_EQ(Export({}).size(), 33u);
}

TEST_F(MidiFileTest, WithoutTheOptionNothingIsCreatedOrPrinted) {
    // The name is set but the option is not, so the missing flag alone must keep all three calls
    // silent.
    std::strncpy(FileName, Capture().c_str(), FileNameSize - 1);
    testing::internal::CaptureStdout();
    OpenMidiFile();
    ExportStep();
    CloseMidiFile();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    struct stat info{};
    EXPECT_NE(stat(MidiPath().c_str(), &info), 0);
}

TEST_F(MidiFileTest, CreationFailureLeavesExportOff) {
    // FileNameSize - 3 characters in all: the capture's name still fits in FileName, but adding
    // ".mid" passes the limit. The name part has no dot, so nothing is cut off to make room.
    const std::string tooLong = dir_ + "/" + std::string(FileNameSize - dir_.size() - 4, 'n');
    // The line names the file (the capture, where the MIDI file's name does
    // not fit) and the system's reason.
    const std::pair<std::string, std::string> cases[] = {
        {dir_ + "/missing/song.spc", dir_ + "/missing/song.mid: No such file or directory"},
        {tooLong, tooLong + ": File name too long"},
    };
    for (const auto& [capture, line] : cases) {
        SCOPED_TRACE(capture);
        EXPECT_EQ(Open(capture), "Opening MIDI file...Error creating " + line + "\r\n");
        EXPECT_TRUE(MidiFileCreationFailed());
        EXPECT_FALSE(HasFlags(GlobalFlags, GF::MidiFile));
        testing::internal::CaptureStdout();
        // The failed creation has cleared the option, so closing must do nothing and print
        // nothing.
        CloseMidiFile();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

} // namespace
