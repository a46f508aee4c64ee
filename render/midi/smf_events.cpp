/*
 * Reads and writes the variable-length quantities of MIDI track bytes and measures events with
 * them. The event functions expect bytes to start at a delta time, so each first moves its cursor
 * past that with ReadVariableLength.
 */
#include "render/midi/smf_events.h"

namespace {

constexpr uint32_t MaxQuantityBytes = 4;

} // namespace

// Bits gather from the top: 0x81 0x48 gives 1, then 1 << 7 | 0x48 = 200. On false, at and value
// keep what was read so far.
bool ReadVariableLength(const uint8_t* bytes, uint32_t available, uint32_t& at, uint32_t& value) {
    value = 0;
    for (uint32_t i = 0; i < MaxQuantityBytes; ++i) {
        if (at >= available) return false;
        const uint8_t byte = bytes[at++];
        value = value << 7 | (byte & 0x7Fu);
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

uint32_t SmfEventLength(const uint8_t* bytes, uint32_t available) {
    uint32_t at = 0;
    uint32_t delta = 0;
    if (!ReadVariableLength(bytes, available, at, delta) || at >= available) return 0;
    const uint8_t status = bytes[at++];
    if (status < 0x80) return 0; // running status is never written
    uint32_t data = 0;
    if (status == 0xFF) {
        if (at >= available) return 0;
        ++at; // the meta type
        if (!ReadVariableLength(bytes, available, at, data)) return 0;
    } else if (status == 0xF0 || status == 0xF7) {
        if (!ReadVariableLength(bytes, available, at, data)) return 0;
    } else if (status >= 0xF0) {
        return 0;
    } else {
        data = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
    }
    // at never exceeds available here, so the subtraction cannot wrap.
    if (data > available - at) return 0;
    return at + data;
}

bool SmfIsEndOfTrack(const uint8_t* bytes, uint32_t length) {
    uint32_t at = 0;
    uint32_t delta = 0;
    if (!ReadVariableLength(bytes, length, at, delta)) return false;
    // The length test comes first and keeps the three reads inside the event.
    return length == at + 3 && bytes[at] == 0xFF && bytes[at + 1] == 0x2F && bytes[at + 2] == 0x00;
}

uint32_t PutVariableLength(uint8_t* out, uint32_t value) {
    // 32 bits need up to five groups of seven, gathered lowest first and written highest first.
    uint8_t groups[5];
    uint32_t count = 0;
    do {
        groups[count++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    uint32_t at = 0;
    while (count > 1) out[at++] = static_cast<uint8_t>(groups[--count] | 0x80);
    out[at++] = groups[0];
    return at;
}
