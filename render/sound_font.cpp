// The capture's instruments as a SoundFont 2 (to be built).
#include "render/sound_font.h"

SoundFontPreset PresetOfInstrument(uint32_t instrument) {
    return SoundFontPreset{static_cast<uint8_t>(instrument / 128), static_cast<uint8_t>(instrument % 128)};
}
uint32_t BuildSoundFontImage(uint8_t*, uint32_t) { return 0; }
uint32_t SoundFontGeneration() { return 0; }
