// Track names of the format 1 file: the instrument a channel plays most,
// drums on channel 10, the SoundFont preset's name with sf2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/midi/midi_tracks.h"
#include "render/midi/timed_events.h"
#include "tests/support/midi_events.h"

// Checks how recorded MIDI messages turn into named, timed tracks. Notes are counted per channel
// to choose a track's name, while messages are gathered byte by byte under a time stamp, put in
// order and read out as track events. Counts and messages share one global store, so each test
// clears it at its start and end. A message is begun before its bytes are added, and the file is
// planned before its track is read.
TEST(MidiTracks, ATrackIsNamedAfterWhatItsChannelPlaysMost) {
    ClearTimedMessages();
    // Program 48 is noted three times on channel 2 and program 0 once, so 48 gives the name.
    // Channels count from 0 here but from 1 in the name.
    for (int i = 0; i < 3; ++i) NoteChannelInstrument(2, 48, 12);
    NoteChannelInstrument(2, 0, 3);
    NoteChannelInstrument(9, 0xFF, 4);
    NoteChannelInstrument(0, 5, 7);
    NoteChannelInstrument(0, 5, 7);
    NoteChannelInstrument(0, 127, 1);
    struct Case {
        uint8_t channel;
        bool soundFont;
        const char* name;
    };
    const Case cases[] = {
        {2, false, "Ch 3: String Ensemble 1 (source 12)"},
        {9, false, "Ch 10: Drums (source 4)"},
        {0, false, "Ch 1: Electric Piano 2 (source 7)"},
        {0, true, "Ch 1: Instrument 5 (source 7)"},
        {9, true, "Ch 10: Drums (source 4)"},
    };
    for (const Case& c : cases) {
        char name[64];
        ChannelTrackName(c.channel, c.soundFont, name, sizeof name);
        EXPECT_EQ(std::string(name), c.name);
    }
    EXPECT_STREQ(GmProgramName(0), "Acoustic Grand Piano");
    EXPECT_STREQ(GmProgramName(127), "Gunshot");
    EXPECT_EQ(MostPlayedOnChannel(5).notes, 0u);
    // Clearing drops the note counts too: channel 2 had four.
    ClearTimedMessages();
    EXPECT_EQ(MostPlayedOnChannel(2).notes, 0u);
}

TEST(MidiTracks, RecordedMessagesKeepTheirBytesAndNeverGoBackInTime) {
    ClearTimedMessages();
    const uint8_t noteOn[3] = {0x92, 60, 100};
    BeginTimedMessage(1000);
    for (const uint8_t b : noteOn) AddTimedByte(b);
    BeginTimedMessage(900); // stamped before the one before
    AddTimedByte(0xC2);
    AddTimedByte(5);
    ASSERT_EQ(TimedMessageCount(), 2u);
    // Raises the 900 to 1000, since the delta times of a track cannot be negative.
    ClampTimedMessageTimes();
    EXPECT_EQ(TimedMessageAt(0).size, 3);
    EXPECT_EQ(TimedMessageAt(0).bytes[2], 100);
    EXPECT_EQ(TimedMessageAt(1).size, 2);
    EXPECT_EQ(TimedMessageAt(1).time, 1000u);
    EXPECT_FALSE(TimedMessagesOverflowed());
    ClearTimedMessages();
}

TEST(MidiTracks, WithTempoEveryNoteKeepsItsExactKeyOnTime) {
    // Notes of a 150 bpm grid, each late by a part of a 2 ms step (a driver
    // keys where its code happens to be), read back from the written track.
    ClearTimedMessages();
    std::vector<uint32_t> keyOns;
    // Times run at 64000 a second, so 6400 is 100 ms, a sixteenth at 150 bpm. Note 4 is late by
    // 148 % 120 = 28.
    for (uint32_t i = 0; i < 320; ++i) keyOns.push_back(3000 + i * 6400 + (i * 37) % 120);
    for (const uint32_t time : keyOns) {
        BeginTimedMessage(time);
        for (const uint8_t b : {uint8_t{0x90}, uint8_t{60}, uint8_t{100}}) AddTimedByte(b);
        BeginTimedMessage(time + 3000);
        for (const uint8_t b : {uint8_t{0x80}, uint8_t{60}, uint8_t{0}}) AddTimedByte(b);
    }
    PlanTimedFile(TimedFileLayout{true, false}, false);
    StartTrack(0);
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, BeatTicks >> 8, BeatTicks & 0xFF,
                                 'M', 'T', 'r', 'k', 0, 0, 0, 0};
    uint8_t events[TimedEventCapacity];
    for (uint32_t length = NextTrackEvents(events, sizeof events); length != 0; length = NextTrackEvents(events, sizeof events))
        file.insert(file.end(), events, events + length);
    for (const int b : {0x00, 0xFF, 0x2F, 0x00}) file.push_back(static_cast<uint8_t>(b));
    // The 14 bytes of MThd and the 8 of the MTrk header do not count towards the track length,
    // which is stored high byte first at offset 18.
    const uint32_t length = static_cast<uint32_t>(file.size() - 22);
    for (int k = 0; k < 4; ++k) file[18 + k] = static_cast<uint8_t>(length >> (24 - 8 * k));
    bool ok = false;
    const MidiFileTracks midi = ReadMidiTracks(file, ok);
    ASSERT_TRUE(ok);
    const double start = PlannedTempo().segments[0].time;
    size_t note = 0;
    for (const MidiEvent& e : midi.tracks.at(0)) {
        if (e.bytes.size() != 3 || e.bytes[0] != 0x90) continue;
        ASSERT_LT(note, keyOns.size());
        // Tick 0 stands at the first tempo segment's time, hence the subtraction. Half a
        // millisecond is tighter than the lateness of up to 1.9 ms, so notes snapped to the grid
        // would fail.
        EXPECT_NEAR(SecondsAtTick(midi, e.tick), keyOns[note] / 64000.0 - start, 0.0005) << "note " << note;
        ++note;
    }
    EXPECT_EQ(note, keyOns.size());
    ClearTimedMessages();
}
