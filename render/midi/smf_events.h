// The byte length of one event of a Standard MIDI File track, for walking
// written track bytes event by event.
#pragma once

#include <cstdint>

// The length of the event at bytes (its delta, status and data), or 0 when
// the available bytes do not hold a whole event or it uses running status.
uint32_t SmfEventLength(const uint8_t* bytes, uint32_t available);
// True when the event at bytes (of the given length) is the end of track.
bool SmfIsEndOfTrack(const uint8_t* bytes, uint32_t length);
// Reads the variable-length quantity at bytes[at] into value and moves at
// past it; false when it is cut off at available or longer than four bytes.
bool ReadVariableLength(const uint8_t* bytes, uint32_t available, uint32_t& at, uint32_t& value);
// Writes value as a variable-length quantity (seven bits a byte, the high
// bit set on all but the last) into out, which holds at least 5 bytes;
// returns the byte count.
uint32_t PutVariableLength(uint8_t* out, uint32_t value);
