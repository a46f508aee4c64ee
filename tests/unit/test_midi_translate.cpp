// MIDI translation: the key of a voice from its pitch and instrument, the
// velocity, program changes, percussion, the order of the messages and
// silencing an output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture/loader.h"
#include "common/globals.h"
#include "devices/midi_out.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "render/cursor.h"
#include "render/midi/midi_translate.h"
#include "render/render.h"
#include "tests/support/program_state.h"
#include "tests/support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

// A capture device's messages, without the millisecond column.
Lines Messages(const std::string& path) {
    // A file that cannot be opened gives no lines. A line without a space is kept whole, because
    // npos + 1 wraps to 0.
    std::ifstream in(path);
    Lines messages;
    std::string line;
    while (std::getline(in, line)) messages.push_back(line.substr(line.find(' ') + 1));
    return messages;
}

// Packs a register write as a log entry: 0xFF on top tells it from a plain time, then the old
// value, the new value and the register. Register(0x13, 0x20) is 0xFF002013.
uint32_t Register(uint8_t reg, uint8_t value, uint8_t old = 0) {
    return 0xFF000000u | static_cast<uint32_t>(old) << 16 | static_cast<uint32_t>(value) << 8 | reg;
}

// Opens two MIDI outputs that write their messages to text files, so a test can set up instruments
// and pitches, move a cursor and compare the text that was sent. The instrument table, cursors and
// flags are globals, which is why the program state is reset both before and after a test.
class MidiTranslateTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        // Has to be set before the devices are opened, as it names the file behind each output.
        setenv("VARNOTEL_MIDI_DEVICES", ("4:FM:" + dir_ + "/fm.txt,2:GM:" + dir_ + "/gm.txt").c_str(), 1);
        ResetProgramState();
        testing::internal::CaptureStdout();
        OpenMidiOutputDevice(MidiFm);
        OpenMidiOutputDevice(MidiGm);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(HasOutputs(OS::Fm | OS::Gm));
        SetFlags(GlobalFlags, GF::Fm | GF::Gm);
        RenderInit();
        ResetNoteStates();
    }
    void TearDown() override {
        ResetProgramState();
        unsetenv("VARNOTEL_MIDI_DEVICES");
    }
    // Returns what was added since the last call. One counter serves whichever device is named, so
    // reading a second device in the same test needs a counter of its own.
    Lines Sent(const char* device = "fm.txt") {
        Lines all = Messages(dir_ + "/" + device);
        Lines fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return fresh;
    }
    // Instrument 0 plays every source after ResetInstruments.
    static void SetInstrument(uint32_t patch, uint32_t baseFrequency, uint32_t volume) {
        InstrumentTable[0].patch.store(patch);
        InstrumentTable[0].baseFrequency = baseFrequency;
        InstrumentTable[0].volume = volume;
    }
    // Each voice has 16 registers, with the pitch in 2 (low byte) and 3 (high byte): voice 3 uses
    // 0x32 and 0x33.
    static void SetPitch(ReplayCursor& cursor, uint8_t voice, uint16_t pitch) {
        cursor.registerImage[16 * voice + 2] = static_cast<uint8_t>(pitch);
        cursor.registerImage[16 * voice + 3] = static_cast<uint8_t>(pitch >> 8);
    }
    // Starts and stops voices on FM as a cursor move would leave them.
    static void Pass(uint8_t start, uint8_t stop) {
        FmCursor.startMask = start;
        FmCursor.stopMask = stop;
        ComputeNotes(FmCursor, start);
        SendPendingNotes(MidiFm);
    }
    TempDir temp_{"midi_translate_"};
    // Refers into temp_, so it must stay declared after it.
    const std::string& dir_ = temp_.path();
    size_t seen_ = 0;
};

// The table index is the pitch times the base frequency, divided by 0x0800: 0x1000 with 440 gives
// 880, key 69, and 0x2000 gives 1760, an octave higher at 81. Indexes 855 to 904 all round to key
// 69, and results beyond the top key stay at 127.
TEST_F(MidiTranslateTest, KeyFromPitchAndBaseFrequency) {
    struct Case {
        uint16_t pitch;
        uint32_t baseFrequency;
        uint8_t note;
    };
    // With pitch 0x0800 the table index equals the base frequency.
    const Case cases[] = {
        {0x1000, 440, 69},  {0x2000, 440, 81},   {0x0000, 440, 0},     {0x3FFF, 32000, 127},
        {0x0800, 25086, 127}, {0x0800, 25087, 127}, {0x0800, 855, 69}, {0x0800, 904, 69},
        {0x0800, 508, 60},  {0x0800, 537, 60},   {0x0800, 0, 0},
        {0xD000, 440, 69}, // P(H) bits 6 and 7 of a loaded register are not pitch
        {0x1000, 0x80000000u, 0}, // the 32-bit product wraps
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pitch " << c.pitch << " base " << c.baseFrequency);
        SetInstrument(46, c.baseFrequency, 512);
        SetPitch(FmCursor, 3, c.pitch);
        ComputeNotes(FmCursor, 0x08);
        EXPECT_EQ(FmCursor.note[3], c.note);
        EXPECT_EQ(FmCursor.patch[3], 46);
        EXPECT_EQ(FmCursor.volume[3], 32u * 512);
    }
}

TEST_F(MidiTranslateTest, ComputeNotesTouchesOnlyTheGivenVoicesAndUsesTheirSource) {
    InstrumentTable[7].patch.store(300); // only the low byte counts
    InstrumentTable[7].baseFrequency = 880;
    InstrumentTable[7].volume = 10;
    SourceToInstrument[0x21].store(7);
    SetInstrument(46, 440, 512);
    for (uint8_t v = 0; v < 8; ++v) SetPitch(FmCursor, v, 0x1000);
    // Register 4 of a voice holds its source, here voice 5 playing source 0x21, which is mapped to
    // instrument 7.
    FmCursor.registerImage[16 * 5 + 4] = 0x21;
    // A marker on a voice outside the mask: it must still be 99 after the call.
    FmCursor.note[1] = 99;
    ComputeNotes(FmCursor, 0x21); // voices 0 and 5
    EXPECT_EQ(FmCursor.note[0], 69);
    EXPECT_EQ(FmCursor.note[5], 81);
    EXPECT_EQ(FmCursor.patch[5], 300 & 0xFF);
    EXPECT_EQ(FmCursor.volume[5], 320u);
    EXPECT_EQ(FmCursor.note[1], 99);
    // The mapping is global, so it is put back to instrument 0.
    SourceToInstrument[0x21].store(0);
}

// Velocity is the volume divided by 8, rounded down and held at 127: 512 gives 64 (40), 1015 gives
// 126 (7E) and 7 gives 0.
TEST_F(MidiTranslateTest, VelocityFromInstrumentVolume) {
    struct Case {
        uint32_t volume;
        std::string noteOn;
    };
    const Case cases[] = {
        {512, "90 45 40"}, {1016, "90 45 7F"}, {1015, "90 45 7E"}, {100000, "90 45 7F"},
        {8, "90 45 01"},   {7, "90 45 00"},    {0, "90 45 00"},
    };
    SetPitch(FmCursor, 0, 0x1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume);
        SetInstrument(46, 440, c.volume);
        Pass(0x01, 0);
        Lines sent = Sent();
        ASSERT_FALSE(sent.empty());
        // The first pass also sends a program change, so just the last message is compared.
        EXPECT_EQ(sent.back(), c.noteOn);
        // Ends the note so that the next case starts from a silent voice; the note-off is then
        // read and dropped.
        Pass(0, 0x01);
        Sent();
    }
}

// The program last sent is remembered per channel. Patches from 128 up are percussion, with the
// drum key being the patch less 128: 200 gives 72 (48). The closing patch 0 sends a program change
// because the channel still stood at 46.
TEST_F(MidiTranslateTest, ProgramChangesOnlyWhenThePatchChanges) {
    struct Step {
        uint32_t patch;
        Lines sent; // for a key-on of voice 2 followed by its key-off
    };
    const Step steps[] = {
        {46, {"C2 2E", "92 45 40", "82 45 60"}},
        {46, {"92 45 40", "82 45 60"}},
        {128, {"99 00 40", "89 00 60"}}, // percussion: channel 10, drum key 0, no program change
        {46, {"92 45 40", "82 45 60"}},  // percussion did not change the channel's program
        {200, {"99 48 40", "89 48 60"}},
        {0, {"C2 00", "92 45 40", "82 45 60"}},
    };
    SetPitch(FmCursor, 2, 0x1000);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.patch);
        SetInstrument(step.patch, 440, 512);
        Pass(0x04, 0);
        Pass(0, 0x04);
        EXPECT_EQ(Sent(), step.sent);
    }
}

TEST_F(MidiTranslateTest, NoteOffsGoBeforeNoteOnsAndARekeyedVoiceRestarts) {
    SetInstrument(46, 440, 512);
    for (uint8_t v = 0; v < 8; ++v) SetPitch(FmCursor, v, 0x1000);
    Pass(0x03, 0);
    EXPECT_EQ(Sent(), (Lines{"C0 2E", "90 45 40", "C1 2E", "91 45 40"}));
    EXPECT_EQ(FmCursor.sounding, 0x03);
    SetPitch(FmCursor, 1, 0x2000); // the old key is stopped, the new one started
    // Voice 1 is in both masks. Its new key 81 is computed before anything is sent, yet the
    // note-off must carry the old key 69 (45), so the sounding key has to outlive the computation.
    Pass(0x06, 0x03);
    EXPECT_EQ(Sent(), (Lines{"80 45 60", "81 45 60", "91 51 40", "C2 2E", "92 45 40"}));
    EXPECT_EQ(FmCursor.sounding, 0x06);
}

TEST_F(MidiTranslateTest, SilencingSendsOnlyNoteOffsOfSoundingVoices) {
    SetInstrument(46, 440, 512);
    SetPitch(FmCursor, 0, 0x1000);
    SetPitch(FmCursor, 2, 0x2000);
    Pass(0x05, 0);
    Sent();
    // The state now has four voices keyed on while just 0 and 2 sound, so note-offs must follow
    // the sounding mask and not this one.
    FmCursor.keyOnState() = 0x0F; // voices 1 and 3 keyed on but muted
    SilenceOutput(FmCursor, MidiFm);
    EXPECT_EQ(Sent(), (Lines{"80 45 60", "82 51 60"}));
    EXPECT_EQ(FmCursor.sounding, 0);
    EXPECT_EQ(FmCursor.keyOnState(), 0);
    // All four keyed-on voices are reported as newly keyed off, the muted ones included.
    EXPECT_EQ(FmCursor.newKeyOff, 0x0F);
    EXPECT_EQ(FmCursor.newKeyOn, 0);
    EXPECT_EQ(FmCursor.startMask, 0);
    // With nothing left sounding, a second call sends nothing.
    SilenceOutput(FmCursor, MidiFm);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(MidiTranslateTest, OutputsFollowTheLogAndTwoOutputsGetTheSameMessages) {
    SetInstrument(46, 440, 512);
    // A plain number stamps the entries after it, and those before the first stamp count from the
    // start. Keying on voice 1 at 1000 does not stop voice 0, which sounds until its key-off at
    // 3000.
    const uint32_t log[] = {
        Register(0x02, 0x00), Register(0x03, 0x10), Register(0x04, 0x01), Register(DspRegister::KeyOn, 0x01),
        1000,
        Register(0x13, 0x20), Register(DspRegister::KeyOn, 0x02),
        3000,
        Register(DspRegister::KeyOff, 0x01),
        6000,
        Register(DspRegister::KeyOff, 0x02),
    };
    for (uint32_t i = 0; i < std::size(log); ++i) EventLog[i] = log[i];
    // The count is stored after the entries, with release order, so a reader that acquires it also
    // sees the entries it covers.
    EventCount.store(static_cast<uint32_t>(std::size(log)), std::memory_order_release);

    const Lines expected[] = {
        {"C0 2E", "90 45 40"},
        {"C1 2E", "91 51 40"},
        {"80 45 60"},
        {"81 51 60"},
    };
    // Each position lies past one more stamp than the last, so each update has one new group of
    // entries to play.
    const uint32_t positions[] = {500, 2000, 4000, 7000};
    size_t seenGm = 0;
    for (size_t i = 0; i < std::size(positions); ++i) {
        SCOPED_TRACE(positions[i]);
        PlayPosition.store(positions[i]);
        UpdateMidiOutput(MidiFm, PlayPosition.load());
        // The second output must get the same messages although the first has already passed these
        // entries, so each keeps its own place in the log.
        UpdateMidiOutput(MidiGm, PlayPosition.load());
        EXPECT_EQ(Sent(), expected[i]);
        Lines gm = Messages(dir_ + "/gm.txt");
        EXPECT_EQ(Lines(gm.begin() + static_cast<long>(seenGm), gm.end()), expected[i]);
        seenGm = gm.size();
    }
}

} // namespace
