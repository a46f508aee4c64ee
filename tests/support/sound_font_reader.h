// A small, strict SoundFont 2 reader for the tests: it parses a whole file and
// checks what every SoundFont reader relies on (chunk sizes, list order,
// record sizes, terminal records, bag and generator indices, generator order
// in zones, sample bounds, loops within their samples, the zero points after
// each sample).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SoundFontGenerator {
    uint16_t oper;
    uint16_t amount;
};

struct SoundFontZoneInfo {
    std::vector<SoundFontGenerator> generators;
    // The amount of generator oper, or fallback when the zone lacks it.
    int32_t Signed(uint16_t oper, int32_t fallback) const;
    bool Has(uint16_t oper) const;
};

struct SoundFontPresetInfo {
    std::string name;
    uint16_t program;
    uint16_t bank;
    std::vector<SoundFontZoneInfo> zones;
};

struct SoundFontInstrumentInfo {
    std::string name;
    std::vector<SoundFontZoneInfo> zones;
};

struct SoundFontSampleInfo {
    std::string name;
    uint32_t start, end, loopStart, loopEnd, rate;
    uint8_t originalPitch;
    int8_t correction;
    uint16_t link, type;
};

struct ParsedSoundFont {
    uint16_t versionMajor = 0, versionMinor = 0;
    std::string engine, name;
    std::vector<int16_t> points;
    std::vector<SoundFontPresetInfo> presets;         // without the terminal record
    std::vector<SoundFontInstrumentInfo> instruments; // without the terminal record
    std::vector<SoundFontSampleInfo> samples;         // without the terminal record
};

// Parses data[0..size); false with a message saying what is wrong.
bool ParseSoundFont(const uint8_t* data, size_t size, ParsedSoundFont& out, std::string& error);
bool ParseSoundFontFile(const std::string& path, ParsedSoundFont& out, std::string& error);

// The first of the system's General MIDI SoundFonts (DefaultSoundFonts) that
// can be read; empty when there is none.
std::string SystemSoundFont();
