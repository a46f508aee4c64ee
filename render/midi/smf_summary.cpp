/*
 * Walks the chunks of a MIDI file once, then turns its last tick into milliseconds. WalkTrack adds
 * each track to one note count, one tempo list and one end tick. The time is worked out after the
 * last chunk, because a tempo change in one track applies to the others too. valid is set at the
 * very end, so an early return reports failure even if notes already holds a count.
 */
#include "render/midi/smf_summary.h"

#include <algorithm>
#include <vector>

#include "render/midi/smf_events.h"

namespace {

uint32_t BigEndian(const uint8_t* bytes, uint32_t count) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

struct TempoChange {
    uint64_t tick;
    uint32_t microsecondsPerBeat;
};

// One track's events: counts its notes, collects its tempo changes and gives
// its last tick; false when it does not parse.
bool WalkTrack(const uint8_t* track, uint32_t size, uint32_t& notes, std::vector<TempoChange>& tempos, uint64_t& end) {
    uint32_t at = 0;
    uint64_t tick = 0;
    // 0 means no status is in force; a data byte then fails the walk.
    uint8_t status = 0;
    auto readVariable = [&](uint32_t& value) { return ReadVariableLength(track, size, at, value); };
    while (at < size) {
        uint32_t delta = 0;
        if (!readVariable(delta)) return false;
        tick += delta;
        if (at >= size) return false;
        // A byte below 0x80 is left unread: it is the first data byte of an event under running
        // status.
        if (track[at] & 0x80) status = track[at++];
        if (status == 0xFF) {
            if (at >= size) return false;
            const uint8_t type = track[at++];
            uint32_t length = 0;
            if (!readVariable(length) || length > size - at) return false;
            if (type == 0x51 && length == 3) tempos.push_back({tick, BigEndian(track + at, 3)});
            at += length;
            status = 0; // no running status after a meta event
        } else if (status == 0xF0 || status == 0xF7) {
            uint32_t length = 0;
            if (!readVariable(length) || length > size - at) return false;
            at += length;
            status = 0;
        } else if (status >= 0x80) {
            const uint32_t data = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
            if (data > size - at) return false;
            // A note-on with velocity 0 is a note-off.
            if ((status & 0xF0) == 0x90 && track[at + 1] != 0) ++notes;
            at += data;
        } else {
            return false; // data without a status
        }
        end = std::max(end, tick);
    }
    return true;
}

} // namespace

SmfSummary SummariseSmf(const uint8_t* bytes, size_t size) {
    SmfSummary summary{false, 0, 0};
    // 14 bytes are the 8-byte chunk head and six header bytes, with division in the last two.
    if (size < 14 || BigEndian(bytes, 4) != 0x4D546864 || BigEndian(bytes + 4, 4) < 6) return summary;
    const uint32_t division = BigEndian(bytes + 12, 2);
    size_t at = 8 + BigEndian(bytes + 4, 4);
    std::vector<TempoChange> tempos;
    uint64_t end = 0;
    while (at + 8 <= size) {
        const uint32_t length = BigEndian(bytes + at + 4, 4);
        if (length > size - at - 8) return summary;
        if (BigEndian(bytes + at, 4) == 0x4D54726B && !WalkTrack(bytes + at + 8, length, summary.notes, tempos, end))
            return summary;
        at += 8 + static_cast<size_t>(length);
    }
    // Ticks to milliseconds: SMPTE division (frames a second and ticks a
    // frame), else ticks a quarter note at the tempo in force.
    double milliseconds = 0;
    if (division & 0x8000) {
        // The high byte is the negated frame rate: 0xE728 gives 25 frames of 40 ticks, 1,000 ticks
        // a second.
        const uint32_t frames = 256 - (division >> 8), perFrame = division & 0xFF;
        if (frames == 0 || perFrame == 0) return summary;
        milliseconds = static_cast<double>(end) * 1000.0 / (frames * perFrame);
    } else {
        if (division == 0) return summary;
        // Changes were gathered track by track; the stable sort keeps that order at equal ticks,
        // so the last one there holds.
        std::stable_sort(tempos.begin(), tempos.end(),
                         [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
        uint64_t tick = 0;
        // 120 beats a minute until the first change. At division 480, 960 ticks last 960 * 500000
        // / 480 / 1000 = 1,000 ms.
        uint32_t tempo = 500000;
        for (const TempoChange& change : tempos) {
            if (change.tick >= end) break;
            milliseconds += static_cast<double>(change.tick - tick) * tempo / division / 1000.0;
            tick = change.tick;
            tempo = change.microsecondsPerBeat;
        }
        milliseconds += static_cast<double>(end - tick) * tempo / division / 1000.0;
    }
    summary.valid = true;
    // The cap keeps the rounded value within 32 bits.
    summary.milliseconds = milliseconds < 4e9 ? static_cast<uint32_t>(milliseconds + 0.5) : 4000000000u;
    return summary;
}
