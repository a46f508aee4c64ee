// The user's instrument map: a text file beside the capture (song.spc gives
// song.instruments) with one line per sample, named by its length, loop
// length and checksum as the sample listing prints them, setting the GM
// program or a drum key, the base frequency, a transpose, a velocity scale
// and the channel of the instrument that sample gets. Its lines win over the
// analysis of the sample.
#pragma once

#include <cstdint>

// Which settings a line makes (MapEntry::settings bits).
namespace MapSetting {
constexpr uint8_t Program = 1u << 0;
constexpr uint8_t Drum = 1u << 1;
constexpr uint8_t Frequency = 1u << 2;
constexpr uint8_t Transpose = 1u << 3;
constexpr uint8_t Velocity = 1u << 4;
constexpr uint8_t Channel = 1u << 5;
} // namespace MapSetting

struct MapEntry {
    uint32_t length;     // as the listing prints it: the last five digits
    uint32_t loopLength; // likewise
    uint32_t checksum;
    uint32_t line;       // where it was read
    uint8_t settings;    // MapSetting bits
    uint8_t program;     // GM program minus one, 0-127
    uint8_t drumKey;     // 1-127
    uint8_t channel;     // 0-15, or NoChannelOverride (channel=auto)
    uint32_t frequency16; // Hz, 16.16 fixed point
    int32_t transposeCents;
    uint16_t velocityScale; // 256 = unity
};

constexpr uint32_t MapCapacity = 512;      // one line per instrument at most
constexpr uint32_t MapLineLimit = 255;     // characters, without the line end
constexpr uint32_t MapFileLimit = 131072;  // bytes read from the file
constexpr uint32_t MapNameSize = 272;      // the map's path with its terminator

extern MapEntry InstrumentMap[MapCapacity];
extern uint32_t InstrumentMapCount;

void ResetInstrumentMap();
// The map's path for a capture path: the capture's name up to its first "."
// (as for the MIDI file) plus ".instruments"; false when it does not fit.
bool InstrumentMapName(const char* capturePath, char* out, uint32_t outSize);
// Parses text[0..size) into the map (after what it holds). Each malformed
// line is reported as "<name> line <n>: <problem>; line ignored" and left out.
// Returns the number of lines taken.
uint32_t ParseInstrumentMap(const char* text, uint32_t size, const char* name);
// Reads the map beside the capture FileName when one exists.
void LoadInstrumentMap();
// The entry for a sample identity, or nullptr.
const MapEntry* FindMapEntry(uint32_t length, uint32_t loopLength, uint32_t checksum);
// The part of a sample's length or loop length that the listing and the map
// show: the last five digits.
uint32_t ListedNumber(uint32_t value);
