// The MIDI file's channel messages at their exact PlayClock times, kept while
// the export runs when the file is written in full at its close (the options
// tempo and tracks), and what each channel plays, for the track names.
#pragma once

#include <cstdint>

struct TimedMessage {
    uint32_t time;    // PlayClock ticks
    uint8_t bytes[3]; // status and data
    uint8_t size;
};
// About 8 MB; a busy ten-minute song needs a tenth of it. Messages beyond are
// left out (TimedMessagesOverflowed), the file then ends before them.
constexpr uint32_t TimedMessageCapacity = 1u << 20;

void ClearTimedMessages();
// Starts a message at `time`; the next AddTimedByte calls give its bytes.
void BeginTimedMessage(uint32_t time);
void AddTimedByte(uint8_t byte);
uint32_t TimedMessageCount();
const TimedMessage& TimedMessageAt(uint32_t index);
// Changes data byte `at` (1 or 2) of a recorded message (a merged drum hit's
// velocity); nothing for an index or byte that is not there.
void SetTimedMessageByte(uint32_t index, uint32_t at, uint8_t value);
bool TimedMessagesOverflowed();

// A note-on on `channel` with the instrument `program` (the GM program, or
// with sf2 the capture's instrument number) of the capture's `source`.
void NoteChannelInstrument(uint8_t channel, uint32_t program, uint8_t source);
struct ChannelInstrument {
    uint32_t program;
    uint8_t source;
    uint32_t notes; // 0: the channel has no notes
};
// The instrument the channel plays most.
ChannelInstrument MostPlayedOnChannel(uint8_t channel);

// Times never go back: a message stamped before the one before it takes that
// one's time (as the single-track file writes it, with delta 0).
void ClampTimedMessageTimes();
