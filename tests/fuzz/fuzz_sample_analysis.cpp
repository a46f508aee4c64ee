// Arbitrary samples, loop points and lengths through the sample analysis: it
// stays inside its arrays and gives results in range (a frequency no higher
// than its shortest lag allows, a drum key only for a drum, confidence
// 0-1000, a level no higher than full scale).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/sample_analysis.h"
#include "dsp/samples.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int16_t samples[VoiceSampleLimit];
    if (size < 4) return 0;
    // The first four bytes: loop start (in blocks of 16) and flags; the rest
    // the samples, repeated up to a length that the flags also choose.
    const uint32_t loopBlocks = uint32_t{data[0]} | uint32_t{data[1]} << 8;
    const bool looped = (data[2] & 1) != 0;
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
    const SampleAnalysis a = AnalyseSample(samples, given, 16 * loopBlocks, looped);
    if (a.confidence > 1000 || a.loudness > 32768) __builtin_trap();
    if (a.tonal && a.drumKey != 0) __builtin_trap();
    if (!a.tonal && (a.drumKey == 0 || a.frequency16 != 0)) __builtin_trap();
    if (a.frequency16 > (10667u << 16)) __builtin_trap(); // the shortest lag, 4, less one of interpolation
    return 0;
}
