// Musical notes in the MIDI file and on a MIDI output, from small event logs:
// notes settled 1 ms after their key-on (auto), drums on channel 10, the
// channel override, velocity and pan (auto; pan only when it changes), pitch
// bends (bend: the range once per channel, centre at the next note-on, a
// retrigger beyond the range, none for drums), and unchanged output without
// the options.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/globals.h"
#include "devices/midi_out.h"
#include "dsp/event_log.h"
#include "dsp/note_levels.h"
#include "dsp/instruments.h"
#include "render/cursor.h"
#include "render/midi/midi_file.h"
#include "render/midi/midi_translate.h"
#include "render/render.h"
#include "tests/support/event_log_entries.h"
#include "tests/support/midi_events.h"
#include "tests/support/program_state.h"
#include "tests/support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

uint32_t Register(uint8_t reg, uint8_t value, uint8_t old = 0) {
    return 0xFF000000u | static_cast<uint32_t>(old) << 16 | static_cast<uint32_t>(value) << 8 | reg;
}
uint32_t KeyOnEntry(uint8_t voices) { return Register(DspRegister::KeyOn, voices); }
uint32_t KeyOffEntry(uint8_t voices) { return Register(DspRegister::KeyOff, voices); }

std::string Hex(const uint8_t* bytes, size_t count) {
    std::string text;
    char part[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += part;
    }
    return text;
}

// The channel messages of a file as this program writes it ("90 45 40"),
// each prefixed with its tick when withTicks ("@12 90 45 40"). The
// controllers of the dynamics (7, 11 and 91) are left out: tests of their
// own check them.
Lines FileMessages(const std::string& path, bool withTicks = false, bool withDynamics = false) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Lines messages;
    EXPECT_GE(file.size(), 33u);
    if (file.size() < 33) return messages;
    const uint32_t length = uint32_t(file[18]) << 24 | uint32_t(file[19]) << 16 | uint32_t(file[20]) << 8 | file[21];
    EXPECT_EQ(22u + length, file.size()) << "track length";
    EXPECT_EQ(Hex(&file[file.size() - 4], 4), "00 FF 2F 00");
    size_t at = 29;
    uint32_t tick = 0;
    while (at < file.size() - 4) {
        uint32_t delta = 0;
        do delta = delta << 7 | (file[at] & 0x7F);
        while (file[at++] & 0x80 && at < file.size());
        tick += delta;
        const uint8_t status = file[at];
        EXPECT_GE(status, 0x80) << "running status at " << at;
        if (status < 0x80) break;
        const size_t size = (status & 0xF0) == 0xC0 ? 2 : 3;
        const bool dynamics = (status & 0xF0) == 0xB0 && (file[at + 1] == 7 || file[at + 1] == 11 || file[at + 1] == 91);
        if (!dynamics || withDynamics) messages.push_back((withTicks ? "@" + std::to_string(tick) + " " : "") + Hex(&file[at], size));
        at += size;
    }
    return messages;
}

class MusicalNotes : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        setenv("VARNOTEL_MIDI_DEVICES", ("4:FM:" + dir_ + "/fm.txt").c_str(), 1);
        ResetProgramState();
        testing::internal::CaptureStdout();
        OpenMidiOutputDevice(MidiFm);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(HasOutputs(OS::Fm));
        SetFlags(GlobalFlags, GF::Fm);
        RenderInit();
        ResetNoteStates();
        PlayClock.store(0x10000000u); // the emulation is far ahead: every settling is logged
        // The song's loudest note at full scale, so that a velocity is its voice's own level.
        const uint8_t loudest[8] = {0x80, 0x80, 0, 0x10, 0, 0x8F, 0xE0, 0x7F};
        NoteKeyOnLevel(loudest, 0);
        WeighNewNoteLevels();
        SetInstrument(0, 46, 440);
    }
    void TearDown() override {
        ResetProgramState();
        unsetenv("VARNOTEL_MIDI_DEVICES");
    }
    static void SetInstrument(uint32_t number, uint32_t patch, uint32_t baseFrequency) {
        Instrument& instrument = InstrumentTable[number];
        instrument.patch.store(patch);
        instrument.baseFrequency = baseFrequency;
        instrument.volume = 512;
        instrument.frequency16 = 0;
        instrument.transposeCents = 0;
        instrument.velocityScale = UnitVelocityScale;
        instrument.loudness = 0;
        instrument.drumKey = 0;
        instrument.drumSound = DrumSound{0, 0, 0, 0};
        instrument.channel = NoChannelOverride;
    }
    // Exports the whole log into a fresh MIDI file and returns its messages.
    Lines ExportFile(const std::vector<uint32_t>& entries, uint32_t flags, bool withTicks = false,
                     bool withDynamics = false) {
        WriteMidiFile(entries, flags);
        return FileMessages(dir_ + "/song.mid", withTicks, withDynamics);
    }
    // As ExportFile, with the play position at each of stops in turn before
    // the last step, as a render pass that catches up with the export gives.
    Lines ExportFileInSteps(const std::vector<uint32_t>& entries, uint32_t flags, const std::vector<uint32_t>& stops) {
        WriteMidiFile(entries, flags, stops);
        return FileMessages(dir_ + "/song.mid", true, true);
    }
    void WriteMidiFile(const std::vector<uint32_t>& entries, uint32_t flags, const std::vector<uint32_t>& stops = {}) {
        ResetMidiFile();
        SetUpCursors();
        ClearFlags(GlobalFlags, GF::AutoInstruments | GF::PitchBends);
        SetFlags(GlobalFlags, flags);
        SongLengthOption = 0; // the whole log, without the song's end
        PublishEventLog(entries);
        const std::string capture = dir_ + "/song.spc";
        std::strncpy(FileName, capture.c_str(), FileNameSize - 1);
        SetFlags(GlobalFlags, GF::MidiFile);
        PlayPosition.store(0xFFFFFF00u);
        testing::internal::CaptureStdout();
        OpenMidiFile();
        for (uint32_t stop : stops) {
            PlayPosition.store(stop);
            ExportStep();
        }
        PlayPosition.store(0xFFFFFF00u);
        ExportStep();
        CloseMidiFile();
        testing::internal::GetCapturedStdout();
    }
    // The FM output's messages since the last call.
    Lines Sent() {
        std::ifstream in(dir_ + "/fm.txt");
        Lines all;
        std::string line;
        while (std::getline(in, line)) all.push_back(line.substr(line.find(' ') + 1));
        Lines fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return fresh;
    }
    TempDir temp_{"musical_notes_"};
    const std::string& dir_ = temp_.path();
    size_t seen_ = 0;
};

// Voice 0 at pitch 0x1000 keyed on at 1000; the driver then writes P(H)
// 0x20 (pitch 0x2000, an octave up) some ticks later.
std::vector<uint32_t> PitchAfterKeyOn(uint32_t ticksLater) {
    std::vector<uint32_t> log = {Register(0x03, 0x10), 1000, KeyOnEntry(0x01)};
    if (ticksLater != 0) log.push_back(1000 + ticksLater);
    log.push_back(Register(0x03, 0x20, 0x10));
    log.push_back(5000);
    log.push_back(KeyOffEntry(0x01));
    return log;
}

TEST_F(MusicalNotes, FileNoteTakesThePitchSettledOneMillisecondAfterKeyOn) {
    struct Case {
        uint32_t ticksLater;
        uint32_t flags;
        Lines messages;
    };
    const Case cases[] = {
        {0, GF::AutoInstruments, {"B0 0A 40", "C0 2E", "90 51 01", "80 51 60"}},
        {1, GF::AutoInstruments, {"B0 0A 40", "C0 2E", "90 51 01", "80 51 60"}},
        {63, GF::AutoInstruments, {"B0 0A 40", "C0 2E", "90 51 01", "80 51 60"}},
        {64, GF::AutoInstruments, {"B0 0A 40", "C0 2E", "90 45 01", "80 45 60"}},
        // Without auto the note keeps the pitch of its key-on, byte for byte as before.
        {1, 0, {"C0 2E", "90 45 40", "80 45 60"}},
        {0, 0, {"C0 2E", "90 45 40", "80 45 60"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ticksLater << " ticks later, flags " << c.flags);
        EXPECT_EQ(ExportFile(PitchAfterKeyOn(c.ticksLater), c.flags), c.messages);
    }
}

// The export does not pass a key-on before the emulation has logged the
// millisecond after it.
TEST_F(MusicalNotes, FileKeyOnWaitsForItsSettlingToBeLogged) {
    ResetMidiFile();
    SetUpCursors();
    SetFlags(GlobalFlags, GF::AutoInstruments | GF::MidiFile);
    ClearFlags(GlobalFlags, GF::Emulating); // only the settling to wait for, not the loudest note ahead
    PublishEventLog({Register(0x03, 0x10), 1000, KeyOnEntry(0x01)});
    std::strncpy(FileName, (dir_ + "/song.spc").c_str(), FileNameSize - 1);
    PlayPosition.store(0xFFFFFF00u);
    testing::internal::CaptureStdout();
    OpenMidiFile();
    PlayClock.store(1020);
    ExportStep();
    EXPECT_EQ(MidiFileCursor.sounding, 0) << "key-on exported before its settling was logged";
    PublishEventLog({Register(0x03, 0x10), 1000, KeyOnEntry(0x01), 1030, Register(0x03, 0x20, 0x10)});
    PlayClock.store(1064);
    ExportStep();
    CloseMidiFile();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(FileMessages(dir_ + "/song.mid"), (Lines{"B0 0A 40", "C0 2E", "90 51 01", "80 51 60"}));
}

// A MIDI output reads the log ahead of its cursor: at a play position just
// past the key-on the note already takes the pitch written after it.
TEST_F(MusicalNotes, OutputNoteTakesTheSettledPitchReadAheadOfTheCursor) {
    struct Case {
        uint32_t flags;
        std::string noteOn;
    };
    const Case cases[] = {{GF::AutoInstruments, "90 51 01"}, {0, "90 45 40"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ClearFlags(GlobalFlags, GF::AutoInstruments);
        SetFlags(GlobalFlags, c.flags);
        SetUpCursors();
        PublishEventLog(PitchAfterKeyOn(20));
        UpdateMidiOutput(MidiFm, 1010);
        const Lines sent = Sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), c.noteOn);
        UpdateMidiOutput(MidiFm, 6000); // the key-off
        EXPECT_EQ(Sent(), Lines{"80 " + c.noteOn.substr(3, 2) + " 60"});
    }
}

// A note at VOL $7F turned down to $20 at 2000 and to $10 at 2100: the first
// step at once (6 dB, 64), the second 10 ms after it (45), in the file and
// on a live output alike; the note was keyed at GAIN 0 and its driver never
// sets GAIN, so that counts as full. Without auto, nothing of it.
TEST_F(MusicalNotes, ExpressionFollowsVolumeStepsAtMostOnceInTenMilliseconds) {
    const std::vector<uint32_t> log = {Register(0x00, 0x7F), Register(0x01, 0x7F), Register(0x03, 0x10), 1000,
                                       KeyOnEntry(0x01), 2000, Register(0x00, 0x20, 0x7F), Register(0x01, 0x20, 0x7F),
                                       2100, Register(0x00, 0x10, 0x20), Register(0x01, 0x10, 0x20), 5000,
                                       KeyOffEntry(0x01)};
    EXPECT_EQ(ExportFile(log, GF::AutoInstruments, true, true),
              (Lines{"@7 B0 07 7F", "@7 B0 0A 40", "@7 B0 5B 00", "@7 B0 0B 7F", "@7 C0 2E", "@7 90 45 7F",
                     "@15 B0 0B 40", "@20 B0 0B 2D", "@39 80 45 60"}));
    EXPECT_EQ(ExportFile(log, 0, false, true), (Lines{"C0 2E", "90 45 40", "80 45 60"}));
    // A step held back by the gap is written at its time even where the
    // export stops at the next stamp first.
    EXPECT_EQ(ExportFileInSteps(log, GF::AutoInstruments, {2100, 5000}), ExportFile(log, GF::AutoInstruments, true, true));

    SetFlags(GlobalFlags, GF::AutoInstruments);
    SetUpCursors();
    PublishEventLog(log);
    UpdateMidiOutput(MidiFm, 1100);
    ASSERT_FALSE(Sent().empty());
    UpdateMidiOutput(MidiFm, 2050);
    EXPECT_EQ(Sent(), Lines{"B0 0B 40"});
    UpdateMidiOutput(MidiFm, 2200);
    EXPECT_EQ(Sent(), Lines{}) << "within 10 ms of the last";
    UpdateMidiOutput(MidiFm, 2700);
    EXPECT_EQ(Sent(), Lines{"B0 0B 2D"});
}

// A driver switching a held note's GAIN to exponential decrease at rate 21
// (1/256 every 20 samples) at 2000: expression follows the fall as the chip
// steps it, 27 dB down after half a second, in steps of 1 dB at most every
// 10 ms. The GAIN the note settled to is its program's and stays full.
TEST_F(MusicalNotes, ExpressionFollowsAGainDecreaseBegunDuringTheNote) {
    const std::vector<uint32_t> log = {Register(0x00, 0x7F), Register(0x01, 0x7F), Register(0x03, 0x10),
                                       Register(0x05, 0x00), Register(0x07, 0xBF), 1000, KeyOnEntry(0x01), 2000,
                                       Register(0x07, 0xB5, 0xBF), 34000, KeyOffEntry(0x01)};
    std::vector<std::pair<uint32_t, int>> steps;
    for (const std::string& line : ExportFile(log, GF::AutoInstruments, true, true)) {
        const size_t space = line.find(' ');
        if (line.substr(space + 1, 6) == "B0 0B ")
            steps.emplace_back(std::stoul(line.substr(1, space - 1)), std::stoi(line.substr(space + 7), nullptr, 16));
    }
    ASSERT_GE(steps.size(), 10u);
    EXPECT_EQ(steps[0].second, 127) << "the note-on's";
    EXPECT_GE(steps[1].first, 2000u / 128);
    for (size_t i = 2; i < steps.size(); ++i) {
        EXPECT_LT(steps[i].second, steps[i - 1].second);
        EXPECT_GE(steps[i].first - steps[i - 1].first, 5u); // 10 ms
    }
    EXPECT_NEAR(steps.back().second, 127.0 * std::sqrt(std::pow(255.0 / 256.0, 16000.0 / 20.0)), 3.0);
}

TEST(GainModes, LevelsAsTheChipStepsThem) {
    struct Case {
        uint8_t gain;
        double from;
        uint32_t ticks;
        double level;
    };
    const Case cases[] = {
        {0x9F, 1.0, 2 * 10, (2047 - 320) / 2048.0}, // linear decrease, a step every sample
        {0x9F, 1.0, 2 * 100, 0.0},                   // ... down to silence
        {0xBF, 0.5, 2 * 256, 0.5 * std::pow(255.0 / 256.0, 256)},
        {0xDF, 0.0, 2 * 32, 1024 / 2048.0},         // linear increase
        {0xFF, 0.0, 2 * 60, (0x600 + 8 * 12) / 2048.0}, // bent line: 48 steps of 32, then 8
        {0x80, 0.3, 640000, 0.3},                    // rate 0: the level stays
    };
    for (const Case& c : cases)
        EXPECT_NEAR(GainModeLevel(c.gain, c.from, c.ticks), c.level, 1e-3) << std::hex << int{c.gain};
}

// A pass that moves far past the key-on still gives the note the pitch of 1 ms
// after it, not the pitch that later changes left in the cursor's image.
TEST_F(MusicalNotes, OutputNoteTakesTheSettledPitchWhenThePassGoesBeyond) {
    struct Case {
        uint32_t flags;
        std::string noteOn;
    };
    // Pitch 0x1000 at the key-on, 0x2000 20 ticks later, 0x1800 at 1500.
    const Case cases[] = {{GF::AutoInstruments, "90 51 01"}, {0, "90 4C 40"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ClearFlags(GlobalFlags, GF::AutoInstruments);
        SetFlags(GlobalFlags, c.flags);
        SetUpCursors();
        PublishEventLog({Register(0x03, 0x10), 1000, KeyOnEntry(0x01), 1020, Register(0x03, 0x20, 0x10), 1500,
                         Register(0x03, 0x18, 0x20), 5000, KeyOffEntry(0x01)});
        UpdateMidiOutput(MidiFm, 2000);
        const Lines sent = Sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), c.noteOn);
        EXPECT_EQ(FmCursor.registerImage[3], 0x18) << "the cursor's image stands at the play position";
    }
}

// Source and volumes written just after the key-on count too (the log holds
// them with auto).
TEST_F(MusicalNotes, SettledSourceAndVolumeGiveInstrumentVelocityAndPan) {
    SetInstrument(4, 20, 880);
    SourceToInstrument[7].store(4);
    const Lines messages = ExportFile({Register(0x03, 0x10), 1000, KeyOnEntry(0x01), 1020, Register(0x04, 7),
                                       Register(0x00, 0x7F), 5000, KeyOffEntry(0x01)},
                                      GF::AutoInstruments);
    EXPECT_EQ(messages, (Lines{"B0 0A 00", "C0 14", "90 51 6A", "80 51 60"}));
    SourceToInstrument[7].store(0);
}

TEST_F(MusicalNotes, DrumsPlayOnChannelTenAtTheirKeyWithoutProgramOrBends) {
    InstrumentTable[0].drumKey = 38;
    const std::vector<uint32_t> log = {Register(0x23, 0x10), 1000, KeyOnEntry(0x04), 2000,
                                       Register(0x23, 0x11, 0x10), 3000, KeyOffEntry(0x04)};
    EXPECT_EQ(ExportFile(log, 0), (Lines{"99 26 40", "89 26 60"}));
    EXPECT_EQ(ExportFile(log, GF::PitchBends), (Lines{"99 26 40", "89 26 60"}));
    SetFlags(GlobalFlags, GF::PitchBends);
    PublishEventLog(log);
    UpdateMidiOutput(MidiFm, 2500);
    UpdateMidiOutput(MidiFm, 4000);
    EXPECT_EQ(Sent(), (Lines{"99 26 40", "89 26 60"}));
}

// An analysed tom keyed at three pitches (a fill) plays three toms, in the
// file and on the live output alike; a key from the map holds at every pitch.
TEST_F(MusicalNotes, AnAnalysedDrumTakesItsKeyFromEachNotesPitch) {
    InstrumentTable[0].drumKey = LowMidTomKey;
    InstrumentTable[0].drumSound = DrumSound{240, 90, 132, 237}; // a tom of 132 Hz at $1000
    const std::vector<uint32_t> log = {Register(0x23, 0x10), 1000, KeyOnEntry(0x04), 2000, KeyOffEntry(0x04),
                                       Register(0x23, 0x0B, 0x10), 3000, KeyOnEntry(0x04), 4000, KeyOffEntry(0x04),
                                       Register(0x23, 0x16, 0x0B), 5000, KeyOnEntry(0x04), 6000, KeyOffEntry(0x04)};
    const Lines toms = {"99 2F 40", "89 2F 60", "99 29 40", "89 29 60", "99 32 40", "89 32 60"};
    EXPECT_EQ(ExportFile(log, 0), toms);
    PublishEventLog(log);
    for (uint32_t time = 1500; time < 7000; time += 1000) UpdateMidiOutput(MidiFm, time);
    EXPECT_EQ(Sent(), toms);

    InstrumentTable[0].drumSound = DrumSound{0, 0, 0, 0};
    EXPECT_EQ(ExportFile(log, 0), (Lines{"99 2F 40", "89 2F 60", "99 2F 40", "89 2F 60", "99 2F 40", "89 2F 60"}));
}

TEST_F(MusicalNotes, ChannelOverrideMovesNotesAndPrograms) {
    InstrumentTable[0].channel = 12;
    const std::vector<uint32_t> log = {Register(0x13, 0x10), 1000, KeyOnEntry(0x02), 2000, KeyOffEntry(0x02)};
    EXPECT_EQ(ExportFile(log, 0), (Lines{"CC 2E", "9C 45 40", "8C 45 60"}));
}

// Three notes of voice 0, left, left, right; voice 1 centred: the pan goes
// out on each channel only when it changes.
TEST_F(MusicalNotes, PanSentOnlyWhenItChanges) {
    const std::vector<uint32_t> log = {
        Register(0x00, 0x40), Register(0x01, 0x00), Register(0x03, 0x10), Register(0x13, 0x10),
        Register(0x10, 0x40), Register(0x11, 0x40), 1000, KeyOnEntry(0x03), 2000, KeyOffEntry(0x03),
        3000, KeyOnEntry(0x01), 4000, KeyOffEntry(0x01),
        Register(0x00, 0x00, 0x40), Register(0x01, 0xC0), 5000, KeyOnEntry(0x01), 6000, KeyOffEntry(0x01)};
    const Lines expected = {"B0 0A 00", "C0 2E", "90 45 4C", "B1 0A 40", "C1 2E", "91 45 5A",
                            "80 45 60", "81 45 60", "90 45 4C", "80 45 60", "B0 0A 7F", "90 45 4C", "80 45 60"};
    EXPECT_EQ(ExportFile(log, GF::AutoInstruments), expected);
}

// With bend: the range once per channel before its first note; a pitch change
// becomes a bend; the next note-on starts from centre.
TEST_F(MusicalNotes, BendRangeOnceBendsAndCentreAtNextNoteOn) {
    const std::vector<uint32_t> log = {Register(0x03, 0x10), 1000, KeyOnEntry(0x01),
                                       2000, Register(0x03, 0x11, 0x10),  // +105 cents
                                       3000, Register(0x02, 0x10, 0x00),  // then 0x1110: +111 cents
                                       4000, KeyOffEntry(0x01),
                                       5000, KeyOnEntry(0x01), 6000, KeyOffEntry(0x01)};
    const Lines range = {"B0 65 00", "B0 64 00", "B0 06 0C", "B0 26 00", "B0 65 7F", "B0 64 7F"};
    Lines expected = range;
    expected.insert(expected.end(), {"@7 C0 2E", "@7 90 45 40", "@15 E0 4C 45", "@23 E0 78 45", "@31 80 45 60",
                                     "@39 E0 00 40", "@39 90 46 40", "@46 80 46 60"});
    for (size_t i = 0; i < range.size(); ++i) expected[i] = "@7 " + expected[i];
    // The second note starts at the pitch the voice stands at (0x1110: key 70).
    EXPECT_EQ(ExportFile(log, GF::PitchBends, true), expected);

    // A MIDI output sends the same.
    SetFlags(GlobalFlags, GF::PitchBends);
    PublishEventLog(log);
    for (const uint32_t position : {1500u, 2500u, 3500u, 4500u, 5500u, 6500u}) UpdateMidiOutput(MidiFm, position);
    Lines withoutTicks;
    for (const std::string& m : expected) withoutTicks.push_back(m.substr(m.find(' ') + 1));
    EXPECT_EQ(Sent(), withoutTicks);
}

// Both pitch bytes written one tick apart give one bend, not one for the
// half-written pitch between them.
TEST_F(MusicalNotes, BothPitchBytesGiveOneBend) {
    const Lines messages = ExportFile({Register(0x02, 0xFF), Register(0x03, 0x0F), 1000, KeyOnEntry(0x01), 2000,
                                       Register(0x02, 0x00, 0xFF), 2001, Register(0x03, 0x10, 0x0F), 4000,
                                       KeyOffEntry(0x01)},
                                      GF::PitchBends);
    ASSERT_EQ(messages.size(), 10u);
    EXPECT_EQ(messages[8], "E0 03 40"); // 0x0FFF to 0x1000: +0.42 cents, 3 steps
    EXPECT_EQ(messages[9], "80 45 60");
}

// A change beyond twelve semitones ends the note and starts one at the
// nearest key, from centre.
TEST_F(MusicalNotes, ChangeBeyondTheRangeRetriggersAtTheNearestKey) {
    const Lines messages = ExportFile({Register(0x03, 0x10), 1000, KeyOnEntry(0x01), 2000,
                                       Register(0x03, 0x18, 0x10), // +702 cents: a bend
                                       3000, Register(0x03, 0x21, 0x18), // 0x2100 from 0x1000: beyond
                                       4000, Register(0x03, 0x20, 0x21), // -53 cents from the new note
                                       5000, KeyOffEntry(0x01)},
                                      GF::PitchBends);
    const Lines expected = {"B0 65 00", "B0 64 00", "B0 06 0C", "B0 26 00", "B0 65 7F", "B0 64 7F",
                            "C0 2E", "90 45 40", "E0 38 65", "80 45 60", "E0 00 40", "90 52 40",
                            "E0 14 3D", "80 52 60"};
    EXPECT_EQ(messages, expected);
}

// With auto and bend, a pitch written within the settling is the note's own
// pitch: no bend follows it.
TEST_F(MusicalNotes, SettledPitchGivesNoBend) {
    const Lines messages = ExportFile(PitchAfterKeyOn(30), GF::AutoInstruments | GF::PitchBends);
    const Lines expected = {"B0 65 00", "B0 64 00", "B0 06 0C", "B0 26 00", "B0 65 7F", "B0 64 7F",
                            "B0 0A 40", "C0 2E", "90 51 01", "80 51 60"};
    EXPECT_EQ(messages, expected);
}

// A driver writes each note's pitch a tick before keying it on, the voice
// still sounding its last note (retriggered, or keyed off between the two):
// that pitch is the next note's, not a bend of the old one, and no note is
// cut to nothing by a retrigger. Pitches $0800, $0980, $1300, $0800 on a
// 440 Hz sample: keys 57, 60, 72, 57.
TEST_F(MusicalNotes, PitchWrittenJustBeforeAKeyOnIsTheNextNotesOwn) {
    struct Case {
        const char* name;
        bool keyOffFirst;
        uint32_t flags;
    };
    const Case cases[] = {{"retriggered", false, GF::PitchBends},
                          {"keyed off between", true, GF::PitchBends},
                          {"retriggered, with auto", false, GF::PitchBends | GF::AutoInstruments}};
    const uint16_t pitches[] = {0x0800, 0x0980, 0x1300, 0x0800};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> log;
        uint16_t last = 0;
        uint32_t time = 1000;
        for (const uint16_t pitch : pitches) {
            log.push_back(time - 1);
            log.push_back(Register(0x02, static_cast<uint8_t>(pitch), static_cast<uint8_t>(last)));
            log.push_back(Register(0x03, static_cast<uint8_t>(pitch >> 8), static_cast<uint8_t>(last >> 8)));
            log.push_back(time);
            if (c.keyOffFirst) log.push_back(KeyOffEntry(0x01));
            log.push_back(KeyOnEntry(0x01));
            last = pitch;
            time += 16000; // 250 ms
        }
        log.push_back(time);
        log.push_back(KeyOffEntry(0x01));
        std::vector<std::string> noteOns;
        std::string lastNoteOn;
        for (const std::string& m : ExportFile(log, c.flags, true)) {
            const std::string tick = m.substr(0, m.find(' '));
            const std::string message = m.substr(m.find(' ') + 1);
            EXPECT_NE(message.substr(0, 2), "E0") << "a bend: " << m;
            if (message.substr(0, 2) == "90") {
                noteOns.push_back(message.substr(0, 5));
                lastNoteOn = tick;
            }
            if (message.substr(0, 2) == "80") {
                EXPECT_NE(tick, lastNoteOn) << "a note of no length ends: " << m;
            }
        }
        EXPECT_EQ(noteOns, (Lines{"90 39", "90 3C", "90 48", "90 39"}));
    }
}

// Two voices keying the same drum key within 2 ms are one hit, at the louder
// of their velocities, in the file played as it goes and in the one written
// whole at its close; 3 ms apart they are two.
TEST_F(MusicalNotes, OneDrumKeyKeyedByTwoVoicesAtOnceIsOneHit) {
    InstrumentTable[0].drumKey = 38;
    const auto log = [](uint32_t apart) {
        return std::vector<uint32_t>{Register(0x00, 0x20), Register(0x01, 0x20), Register(0x03, 0x10),
                                     Register(0x10, 0x60), Register(0x11, 0x60), Register(0x13, 0x10),
                                     1000, KeyOnEntry(0x01), 1000 + apart, KeyOnEntry(0x02),
                                     5000, KeyOffEntry(0x01), 5100, KeyOffEntry(0x02)};
    };
    // Volumes 0x20 and 0x60: velocities 64 (0x40) and 110 (0x6E).
    EXPECT_EQ(ExportFile(log(128), GF::AutoInstruments), (Lines{"B9 0A 40", "99 26 6E", "89 26 60"}));
    EXPECT_EQ(ExportFile(log(192), GF::AutoInstruments),
              (Lines{"B9 0A 40", "99 26 40", "99 26 6E", "89 26 60", "89 26 60"}));

    WriteMidiFile(log(64), GF::AutoInstruments | GF::SongTempo);
    bool readable = false;
    const MidiFileTracks file = ReadMidiTracks(ReadFileBytes(dir_ + "/song.mid"), readable);
    ASSERT_TRUE(readable);
    Lines notes;
    for (const auto& track : file.tracks)
        for (const MidiEvent& event : track)
            if ((event.bytes[0] & 0xE0) == 0x80) notes.push_back(Hex(event.bytes.data(), event.bytes.size()));
    EXPECT_EQ(notes, (Lines{"99 26 6E", "89 26 60"}));
}

} // namespace
