/*
 * Turns the bytes of a MIDI file into events at absolute ticks, for files of one track or several,
 * and converts ticks to seconds. Both readers check the chunk headers and leave the events to one
 * shared track parser, which stops at the first event it cannot accept. On failure they still
 * return what was read so far, so callers must test ok first. The time conversion takes tempo
 * events from the first track only.
 */
#include "tests/support/midi_events.h"

#include <algorithm>
#include <fstream>
#include <iterator>

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

uint32_t Be32(const std::vector<uint8_t>& file, size_t at) {
    return uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 | uint32_t(file[at + 2]) << 8 | file[at + 3];
}

// The events of the track bytes [at, end); true when they end with the end of track.
bool ReadTrack(const std::vector<uint8_t>& file, size_t at, size_t end, std::vector<MidiEvent>& events) {
    uint32_t tick = 0;
    // Reads a variable-length number, seven bits per byte, high bits first, up to a byte with bit
    // 7 clear: 0x81 0x48 gives 1 x 128 + 72 = 200.
    auto quantity = [&]() {
        uint32_t value = 0;
        while (at < end) {
            const uint8_t b = file[at++];
            value = value << 7 | (b & 0x7F);
            if ((b & 0x80) == 0) break;
        }
        return value;
    };
    auto take = [&](size_t from, size_t count) {
        const size_t last = std::min(end, from + count);
        return std::vector<uint8_t>(file.begin() + static_cast<long>(from), file.begin() + static_cast<long>(last));
    };
    while (at < end) {
        tick += quantity();
        if (at >= end) return false;
        const uint8_t status = file[at];
        if (status == 0xFF) {
            if (at + 2 > end) return false;
            // Only 0xFF and the type are kept, not the length bytes, so an end of track is exactly
            // FF 2F and a tempo event has five bytes.
            std::vector<uint8_t> bytes = take(at, 2);
            at += 2;
            const uint32_t dataLength = quantity();
            if (at + dataLength > end) return false;
            const std::vector<uint8_t> data = take(at, dataLength);
            bytes.insert(bytes.end(), data.begin(), data.end());
            at += dataLength;
            events.push_back({tick, bytes});
            continue;
        }
        if (status < 0x80) return false; // running status is never written
        // Program change and channel pressure carry one data byte, the other channel messages two.
        const size_t size = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
        if (at + size > end) return false;
        events.push_back({tick, take(at, size)});
        at += size;
    }
    return !events.empty() && events.back().bytes == std::vector<uint8_t>{0xFF, 0x2F};
}

} // namespace

std::vector<MidiEvent> ReadMidiEvents(const std::vector<uint8_t>& file, bool& ok) {
    std::vector<MidiEvent> events;
    ok = false;
    // 26 bytes is the smallest whole file: 14 of file header, 8 of track header and a 4-byte end
    // of track.
    if (file.size() < 26 || !std::equal(file.begin(), file.begin() + 4, "MThd") ||
        !std::equal(file.begin() + 14, file.begin() + 18, "MTrk"))
        return events;
    const uint32_t length = Be32(file, 18);
    if (22u + length != file.size()) return events;
    ok = ReadTrack(file, 22, file.size(), events);
    return events;
}

MidiFileTracks ReadMidiTracks(const std::vector<uint8_t>& file, bool& ok) {
    MidiFileTracks read;
    ok = false;
    if (file.size() < 14 || !std::equal(file.begin(), file.begin() + 4, "MThd") || Be32(file, 4) != 6) return read;
    read.format = file[8] << 8 | file[9];
    const uint32_t count = file[10] << 8 | file[11];
    read.division = file[12] << 8 | file[13];
    size_t at = 14;
    for (uint32_t t = 0; t < count; ++t) {
        if (at + 8 > file.size() || !std::equal(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at) + 4, "MTrk"))
            return read;
        const uint32_t length = Be32(file, at + 4);
        if (at + 8 + length > file.size()) return read;
        // Added before parsing, so a track that fails keeps its events up to the error.
        read.tracks.emplace_back();
        if (!ReadTrack(file, at + 8, at + 8 + length, read.tracks.back())) return read;
        at += 8 + length;
    }
    ok = at == file.size();
    return read;
}

double SecondsAtTick(const MidiFileTracks& file, uint32_t tick) {
    double seconds = 0;
    uint32_t from = 0;
    // Until the first tempo event a quarter note lasts 0.5 s, the MIDI default.
    double perTick = 0.5 / file.division;
    if (!file.tracks.empty())
        for (const MidiEvent& e : file.tracks[0]) {
            if (e.tick >= tick) break;
            if (e.bytes.size() != 5 || e.bytes[0] != 0xFF || e.bytes[1] != 0x51) continue;
            seconds += (e.tick - from) * perTick;
            from = e.tick;
            // Microseconds per quarter note, high byte first: 07 A1 20 is 500,000, which at
            // division 480 makes a tick about 1.04 ms.
            perTick = (e.bytes[2] << 16 | e.bytes[3] << 8 | e.bytes[4]) / 1e6 / file.division;
        }
    return seconds + (tick - from) * perTick;
}
