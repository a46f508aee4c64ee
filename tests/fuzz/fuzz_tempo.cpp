// The beat finder on arbitrary key-on times: each pair of input bytes is the
// signed step to the next key-on in 16 PlayClock ticks (0: a chord; a step
// back gives a time out of order). The map must hold
// to its rules: at least one segment, every beat within 40-240 bpm, segments
// in time order one whole number of beats apart, beat 0 at or before the
// first key-on, and a grid fit between 0 and 1. The echo filter sees the
// same key-ons, the low bits of each step giving its sound and the high byte
// its level, and must keep a part of them in their order. A broken rule
// aborts.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "render/midi/tempo_map.h"

namespace {

[[noreturn]] void Violated(const char* rule) {
    std::fprintf(stderr, "invariant broken: %s\n", rule);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint32_t> times;
    times.clear();
    int64_t time = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        time += static_cast<int16_t>(data[i] | data[i + 1] << 8) * 16;
        if (time < 0) time = 0;
        times.push_back(static_cast<uint32_t>(time));
    }
    static std::vector<uint32_t> kept;
    static std::vector<uint16_t> sounds;
    static std::vector<uint8_t> levels;
    kept = times;
    sounds.clear();
    levels.clear();
    for (size_t i = 0; i + 1 < size; i += 2) {
        sounds.push_back(data[i] & 3);
        levels.push_back(data[i + 1]);
    }
    const uint32_t keptCount = LeaveOutEchoes(kept.data(), sounds.data(), levels.data(), static_cast<uint32_t>(kept.size()));
    if (keptCount > times.size()) Violated("echo filter kept more than it was given");
    for (size_t i = 0, j = 0; i < keptCount; ++i, ++j) {
        while (j < times.size() && times[j] != kept[i]) ++j;
        if (j == times.size()) Violated("echo filter kept a time out of order or not given");
    }
    static TempoMap map;
    DetectTempo(times.data(), static_cast<uint32_t>(times.size()), map);
    if (map.count < 1 || map.count > TempoSegmentCapacity) Violated("segment count");
    const double firstKeyOn = times.empty() ? 0.0 : times[0] / 64000.0;
    if (map.segments[0].time > firstKeyOn + 1e-9) Violated("beat 0 after the first key-on");
    if (map.beatsPerBar != 3 && map.beatsPerBar != 4) Violated("bar");
    if (!(map.gridFit >= 0 && map.gridFit <= 1)) Violated("grid fit");
    for (uint32_t s = 0; s < map.count; ++s) {
        const TempoSegment& segment = map.segments[s];
        if (!(segment.beat >= 60.0 / FastestBeatBpm * 0.999 && segment.beat <= 60.0 / SlowestBeatBpm * 1.001))
            Violated("beat outside 40-240 bpm");
        if (s + 1 < map.count) {
            if (segment.beats == 0) Violated("a segment of no beats");
            const double next = segment.time + segment.beats * segment.beat;
            if (std::fabs(next - map.segments[s + 1].time) > 0.002) Violated("segments not a whole number of beats apart");
        }
    }
    return 0;
}
