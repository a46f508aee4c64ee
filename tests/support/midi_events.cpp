#include "tests/support/midi_events.h"

#include <algorithm>
#include <fstream>
#include <iterator>

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<MidiEvent> ReadMidiEvents(const std::vector<uint8_t>& file, bool& ok) {
    std::vector<MidiEvent> events;
    ok = false;
    if (file.size() < 26 || !std::equal(file.begin(), file.begin() + 4, "MThd") ||
        !std::equal(file.begin() + 14, file.begin() + 18, "MTrk"))
        return events;
    const uint32_t length = uint32_t(file[18]) << 24 | uint32_t(file[19]) << 16 | uint32_t(file[20]) << 8 | file[21];
    if (22u + length != file.size()) return events;
    size_t at = 22;
    uint32_t tick = 0;
    auto quantity = [&]() {
        uint32_t value = 0;
        while (at < file.size()) {
            const uint8_t b = file[at++];
            value = value << 7 | (b & 0x7F);
            if ((b & 0x80) == 0) break;
        }
        return value;
    };
    auto take = [&](size_t from, size_t count) {
        const size_t end = std::min(file.size(), from + count);
        return std::vector<uint8_t>(file.begin() + static_cast<long>(from), file.begin() + static_cast<long>(end));
    };
    while (at < file.size()) {
        tick += quantity();
        if (at >= file.size()) return events;
        const uint8_t status = file[at];
        if (status == 0xFF) {
            if (at + 2 > file.size()) return events;
            std::vector<uint8_t> bytes = take(at, 2);
            at += 2;
            const uint32_t dataLength = quantity();
            if (at + dataLength > file.size()) return events;
            const std::vector<uint8_t> data = take(at, dataLength);
            bytes.insert(bytes.end(), data.begin(), data.end());
            at += dataLength;
            events.push_back({tick, bytes});
            continue;
        }
        if (status < 0x80) return events; // running status is never written
        const size_t size = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
        if (at + size > file.size()) return events;
        events.push_back({tick, take(at, size)});
        at += size;
    }
    ok = !events.empty() && events.back().bytes == std::vector<uint8_t>{0xFF, 0x2F};
    return events;
}
