/*
 * Records short MIDI messages in a fixed array in order of arrival and tallies the instruments
 * each channel plays. A message is begun with its time and then takes its bytes one by one; in a
 * full array the new message and its bytes are dropped. The state is global to the program and
 * lasts until ClearTimedMessages.
 */
#include "render/midi/timed_events.h"

namespace {

TimedMessage Messages[TimedMessageCapacity];
uint32_t MessageCount = 0;
bool Open = false; // the last message takes bytes
bool Overflowed = false;

constexpr uint32_t InstrumentsPerChannel = 16; // further instruments of a channel are not counted
ChannelInstrument Played[16][InstrumentsPerChannel];

} // namespace

void ClearTimedMessages() {
    MessageCount = 0;
    Open = false;
    Overflowed = false;
    for (auto& channel : Played)
        for (auto& instrument : channel) instrument = ChannelInstrument{0, 0, 0};
}

void BeginTimedMessage(uint32_t time) {
    // With the array full this turns false, so the bytes that follow are ignored instead of being
    // added to the last recorded message.
    Open = MessageCount < TimedMessageCapacity;
    if (!Open) {
        Overflowed = true;
        return;
    }
    Messages[MessageCount++] = TimedMessage{time, {0, 0, 0}, 0};
}

void AddTimedByte(uint8_t byte) {
    if (!Open) return;
    TimedMessage& message = Messages[MessageCount - 1];
    if (message.size < sizeof message.bytes) message.bytes[message.size++] = byte;
}

uint32_t TimedMessageCount() { return MessageCount; }
const TimedMessage& TimedMessageAt(uint32_t index) { return Messages[index]; }
bool TimedMessagesOverflowed() { return Overflowed; }

void SetTimedMessageByte(uint32_t index, uint32_t at, uint8_t value) {
    if (index < MessageCount && at < Messages[index].size) Messages[index].bytes[at] = value;
}

void NoteChannelInstrument(uint8_t channel, uint32_t program, uint8_t source) {
    ChannelInstrument* row = Played[channel & 0x0F];
    for (uint32_t i = 0; i < InstrumentsPerChannel; ++i) {
        // Rows fill from the front without gaps: the first one with no notes ends the search, is
        // claimed and then matches below.
        if (row[i].notes == 0) row[i] = ChannelInstrument{program, source, 0};
        if (row[i].program != program || row[i].source != source) continue;
        ++row[i].notes;
        return;
    }
}

ChannelInstrument MostPlayedOnChannel(uint8_t channel) {
    const ChannelInstrument* row = Played[channel & 0x0F];
    ChannelInstrument most{0, 0, 0};
    for (uint32_t i = 0; i < InstrumentsPerChannel; ++i)
        if (row[i].notes > most.notes) most = row[i];
    return most;
}

void ClampTimedMessageTimes() {
    // One forward pass is enough, since each time is compared with one already raised: 100, 90, 95
    // becomes 100, 100, 100.
    for (uint32_t i = 1; i < MessageCount; ++i)
        if (Messages[i].time < Messages[i - 1].time) Messages[i].time = Messages[i - 1].time;
}
