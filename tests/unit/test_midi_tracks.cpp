// Track names of the format 1 file: the instrument a channel plays most,
// drums on channel 10, the SoundFont preset's name with sf2.
#include <gtest/gtest.h>

#include <string>

#include "render/midi_tracks.h"
#include "render/timed_events.h"

// The second argument is the zero-based program and the third the source it came from. Channel 0
// gets program 5 twice and 127 once, so 5 wins and brings source 7 into the name. Channel 9 is
// named as drums with or without a SoundFont, while for other channels the flag replaces the
// General MIDI name with the plain program number.
TEST(MidiTracks, ATrackIsNamedAfterWhatItsChannelPlaysMost) {
    ClearTimedMessages();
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
    // A channel on which nothing was noted reports zero notes.
    EXPECT_EQ(MostPlayedOnChannel(5).notes, 0u);
    // Clearing the messages drops the per-channel counts too, which are shared by the whole
    // program.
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
    // Recording alone does not order the stamps; this call raises the 900 to the 1000 before it.
    ClampTimedMessageTimes();
    EXPECT_EQ(TimedMessageAt(0).size, 3);
    EXPECT_EQ(TimedMessageAt(0).bytes[2], 100);
    EXPECT_EQ(TimedMessageAt(1).size, 2);
    EXPECT_EQ(TimedMessageAt(1).time, 1000u);
    EXPECT_FALSE(TimedMessagesOverflowed());
    ClearTimedMessages();
}
