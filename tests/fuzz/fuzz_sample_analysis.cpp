// Arbitrary samples, loop points and lengths through the sample analysis: it
// stays inside its arrays and gives results in range (a frequency no higher
// than its shortest lag allows, a drum key only for a drum, confidence
// 0-1000, a level no higher than full scale, drum keys in the GM range at
// any pitch).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "dsp/sample_analysis.h"
#include "dsp/samples.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int16_t samples[VoiceSampleLimit];
    if (size < 4) return 0;
    // The first four bytes: loop start (in blocks of 16) and flags; the rest
    // the samples, repeated up to a length that the flags also choose.
    const uint32_t loopBlocks = uint32_t{data[0]} | uint32_t{data[1]} << 8;
    const bool looped = (data[2] & 1) != 0;
    const bool loopRepeats = (data[2] & 2) == 0;
    const uint32_t length = (uint32_t{data[3]} * 257u + static_cast<uint32_t>(size)) % (VoiceSampleLimit + 64);
    const uint8_t* body = data + 4;
    const size_t bodySize = size - 4;
    for (uint32_t i = 0; i < VoiceSampleLimit && i < length; ++i) {
        if (bodySize < 2) {
            samples[i] = 0;
            continue;
        }
        const size_t at = (2 * static_cast<size_t>(i)) % (bodySize & ~size_t{1});
        samples[i] = static_cast<int16_t>(body[at] | body[at + 1] << 8);
    }
    const uint32_t given = length < VoiceSampleLimit ? length : VoiceSampleLimit;
    const SampleAnalysis a = AnalyseSample(samples, given, 16 * loopBlocks, looped, loopRepeats);
    if (a.confidence > 1000 || a.loudness > 32768) __builtin_trap();
    if (a.tonal && a.drumKey != 0) __builtin_trap();
    if (!a.tonal && (a.drumKey == 0 || a.frequency16 != 0)) __builtin_trap();
    if (a.frequency16 > (10667u << 16)) __builtin_trap(); // the shortest lag, 4, less one of interpolation
    // A drum's key at any pitch is a GM drum key; a tom's key from the pitch
    // given for it.
    for (uint32_t pitch : {0u, 1u, 0x400u, 0x1000u, 0x3FFFu, 0xFFFFu}) {
        const uint8_t key = DrumKeyAt(a.drum, pitch);
        if (!a.tonal && (key < 35 || key > 81)) __builtin_trap();
    }
    for (uint8_t key = 35; key <= 81; ++key) {
        const uint32_t pitch = PitchOfTomKey(a.drum, key);
        if (pitch != 0 && (pitch > 0x3FFF || DrumKeyAt(a.drum, pitch) != key)) __builtin_trap();
    }
    return 0;
}
