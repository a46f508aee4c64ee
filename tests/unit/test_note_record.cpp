// The note record: what BuildNoteRecord takes from a cursor's note, its
// instrument, the echo and the options, and the messages SendNoteRecord makes
// of one record on an output that plays General MIDI programs and on one that
// plays the capture's own presets.
#include <gtest/gtest.h>

#include <vector>

#include "common/dsp_registers.h"
#include "common/globals.h"
#include "dsp/instruments.h"
#include "render/cursor.h"
#include "render/midi/note_dynamics.h"
#include "render/midi/note_record.h"
#include "render/midi/note_state.h"
#include "tests/support/program_state.h"

namespace {

// Options live in the global GlobalFlags, so the program state is reset on both sides of a test:
// flags set in one must not reach the next.
class NoteRecordTest : public testing::Test {
protected:
    void SetUp() override { ResetProgramState(); }
    void TearDown() override { ResetProgramState(); }
};

// A cursor whose voice has a note as its key-on left it.
ReplayCursor CursorWithNote(uint8_t voice, uint8_t key, uint8_t patch, uint32_t volume, uint8_t channelCode,
                            uint8_t panCode) {
    // The braces matter: tests that set no echo registers rely on the image starting without echo.
    ReplayCursor cursor{};
    cursor.note[voice] = key;
    cursor.patch[voice] = patch;
    // The velocity sits above the low eight bits of the volume: 100u << 8 comes out as velocity
    // 100.
    cursor.volume[voice] = volume;
    cursor.channelCode[voice] = channelCode;
    cursor.panCode[voice] = panCode;
    return cursor;
}

// The context is the vector whose address the MidiSink was built with. Messages are appended in
// sending order, so comparing vectors checks order as well as content.
void Collect(void* context, uint8_t status, uint8_t data1, uint8_t data2) {
    static_cast<std::vector<uint32_t>*>(context)->push_back(status | uint32_t{data1} << 8 | uint32_t{data2} << 16);
}

// Must pack exactly as Collect does, status lowest: Message(0x91, 60, 90) is 0x5A3C91. The default
// data2 suits program changes, which have one data byte; the sink is expected to receive 0 for the
// other.
constexpr uint32_t Message(uint8_t status, uint8_t data1, uint8_t data2 = 0) {
    return status | uint32_t{data1} << 8 | uint32_t{data2} << 16;
}

TEST_F(NoteRecordTest, TheRecordTakesTheCursorsNoteTheChannelAndWhatTheOptionsAdd) {
    struct Case {
        const char* title;
        uint32_t flags;
        uint8_t patch, channelCode, panCode;
        uint8_t channel;
        bool drum;
        uint8_t key, program, bendRange, pan, extras; // extras: channel volume and expression, NotSent without auto
    };
    // Channel code 0 leaves the note on its voice's number, here 5, while code 12 means channel
    // 11, one less. A patch from 128 up is a drum: 128 + 38 plays key 38 on the percussion
    // channel, even against channel code 12. Pan codes are also one above the value, so 30 gives
    // pan 29.
    const Case cases[] = {
        {"a pitched note on its voice's channel", 0, 46, 0, 0, 5, false, 62, 46, 0, NotSent, NotSent},
        {"the instrument map's channel", 0, 46, 12, 0, 11, false, 62, 46, 0, NotSent, NotSent},
        {"a drum: the percussion channel at its drum key", 0, 128 + 38, 12, 0, PercussionChannel, true, 38, 0, 0,
         NotSent, NotSent},
        {"bend: the range on a pitched note", GF::PitchBends, 46, 0, 0, 5, false, 62, 46, BendRangeSemitones, NotSent,
         NotSent},
        {"bend: none on a drum", GF::PitchBends, 128 + 38, 0, 0, PercussionChannel, true, 38, 0, 0, NotSent, NotSent},
        {"auto: pan, full channel volume and expression", GF::AutoInstruments, 46, 0, 30, 5, false, 62, 46, 0, 29, 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // SetUp runs once for the whole table, so each row must drop the flags of the row before.
        // Otherwise the bend rows would leave PitchBends on and the last row would not get its
        // bend range of 0.
        ClearFlags(GlobalFlags, GF::PitchBends | GF::AutoInstruments);
        SetFlags(GlobalFlags, c.flags);
        const ReplayCursor cursor = CursorWithNote(5, 62, c.patch, 100u << 8, c.channelCode, c.panCode);
        const NoteRecord note = BuildNoteRecord(cursor, 5);
        EXPECT_EQ(note.voice, 5);
        EXPECT_EQ(note.channel, c.channel);
        EXPECT_EQ(note.drum, c.drum);
        // Note-on is 0x90 plus the zero-based channel, so channel 11 gives 0x9B and percussion
        // 0x99.
        EXPECT_EQ(note.status(), c.drum ? 0x99 : 0x90 + c.channel);
        EXPECT_EQ(note.key, c.key);
        EXPECT_EQ(note.velocity, 100);
        // The program 0 in the drum rows is a filler, not an expected value.
        if (!c.drum) {
            EXPECT_EQ(note.program, c.program);
        }
        EXPECT_EQ(note.bendRange, c.bendRange);
        EXPECT_EQ(note.pan, c.pan);
        EXPECT_EQ(note.channelVolume, c.extras);
        EXPECT_EQ(note.expression, c.extras);
        // With auto, 0 is a real send level, distinct from NotSent, which marks a value the record
        // leaves out.
        EXPECT_EQ(note.reverbSend, (c.flags & GF::AutoInstruments) != 0 ? 0 : NotSent) << "no echo on the voice";
        EXPECT_EQ(note.instrument, 0u);
    }
}

TEST_F(NoteRecordTest, TheReverbSendFollowsTheVoicesEchoInTheImage) {
    SetFlags(GlobalFlags, GF::AutoInstruments);
    ReplayCursor cursor = CursorWithNote(2, 60, 46, 64u << 8, 0, 0);
    cursor.registerImage[DspRegister::EchoVolumeLeft] = 0x40;
    cursor.registerImage[DspRegister::EchoVolumeRight] = 0x40;
    cursor.registerImage[DspRegister::EchoFeedback] = 0x20;
    EXPECT_EQ(BuildNoteRecord(cursor, 2).reverbSend, 0) << "echo off for the voice";
    // One enable bit per voice: voice 2 is 1 << 2, or 0x04.
    cursor.registerImage[DspRegister::EchoEnable] = 0x04;
    EXPECT_EQ(BuildNoteRecord(cursor, 2).reverbSend, ReverbSendOfEcho(true, 0x40, 0x40, 0x20));
    // The equality above would also hold if both sides were 0, so this shows that the echo really
    // produces a send.
    EXPECT_GT(BuildNoteRecord(cursor, 2).reverbSend, 0);
}

// The same records in turn through one output's note state: the program or
// the preset only where the channel has another one, the extras only where
// they changed.
TEST_F(NoteRecordTest, OneRecordFormatsAsAProgramOrAPresetAndSendsOnlyWhatChanged) {
    SetFlags(GlobalFlags, GF::AutoInstruments | GF::PitchBends);
    NoteRecord pitched{};
    pitched.voice = 1;
    pitched.channel = 1;
    pitched.key = 60;
    pitched.velocity = 90;
    pitched.program = 33;
    pitched.instrument = 130;
    pitched.preset = SoundFontPreset{1, 2};
    pitched.bendRange = 12;
    pitched.channelVolume = 127;
    pitched.pan = 40;
    pitched.reverbSend = 20;
    pitched.expression = 127;
    // The copy keeps velocity 90, program 33 and the extras, so the drum's expected messages show
    // which inherited values are sent on the percussion channel.
    NoteRecord drum = pitched;
    drum.voice = 2;
    drum.drum = true;
    drum.channel = PercussionChannel;
    drum.key = 38;
    drum.bendRange = 0;
    drum.preset = SoundFontPreset{PercussionBank, 0};

    // Controllers 101 and 100 at 0 select the bend range, 6 and 38 set 12 semitones and 0 cents,
    // and 127 on both deselects it so later data entry cannot change it. Then come volume, pan,
    // reverb send and expression.
    const std::vector<uint32_t> pitchedExtras = {
        Message(0xB1, 101, 0),  Message(0xB1, 100, 0),  Message(0xB1, 6, 12),  Message(0xB1, 38, 0),
        Message(0xB1, 101, 127), Message(0xB1, 100, 127), Message(0xB1, 7, 127), Message(0xB1, 10, 40),
        Message(0xB1, 91, 20),  Message(0xB1, 11, 127)};
    const std::vector<uint32_t> drumExtras = {Message(0xB9, 7, 127), Message(0xB9, 10, 40), Message(0xB9, 91, 20),
                                              Message(0xB9, 11, 127)};
    // Takes the list by value, so the shared extras stay unchanged for the other column.
    const auto with = [](std::vector<uint32_t> messages, std::initializer_list<uint32_t> more) {
        messages.insert(messages.end(), more);
        return messages;
    };
    struct Step {
        const NoteRecord* note;
        std::vector<uint32_t> program; // with General MIDI programs
        std::vector<uint32_t> preset;  // with the capture's presets
    };
    // The order of steps matters because note state carries over. The repeated record sends just
    // its note-on. The drum has the same extras but another channel, so they go out again. With
    // programs it gets no program change; with presets it gets program 0 without a bank select.
    const Step steps[] = {
        {&pitched, with(pitchedExtras, {Message(0xC1, 33), Message(0x91, 60, 90)}),
         with(pitchedExtras, {Message(0xB1, 0, 1), Message(0xC1, 2), Message(0x91, 60, 90)})},
        {&pitched, {Message(0x91, 60, 90)}, {Message(0x91, 60, 90)}},
        {&drum, with(drumExtras, {Message(0x99, 38, 90)}), with(drumExtras, {Message(0xC9, 0), Message(0x99, 38, 90)})},
    };
    // Each output has its own state, or what one had sent would suppress messages on the other.
    NoteState programNotes{}, presetNotes{};
    ClearNoteState(programNotes);
    ClearNoteState(presetNotes);
    PresetMemory presets{};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.note->drum ? "drum" : "pitched");
        std::vector<uint32_t> sent;
        // A null preset memory selects General MIDI programs; passing one selects the record's
        // preset.
        SendNoteRecord(*step.note, programNotes, nullptr, MidiSink{Collect, &sent});
        EXPECT_EQ(sent, step.program);
        sent.clear();
        SendNoteRecord(*step.note, presetNotes, &presets, MidiSink{Collect, &sent});
        EXPECT_EQ(sent, step.preset);
        // Both outputs must remember the note by voice, not channel: after the drum, voice 2 holds
        // status 0x99 and key 38.
        for (const NoteState* notes : {&programNotes, &presetNotes}) {
            EXPECT_EQ(notes->lastStatus[step.note->voice], step.note->status());
            EXPECT_EQ(notes->lastKey[step.note->voice], step.note->key);
        }
    }
}

} // namespace
