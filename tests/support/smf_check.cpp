/*
 * Walks the bytes of a MIDI file once and returns a message for the first rule that is broken.
 * After the fixed header, each pass of the main loop takes one event: its delta, its status, then
 * its data. The summary is updated along the way, so after a failure it covers the part already
 * read.
 */
#include "tests/support/smf_check.h"

#include <array>

namespace {

uint32_t Be32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

std::string At(const char* what, size_t offset) { return std::string(what) + " at byte " + std::to_string(offset); }

} // namespace

std::string CheckSmf(std::span<const uint8_t> file, SmfSummary& summary) {
    summary = {};
    // Format 0, one track and a division of 0x00FA = 250, then the track's tag. The track length
    // follows at bytes 18 to 21 and the events start at 22.
    constexpr uint8_t Header[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 0xFA, 'M', 'T', 'r', 'k'};
    if (file.size() < 22) return "shorter than the two chunk headers";
    for (size_t i = 0; i < sizeof Header; ++i)
        if (file[i] != Header[i]) return At("header differs", i);
    if (Be32(file, 18) != file.size() - 22) return "track length is not the bytes after the track header";

    // Counts instead of flags, so a key struck twice before its release needs two note-offs.
    std::array<uint32_t, 16 * 128> sounding{}; // note-ons not yet ended, per channel and key
    size_t at = 22;
    bool ended = false;
    while (at < file.size()) {
        if (ended) return At("event after the end of track", at);
        const size_t start = at;
        uint32_t delta = 0;
        int groups = 0;
        for (;;) {
            if (at >= file.size()) return At("delta cut off", start);
            const uint8_t byte = file[at++];
            // Each byte adds seven bits, high group first, and a clear top bit ends the number: 81
            // 00 gives 1 * 128 + 0 = 128.
            delta = delta << 7 | (byte & 0x7Fu);
            if (++groups > 4) return At("delta longer than four bytes", start);
            if ((byte & 0x80) == 0) break;
        }
        summary.lastTick += delta;
        if (at >= file.size()) return At("status cut off", start);
        const uint8_t status = file[at++];
        if (status < 0x80) return At("running status", start);
        ++summary.events;
        if (status == 0xFF || status == 0xF0 || status == 0xF7) {
            if (status == 0xFF && at >= file.size()) return At("meta type cut off", start);
            // Only a meta event has a type byte; F0 and F7 go straight on to their length.
            const uint8_t type = status == 0xFF ? file[at++] : 0;
            uint32_t length = 0;
            int lengthBytes = 0;
            for (;;) {
                if (at >= file.size()) return At("length cut off", start);
                const uint8_t byte = file[at++];
                length = length << 7 | (byte & 0x7Fu);
                if (++lengthBytes > 4) return At("length longer than four bytes", start);
                if ((byte & 0x80) == 0) break;
            }
            // Compared with the bytes that remain, so at can be moved on by length without passing
            // the end of the file.
            if (length > file.size() - at) return At("meta or system data cut off", start);
            at += length;
            if (status == 0xFF && type == 0x2F) {
                if (length != 0) return At("end of track with data", start);
                ended = true;
            }
            continue;
        }
        if (status >= 0xF0) return At("system status in a track", start);
        // Program change (Cx) and channel pressure (Dx) carry one data byte, the other channel
        // messages two.
        const size_t dataBytes = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
        if (dataBytes > file.size() - at) return At("channel message cut off", start);
        for (size_t i = 0; i < dataBytes; ++i)
            if (file[at + i] >= 0x80) return At("data byte of $80 or more", start);
        const uint32_t channel = status & 0x0F;
        const uint8_t kind = status & 0xF0;
        // Channel 1, key 60 gives slot 128 + 60 = 188. Other message kinds compute a slot too but
        // do not use it.
        const uint32_t slot = channel * 128 + file[at];
        if (kind == 0x90 && file[at + 1] != 0) {
            ++sounding[slot];
            ++summary.noteOns;
        } else if (kind == 0x80 || kind == 0x90) {
            // A note-on with velocity 0 counts as a note-off, hence both kinds here.
            if (sounding[slot] == 0) return At("note-off without a note-on of its channel and key", start);
            --sounding[slot];
            ++summary.noteOffs;
        }
        at += dataBytes;
    }
    if (!ended) return "no end of track";
    return {};
}
