// The capture's own instruments as a SoundFont 2: one preset per identified
// instrument, and the drum instruments in one percussion preset (bank 128) at
// their drum keys.
#pragma once

#include <cstdint>

// The preset that plays an instrument: bank select (controller 0) and program.
struct SoundFontPreset {
    uint8_t bank;    // pitched instruments: 128 programs a bank, from bank 0; drums: 128
    uint8_t program; // 0-127
};
SoundFontPreset PresetOfInstrument(uint32_t instrument);

// Builds the SoundFont of the instruments captured so far into out[0..capacity);
// returns its size in bytes, 0 when it does not fit.
uint32_t BuildSoundFontImage(uint8_t* out, uint32_t capacity);
// Changes each time an instrument is added: a holder of an image rebuilds it
// when this differs from the value it was built at.
uint32_t SoundFontGeneration();
