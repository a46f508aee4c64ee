// The beat finder over a busy ten-minute song, as the MIDI file's close runs
// it with tempo: eight voices of a sequencer at 143 bpm on a 2 ms timer, a
// bass and drums on the beats, 16ths, 16th triplets and chords between, with
// about 16,600 key-ons at some 5,000 distinct times. Goal: under 20 ms. A second
// case has the same song on the chip's timing (each step late by 0-12 ms,
// and the driver dropping a timer tick on a fifth of the beats: a drift to
// follow); a third changes between 120 and 137 bpm every minute (a tempo map).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "render/midi/tempo_map.h"
#include "tests/support/beat_reference.h"

namespace {

constexpr double SongSeconds = 600.0;

std::vector<uint32_t> BusySong(double bpm, double startSeconds, double seconds, uint32_t seed) {
    uint32_t state = seed;
    auto chance = [&](uint32_t percent) {
        state = state * 1664525u + 1013904223u;
        return (state >> 16) % 100 < percent;
    };
    std::vector<SequencedNote> notes;
    const auto beats = static_cast<uint32_t>(seconds * bpm / 60.0);
    for (uint32_t b = 0; b < beats; ++b) {
        notes.push_back({b * 1.0, b % 2 == 0 ? 6u : 5u}); // bass, drums, a chord
        const bool triplets = b % 8 >= 6;
        const uint32_t steps = triplets ? 3 : 4;
        for (uint32_t s = 1; s < steps; ++s)
            if (chance(85)) notes.push_back({b + static_cast<double>(s) / steps, chance(30) ? 4u : 2u});
    }
    return SequencedKeyOns(notes, bpm, 128, startSeconds);
}

// Times the beat finder over keyOns and gives the map it made, with the
// count of key-ons as a counter.
TempoMap TimeDetectTempo(benchmark::State& state, const std::vector<uint32_t>& keyOns) {
    TempoMap map;
    for (auto _ : state) {
        DetectTempo(keyOns.data(), static_cast<uint32_t>(keyOns.size()), map);
        benchmark::DoNotOptimize(map.count);
    }
    state.counters["key-ons"] = static_cast<double>(keyOns.size());
    return map;
}

void BM_TempoOfABusySong(benchmark::State& state) {
    const std::vector<uint32_t> keyOns = BusySong(143.0, 0.4, SongSeconds, 17);
    const TempoMap map = TimeDetectTempo(state, keyOns);
    state.counters["bpm"] = 60.0 / map.segments[0].beat;
    state.counters["fit"] = map.gridFit;
}
BENCHMARK(BM_TempoOfABusySong)->Unit(benchmark::kMillisecond);

void BM_TempoOfABusySongOnTheChipsTiming(benchmark::State& state) {
    std::vector<uint32_t> keyOns = BusySong(143.0, 0.4, SongSeconds, 17);
    const double beatUnits = 64000.0 * 60.0 / 143.0;
    uint32_t seed = 23;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    uint32_t slipped = 0, lastBeat = 0, lastTime = 0, late = 0;
    for (uint32_t& t : keyOns) {
        const auto beat = static_cast<uint32_t>(t / beatUnits);
        for (; lastBeat < beat; ++lastBeat) slipped += (next() >> 16) % 100 < 20 ? 128 : 0;
        if (t != lastTime) late = (next() >> 16) % 769; // a chord keeps together
        lastTime = t;
        t += slipped + late;
    }
    std::sort(keyOns.begin(), keyOns.end());
    const TempoMap map = TimeDetectTempo(state, keyOns);
    state.counters["segments"] = map.count;
    state.counters["fit"] = map.gridFit;
}
BENCHMARK(BM_TempoOfABusySongOnTheChipsTiming)->Unit(benchmark::kMillisecond);

void BM_TempoMapOfASongChangingEveryMinute(benchmark::State& state) {
    std::vector<uint32_t> keyOns;
    for (uint32_t minute = 0; minute < 10; ++minute) {
        const std::vector<uint32_t> part = BusySong(minute % 2 == 0 ? 120.0 : 137.0, minute * 60.0, 60.0, minute + 1);
        keyOns.insert(keyOns.end(), part.begin(), part.end());
    }
    const TempoMap map = TimeDetectTempo(state, keyOns);
    state.counters["segments"] = map.count;
    state.counters["fit"] = map.gridFit;
}
BENCHMARK(BM_TempoMapOfASongChangingEveryMinute)->Unit(benchmark::kMillisecond);

} // namespace
