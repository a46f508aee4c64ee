// The song's length in the MIDI file: the loop found in the key-ons of the
// event log, and the file that ends at length + fade with the expression ramp
// over the fade, the notes turned off and the tag's texts as meta events.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/id666_tag.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/loop_search.h"
#include "platform/console.h"
#include "render/cursor.h"
#include "render/midi/midi_file.h"
#include "render/render.h"
#include "render/song_length.h"
#include "tests/support/event_log_entries.h"
#include "tests/support/midi_events.h"
#include "tests/support/program_state.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t Second = 64000;

uint32_t Register(uint8_t reg, uint8_t value) { return 0xFF000000u | static_cast<uint32_t>(value) << 8 | reg; }

// A log built note by note: each key-on of a voice at a time with a pitch
// (its low byte) and a source, and the key-off of the voice's previous note.
class LogBuilder {
public:
    void Note(uint32_t time, uint8_t voice, uint8_t pitch, uint8_t source = 0) {
        if (time != last_ || entries_.empty()) entries_.push_back(time);
        last_ = time;
        if (sounding_ & (1u << voice)) entries_.push_back(Register(DspRegister::KeyOff, static_cast<uint8_t>(1u << voice)));
        entries_.push_back(Register(VoiceRegister(voice, DspRegister::VoicePitchLow), pitch));
        entries_.push_back(Register(VoiceRegister(voice, DspRegister::VoiceSource), source));
        entries_.push_back(Register(DspRegister::KeyOn, static_cast<uint8_t>(1u << voice)));
        sounding_ |= static_cast<uint8_t>(1u << voice);
    }
    // A phrase of notes (offsets from `start`), `times` times with a period.
    void Repeat(uint32_t start, uint32_t period, uint32_t times, const std::vector<std::pair<uint32_t, uint8_t>>& phrase) {
        for (uint32_t k = 0; k < times; ++k)
            for (const auto& [offset, pitch] : phrase) Note(start + k * period + offset, 0, pitch);
    }
    void Publish() const {
        PublishEventLog(entries_);
        LastEventTime.store(last_, std::memory_order_release);
    }

private:
    std::vector<uint32_t> entries_;
    uint32_t last_ = 0;
    uint8_t sounding_ = 0;
};

const std::vector<std::pair<uint32_t, uint8_t>> LoopPhrase = {{0, 10}, {Second, 20}, {2 * Second, 30}, {3 * Second, 40}};
const std::vector<std::pair<uint32_t, uint8_t>> Intro = {{0, 1}, {Second, 2}, {2 * Second, 3}};

class SongLengthTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        ResetProgramState();
    }
    void TearDown() override {
        CaptureConsoleOutput(nullptr);
        ResetProgramState();
    }
    TempDir temp_{"song_length_"};
};

struct LoopCase {
    const char* name;
    LogBuilder log;
    uint32_t now;
    SongLoop::Outcome outcome;
    uint32_t start;
    uint32_t period;
};

std::vector<LoopCase> LoopCases() {
    std::vector<LoopCase> cases;
    {
        LoopCase c{"intro then a loop", {}, 42 * Second + Second / 2, SongLoop::Found, 3 * Second, 4 * Second};
        c.log.Repeat(0, 0, 1, Intro);
        c.log.Repeat(3 * Second, 4 * Second, 10, LoopPhrase);
        cases.push_back(std::move(c));
    }
    {
        LoopCase c{"not yet confirmed: two loops and less than the fade", {}, 3 * Second + 17 * Second,
                   SongLoop::NotFound, 0, 0};
        c.log.Repeat(0, 0, 1, Intro);
        c.log.Repeat(3 * Second, 4 * Second, 5, LoopPhrase);
        cases.push_back(std::move(c));
    }
    {
        LoopCase c{"no key-on repeats", {}, 40 * Second, SongLoop::NotFound, 0, 0};
        for (uint8_t i = 0; i < 40; ++i) c.log.Note(i * Second, 0, static_cast<uint8_t>(i + 1));
        cases.push_back(std::move(c));
    }
    {
        // A phrase played three times, then the song goes on differently.
        LoopCase c{"a repeated phrase inside the song", {}, 40 * Second, SongLoop::NotFound, 0, 0};
        c.log.Repeat(0, 4 * Second, 3, LoopPhrase);
        for (uint8_t i = 0; i < 28; ++i) c.log.Note(12 * Second + i * Second, 0, static_cast<uint8_t>(100 + i));
        cases.push_back(std::move(c));
    }
    {
        LoopCase c{"the song stops: its repetition is overdue", {}, 60 * Second, SongLoop::NotFound, 0, 0};
        c.log.Repeat(0, 4 * Second, 10, LoopPhrase);
        cases.push_back(std::move(c));
    }
    {
        // One pass's notes arrive 1,000 ticks late: within the tolerance.
        LoopCase c{"small timing differences", {}, 43 * Second + Second / 2, SongLoop::Found, 0, 4 * Second};
        c.log.Repeat(0, 4 * Second, 2, LoopPhrase);
        c.log.Repeat(8 * Second + 1000, 4 * Second, 1, LoopPhrase);
        c.log.Repeat(12 * Second, 4 * Second, 8, LoopPhrase);
        cases.push_back(std::move(c));
    }
    {
        // A whole pass 2,000 ticks late: beyond the tolerance, so the loop
        // begins with the pass after it.
        LoopCase c{"a pass out of time", {}, 43 * Second + Second / 2, SongLoop::Found, 12 * Second, 4 * Second};
        c.log.Repeat(0, 4 * Second, 2, LoopPhrase);
        c.log.Repeat(8 * Second + 2000, 4 * Second, 1, LoopPhrase);
        c.log.Repeat(12 * Second, 4 * Second, 8, LoopPhrase);
        cases.push_back(std::move(c));
    }
    {
        // The second pass plays one note at another pitch: the loop begins
        // after it.
        LoopCase c{"a pass that differs", {}, 47 * Second + Second / 2, SongLoop::Found, 6 * Second, 4 * Second};
        c.log.Repeat(0, 4 * Second, 1, LoopPhrase);
        c.log.Repeat(4 * Second, 4 * Second, 1, {{0, 10}, {Second, 21}, {2 * Second, 30}, {3 * Second, 40}});
        c.log.Repeat(8 * Second, 4 * Second, 10, LoopPhrase);
        cases.push_back(std::move(c));
    }
    return cases;
}

TEST_F(SongLengthTest, LoopOfTheKeyOns) {
    for (LoopCase& c : LoopCases()) {
        SCOPED_TRACE(c.name);
        ResetProgramState();
        c.log.Publish();
        FollowKeyOns();
        const SongLoop loop = FindSongLoop(c.now, LoopFadeTicks);
        EXPECT_EQ(loop.outcome, c.outcome);
        if (c.outcome != SongLoop::Found) continue;
        EXPECT_EQ(loop.start, c.start);
        EXPECT_EQ(loop.period, c.period);
    }
}

TEST_F(SongLengthTest, PitchAndSourceOfTheCaptureCountForTheFirstKeyOns) {
    // Two voices alike but for their source number never match each other.
    LogBuilder log;
    for (uint32_t k = 0; k < 12; ++k) log.Note(k * 2 * Second, 0, 50, static_cast<uint8_t>(k % 2 == 0 ? 1 : 2));
    log.Publish();
    FollowKeyOns();
    const SongLoop loop = FindSongLoop(24 * Second, 0);
    ASSERT_EQ(loop.outcome, SongLoop::Found);
    EXPECT_EQ(loop.period, 4 * Second) << "the source alternates, so the period is two notes";
}

using Event = MidiEvent;

std::vector<Event> ReadEvents(const Bytes& file) {
    bool ok = false;
    std::vector<Event> events = ReadMidiEvents(file, ok);
    EXPECT_TRUE(ok) << "a malformed file";
    return events;
}

Bytes ReadBytes(const std::string& path) { return ReadFileBytes(path); }

struct ExportResult {
    std::vector<Event> events;
    std::string output;
    bool complete = false;
};

// Opens the file, exports the published log with the emulation at `clock`
// and the play position beyond it, and closes the file if the song's end has
// not completed it.
ExportResult Export(const TempDir& dir, uint32_t clock) {
    ExportResult result;
    const std::string capture = dir.File("song.spc");
    std::strncpy(FileName, capture.c_str(), FileNameSize - 1);
    SetFlags(GlobalFlags, GF::MidiFile);
    RenderInit();
    CaptureConsoleOutput(&result.output);
    OpenMidiFile();
    PlayClock.store(clock);
    PlayPosition.store(clock);
    ExportStep();
    result.complete = SongWritten();
    CloseMidiFile();
    CaptureConsoleOutput(nullptr);
    result.events = ReadEvents(ReadBytes(dir.File("song.mid")));
    return result;
}

uint32_t TickOf(uint32_t time) { return time / 128; }

// Checks the end of a file that holds the song to `end` with a fade from
// `fadeStart`: the expression ramp on every channel from 127 at the fade's
// start down to 0 at the end, no note after the end, note-offs and all notes
// off at the end, and the end of track last.
void ExpectSongEnd(const std::vector<Event>& events, uint32_t fadeStart, uint32_t end) {
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().bytes, (Bytes{0xFF, 0x2F}));
    EXPECT_EQ(events.back().tick, TickOf(end));
    std::vector<std::pair<uint32_t, uint8_t>> ramp; // channel 0
    uint32_t rampChannels = 0;
    uint32_t allNotesOff = 0;
    for (const Event& e : events) {
        const uint8_t kind = e.bytes[0] & 0xF0;
        if (kind == 0x90) {
            EXPECT_LT(e.tick, TickOf(end)) << "a note starts at the end or after it";
        }
        if (kind == 0xB0 && e.bytes[1] == FadeController) {
            if ((e.bytes[0] & 0x0F) == 0) ramp.emplace_back(e.tick, e.bytes[2]);
            rampChannels |= 1u << (e.bytes[0] & 0x0F);
        }
        if (kind == 0xB0 && e.bytes[1] == 123) {
            EXPECT_EQ(e.tick, TickOf(end));
            ++allNotesOff;
        }
    }
    EXPECT_EQ(rampChannels, 0xFFFFu);
    EXPECT_EQ(allNotesOff, 16u);
    ASSERT_GE(ramp.size(), 3u);
    EXPECT_EQ(ramp.front(), std::make_pair(TickOf(fadeStart), uint8_t{127}));
    EXPECT_EQ(ramp.back(), std::make_pair(TickOf(end), uint8_t{0}));
    const double seconds = (end - fadeStart) / double(Second);
    EXPECT_GE(ramp.size(), static_cast<size_t>(seconds * 2)) << "a few steps a second";
    for (size_t i = 1; i < ramp.size(); ++i) {
        EXPECT_LT(ramp[i].second, ramp[i - 1].second);
        EXPECT_GT(ramp[i].first, ramp[i - 1].first);
    }
}

TEST_F(SongLengthTest, UntaggedLoopingSongGivesIntroTwoLoopsAndAFade) {
    LogBuilder log;
    log.Repeat(0, 0, 1, Intro);
    log.Repeat(3 * Second, 4 * Second, 12, LoopPhrase);
    log.Publish();
    const ExportResult result = Export(temp_, 50 * Second + Second / 2); // before the next note is due
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(CurrentSongEndSource(), SongEndSource::FoundLoop);
    const uint32_t fadeStart = 3 * Second + 2 * 4 * Second;
    ExpectSongEnd(result.events, fadeStart, fadeStart + LoopFadeTicks);
    size_t notes = 0;
    for (const Event& e : result.events) notes += (e.bytes[0] & 0xF0) == 0x90 ? 1 : 0;
    EXPECT_EQ(notes, 3u + 2 * 4 + 10) << "the intro, two loops and the notes of the fade";
    EXPECT_NE(result.output.find("Closing MIDI file\r\n"), std::string::npos);
}

struct LengthCase {
    const char* name;
    int32_t option;
    uint32_t playSeconds, fadeMs;     // ID666
    uint32_t introTicks, loopTicks;   // xid6
    SongEndSource source;
    uint32_t fadeStart, end;
};

TEST_F(SongLengthTest, LengthFromTheOptionOrTheTagEndsTheFile) {
    const LengthCase cases[] = {
        {"tag 30 s + 5 s", NoSongLength, 30, 5000, 0, 0, SongEndSource::TagLength, 30 * Second, 35 * Second},
        {"tag without a fade", NoSongLength, 30, 0, 0, 0, SongEndSource::TagLength, 30 * Second, 30 * Second},
        {"len20 overrides the tag, its fade stays", 20, 30, 5000, 0, 0, SongEndSource::Option, 20 * Second, 25 * Second},
        {"len20 without a tag: the loop's fade", 20, 0, 0, 0, 0, SongEndSource::Option, 20 * Second, 30 * Second},
        {"xid6 intro and loop: two loops", NoSongLength, 60, 3000, 2 * Second, 4 * Second, SongEndSource::TagLoop,
         10 * Second, 13 * Second},
        {"xid6 intro alone is the play length", NoSongLength, 60, 3000, 25 * Second, 0, SongEndSource::TagLength,
         25 * Second, 28 * Second},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetProgramState();
        SongLengthOption = c.option;
        LoadedTag.present = true;
        LoadedTag.playSeconds = c.playSeconds;
        LoadedTag.fadeMilliseconds = c.fadeMs;
        LoadedTag.introTicks = c.introTicks;
        LoadedTag.loopTicks = c.loopTicks;
        LogBuilder log; // a note every second, each another pitch: no loop
        for (uint8_t i = 0; i < 50; ++i) log.Note(i * Second + 1000, static_cast<uint8_t>(i % 2), static_cast<uint8_t>(i + 1));
        log.Publish();
        const ExportResult result = Export(temp_, 50 * Second);
        EXPECT_TRUE(result.complete);
        EXPECT_EQ(CurrentSongEndSource(), c.source);
        if (c.end == c.fadeStart) {
            ASSERT_FALSE(result.events.empty());
            EXPECT_EQ(result.events.back().tick, TickOf(c.end));
            for (const Event& e : result.events)
                EXPECT_FALSE((e.bytes[0] & 0xF0) == 0xB0 && e.bytes[1] == FadeController) << "no fade, no ramp";
        } else {
            ExpectSongEnd(result.events, c.fadeStart, c.end);
        }
    }
}

TEST_F(SongLengthTest, Len0KeepsEverythingThatIsExported) {
    SongLengthOption = 0;
    LoadedTag.present = true;
    LoadedTag.playSeconds = 10;
    LogBuilder log;
    log.Repeat(0, 4 * Second, 12, LoopPhrase);
    log.Publish();
    const ExportResult result = Export(temp_, 50 * Second);
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(CurrentSongEndRule(), SongEndRule::NoLimit);
    size_t notes = 0;
    for (const Event& e : result.events) notes += (e.bytes[0] & 0xF0) == 0x90 ? 1 : 0;
    EXPECT_EQ(notes, 48u);
}

// While the loop is looked for in fast mode, the export stays where no found
// loop's fade could begin before it; once the search has ruled out loops up to
// some time it follows.
TEST_F(SongLengthTest, FastExportWaitsWhileTheLoopIsLookedFor) {
    SetFlags(GlobalFlags, GF::Fast);
    LogBuilder log;
    for (uint8_t i = 0; i < 60; ++i) log.Note(i * Second, 0, static_cast<uint8_t>(i + 1));
    log.Publish();
    const std::string capture = temp_.File("song.spc");
    std::strncpy(FileName, capture.c_str(), FileNameSize - 1);
    SetFlags(GlobalFlags, GF::MidiFile);
    RenderInit();
    std::string output;
    CaptureConsoleOutput(&output);
    OpenMidiFile();
    PlayClock.store(30 * Second);
    PlayPosition.store(30 * Second);
    ExportStep();
    EXPECT_EQ(CurrentSongEndRule(), SongEndRule::SearchLoop);
    EXPECT_LE(MidiFileCursor.time, 20 * Second) << "held back by the fade's length";
    EXPECT_GE(MidiFileCursor.time, 19 * Second);
    // The emulation ends without a loop: the whole log goes into the file.
    ClearFlags(GlobalFlags, GF::Emulating);
    PlayClock.store(60 * Second);
    PlayPosition.store(60 * Second);
    ExportStep();
    EXPECT_EQ(CurrentSongEndRule(), SongEndRule::NoLimit);
    CloseMidiFile();
    CaptureConsoleOutput(nullptr);
    size_t notes = 0;
    for (const Event& e : ReadEvents(ReadBytes(temp_.File("song.mid")))) notes += (e.bytes[0] & 0xF0) == 0x90 ? 1 : 0;
    EXPECT_EQ(notes, 60u);
}

TEST_F(SongLengthTest, ClosingDuringTheSearchExportsWhatItHeldBack) {
    SetFlags(GlobalFlags, GF::Fast);
    LogBuilder log;
    for (uint8_t i = 0; i < 30; ++i) log.Note(i * Second, 0, static_cast<uint8_t>(i + 1));
    log.Publish();
    const ExportResult result = Export(temp_, 30 * Second);
    EXPECT_FALSE(result.complete);
    size_t notes = 0;
    for (const Event& e : result.events) notes += (e.bytes[0] & 0xF0) == 0x90 ? 1 : 0;
    EXPECT_EQ(notes, 30u) << "every note before the play position, as without a search";
}

// A dense song fills the key-on records long before the emulation (which can
// run far ahead of the export) stops: the loop is still looked for over what
// was recorded, not taken for a song that stopped.
TEST_F(SongLengthTest, FullRecordsAreSearchedUpToWhereTheyFilled) {
    std::vector<uint32_t> entries;
    for (uint32_t k = 0; k < 9000; ++k) {
        entries.push_back(k * (Second / 4));
        if (k > 0) entries.push_back(Register(DspRegister::KeyOff, 0xFF));
        entries.push_back(Register(0x02, static_cast<uint8_t>(k % 16))); // voice 0's pitch: 16 chords, 4 s
        entries.push_back(Register(DspRegister::KeyOn, 0xFF));
    }
    PublishEventLog(entries);
    const ExportResult result = Export(temp_, 3000 * Second);
    EXPECT_TRUE(KeyOnRecordsFull());
    EXPECT_EQ(CurrentSongEndSource(), SongEndSource::FoundLoop);
    ExpectSongEnd(result.events, 2 * 4 * Second, 2 * 4 * Second + LoopFadeTicks);
}

TEST_F(SongLengthTest, NoLoopInTenMinutesEndsTheFileThere) {
    LogBuilder log;
    for (uint32_t i = 0; i < 700; ++i) log.Note(i * Second, 0, static_cast<uint8_t>(i % 251), static_cast<uint8_t>(i % 7));
    log.Publish();
    const ExportResult result = Export(temp_, 700 * Second);
    // One search at 700 s: no loop, past the limit.
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(CurrentSongEndSource(), SongEndSource::Limit);
    ExpectSongEnd(result.events, UnloopedSongLimit - LoopFadeTicks, UnloopedSongLimit);
}

TEST_F(SongLengthTest, TagTextsBecomeMetaEventsAfterTheTempo) {
    SongLengthOption = 0;
    LoadedTag.present = true;
    std::strcpy(LoadedTag.title, "Title");
    std::strcpy(LoadedTag.game, "Game \x83\x41");
    std::strcpy(LoadedTag.comment, std::string(200, 'c').c_str());
    std::strcpy(LoadedTag.dumper, "not written");
    const ExportResult result = Export(temp_, 0);
    ASSERT_GE(result.events.size(), 5u);
    EXPECT_EQ(result.events[0].bytes, (Bytes{0xFF, 0x51, 0x07, 0xA1, 0x20}));
    EXPECT_EQ(result.events[1].bytes, (Bytes{0xFF, 0x03, 'T', 'i', 't', 'l', 'e'}));
    EXPECT_EQ(result.events[2].bytes, (Bytes{0xFF, 0x01, 'G', 'a', 'm', 'e', ' ', 0x83, 0x41}));
    Bytes comment = {0xFF, 0x01};
    comment.insert(comment.end(), 200, 'c');
    EXPECT_EQ(result.events[3].bytes, comment) << "a two-byte length";
    EXPECT_EQ(result.events[4].bytes, (Bytes{0xFF, 0x2F})) << "no artist, no dumper";
    for (const Event& e : result.events) EXPECT_EQ(e.tick, 0u);
}

} // namespace
