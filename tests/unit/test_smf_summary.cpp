// The notes and length of a Standard MIDI File, as the batch reports them.
#include <gtest/gtest.h>

#include <vector>

#include "render/midi/smf_summary.h"

namespace {

std::vector<uint8_t> Smf(uint16_t format, uint16_t division, const std::vector<std::vector<uint8_t>>& tracks) {
    std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, static_cast<uint8_t>(format), 0,
                                static_cast<uint8_t>(tracks.size()), static_cast<uint8_t>(division >> 8),
                                static_cast<uint8_t>(division)};
    for (const auto& track : tracks) {
        const auto size = static_cast<uint32_t>(track.size());
        out.insert(out.end(), {'M', 'T', 'r', 'k', static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                               static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
        out.insert(out.end(), track.begin(), track.end());
    }
    return out;
}

TEST(SmfSummary, CountsNoteOnsAndTimesTheLastEventThroughTempoChanges) {
    // 250 ticks a beat; 500,000 us a beat for 500 ticks (1 s), then 250,000
    // us a beat for 250 ticks (0.25 s). A note-on of velocity 0, running
    // status, a text event and a program change on the way.
    const std::vector<uint8_t> tempo = {
        0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, // 500,000
        0x83, 0x74, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90, // at 500: 250,000
        0x81, 0x7A, 0xFF, 0x2F, 0x00};            // end of track at 750
    const std::vector<uint8_t> notes = {
        0x00, 0xFF, 0x01, 0x02, 'h', 'i', 0x00, 0xC0, 0x05, 0x00, 0x90, 0x3C, 0x40, 0x10, 0x3E, 0x40,
        0x10, 0x3C, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0xFF, 0x2F, 0x00};
    const std::vector<uint8_t> file = Smf(1, 250, {tempo, notes});
    const SmfSummary summary = SummariseSmf(file.data(), file.size());
    ASSERT_TRUE(summary.valid);
    EXPECT_EQ(summary.notes, 2u);
    EXPECT_EQ(summary.milliseconds, 1250u);
}

TEST(SmfSummary, BytesThatDoNotParseAreNotValid) {
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        {'M', 'T', 'h', 'd'},
        Smf(0, 250, {{0x00, 0x3C, 0x40}}),             // data without a status
        Smf(0, 250, {{0x00, 0x90, 0x3C}}),             // a message cut short
        Smf(0, 250, {{0x00, 0xFF, 0x01, 0x7F, 'x'}}),  // a meta event longer than its track
        Smf(0, 250, {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}}), // a delta of five bytes
        Smf(0, 0, {{0x00, 0xFF, 0x2F, 0x00}}),         // no ticks a beat
    };
    for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(SummariseSmf(bad[i].data(), bad[i].size()).valid) << i;
    std::vector<uint8_t> cut = Smf(0, 250, {{0x00, 0xFF, 0x2F, 0x00}});
    cut.pop_back(); // the track is shorter than its length says
    EXPECT_FALSE(SummariseSmf(cut.data(), cut.size()).valid);
}

} // namespace
