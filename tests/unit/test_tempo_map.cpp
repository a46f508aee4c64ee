// The beat finder on sequenced fixtures of known tempo: steady 16ths,
// triplets, swung 8ths and a tempo change halfway. Each must be found within
// 1 % (or at double or half the tempo) with a grid fit at least that of the
// exhaustive search over every steady beat and phase.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "render/midi/tempo_map.h"
#include "tests/support/beat_reference.h"

namespace {

// A small deterministic generator for the fixtures' patterns.
struct Pattern {
    uint32_t state;
    bool Next(uint32_t percent) {
        state = state * 1664525u + 1013904223u;
        return (state >> 16) % 100 < percent;
    }
};

// 16ths of `beats` beats, about 60 % of them played, a bass with them on every beat.
std::vector<SequencedNote> Sixteenths(uint32_t beats, uint32_t seed) {
    Pattern pattern{seed};
    std::vector<SequencedNote> notes;
    for (uint32_t b = 0; b < beats; ++b)
        for (uint32_t s = 0; s < 4; ++s)
            if (s == 0) notes.push_back({b * 1.0, 2});
            else if (pattern.Next(60)) notes.push_back({b + s / 4.0, 1});
    return notes;
}

// Triplet 8ths over a bass on the beats, with a pair of 16th pickups ending every other bar.
std::vector<SequencedNote> Triplets(uint32_t beats) {
    Pattern pattern{7};
    std::vector<SequencedNote> notes;
    for (uint32_t b = 0; b < beats; ++b) {
        notes.push_back({b * 1.0, 2});
        const bool pickup = b % 8 == 7;
        for (uint32_t s = 1; s < 3; ++s)
            if (!pickup && pattern.Next(80)) notes.push_back({b + s / 3.0, 1});
        if (pickup) {
            notes.push_back({b + 0.5, 1});
            notes.push_back({b + 0.75, 1});
        }
    }
    return notes;
}

// Swung 8ths (the off-beat two thirds into the beat), a bass on every beat
// and a snare on 2 and 4.
std::vector<SequencedNote> SwungEighths(uint32_t beats) {
    std::vector<SequencedNote> notes;
    for (uint32_t b = 0; b < beats; ++b) {
        notes.push_back({b * 1.0, b % 2 == 1 ? 3u : 2u});
        notes.push_back({b + 2.0 / 3.0, 1});
    }
    return notes;
}

// The fit of the map's own grid, measured on beats: within min(10 ms, a
// sixth of the step) of a 32nd or 32nd triplet of the beat in force.
double FitOfMap(const std::vector<double>& onsets, const TempoMap& map) {
    uint32_t on = 0;
    for (const double t : onsets) {
        const double x = BeatAtTime(map, t);
        const double beat = TimeOfBeat(map, std::floor(x) + 1) - TimeOfBeat(map, std::floor(x));
        const double off8 = std::fabs(x * 8 - std::nearbyint(x * 8)) * beat / 8;
        const double off12 = std::fabs(x * 12 - std::nearbyint(x * 12)) * beat / 12;
        if (off8 <= std::fmin(0.010, beat / 48) || off12 <= std::fmin(0.010, beat / 72)) ++on;
    }
    return onsets.empty() ? 0 : static_cast<double>(on) / static_cast<double>(onsets.size());
}

bool WithinTempo(double found, double known) {
    for (const double octave : {1.0, 2.0, 0.5})
        if (std::fabs(found / (known * octave) - 1.0) <= 0.01) return true;
    return false;
}

struct SteadyCase {
    const char* name;
    std::vector<SequencedNote> notes;
    double bpm;
    uint32_t timerTicks; // the driver's timer period
};

} // namespace

TEST(TempoMap, SteadyFixturesAreFoundAndFitAtLeastTheExhaustiveSearch) {
    const SteadyCase cases[] = {
        {"16ths at 137 bpm, 2 ms timer", Sixteenths(96, 3), 137.0, 128},
        {"16ths at 92 bpm, 4 ms timer", Sixteenths(64, 11), 92.0, 256},
        {"triplets at 120 bpm", Triplets(80), 120.0, 128},
        {"swung 8ths at 96 bpm", SwungEighths(64), 96.0, 160},
        {"16ths at 174 bpm, 1 ms timer", Sixteenths(128, 5), 174.0, 64},
        {"16ths at 205 bpm, 2 ms timer (its half, not two thirds)", Sixteenths(160, 13), 205.0, 128},
    };
    for (const SteadyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> keyOns = SequencedKeyOns(c.notes, c.bpm, c.timerTicks, 0.37);
        TempoMap map;
        DetectTempo(keyOns.data(), static_cast<uint32_t>(keyOns.size()), map);
        ASSERT_EQ(map.count, 1u);
        const double found = 60.0 / map.segments[0].beat;
        EXPECT_TRUE(WithinTempo(found, c.bpm)) << "found " << found << " bpm";
        EXPECT_GE(found, 40.0);
        EXPECT_LE(found, 240.0);
        // Bar 1 starts at the first downbeat at or just before the first note.
        const double firstBeat = BeatAtTime(map, keyOns[0] / 64000.0);
        EXPECT_GE(firstBeat, -0.05);
        EXPECT_LT(firstBeat, map.beatsPerBar);
        const std::vector<double> onsets = DistinctOnsets(keyOns);
        const BeatSearchResult reference = ExhaustiveBeatSearch(onsets);
        EXPECT_GE(FitOfMap(onsets, map), reference.fit - 1e-9) << "reference " << reference.bpm << " bpm";
        EXPECT_EQ(map.beatsPerBar, 4);
    }
}

TEST(TempoMap, ATimerTargetChangedHalfwayGivesATempoMapWithTheChangeWithinABeat) {
    // 120 bpm for 64 beats (32 s), then the driver's timer target goes from
    // 250 to 219: 137 bpm.
    const double faster = 120.0 * 250.0 / 219.0;
    const std::vector<uint32_t> first = SequencedKeyOns(Sixteenths(64, 21), 120.0, 128, 0.25);
    const double change = 0.25 + 64 * 0.5;
    const std::vector<uint32_t> second = SequencedKeyOns(Sixteenths(80, 22), faster, 128, change);
    std::vector<uint32_t> keyOns = first;
    keyOns.insert(keyOns.end(), second.begin(), second.end());
    TempoMap map;
    DetectTempo(keyOns.data(), static_cast<uint32_t>(keyOns.size()), map);
    ASSERT_GE(map.count, 2u);
    EXPECT_TRUE(WithinTempo(60.0 / map.segments[0].beat, 120.0)) << 60.0 / map.segments[0].beat;
    const TempoSegment& last = map.segments[map.count - 1];
    EXPECT_TRUE(WithinTempo(60.0 / last.beat, faster)) << 60.0 / last.beat;
    EXPECT_NEAR(last.time, change, 60.0 / faster); // within a beat
    // At most one change per 8 s.
    EXPECT_LE((map.count - 1) * 8.0, 64.0 + 8.0);
    const std::vector<double> onsets = DistinctOnsets(keyOns);
    const BeatSearchResult reference = ExhaustiveBeatSearch(onsets);
    EXPECT_GT(FitOfMap(onsets, map), reference.fit + 0.05);
    char text[64];
    FormatTempo(map, text, sizeof text);
    EXPECT_EQ(std::string(text).substr(0, 7), "Tempo: ");
}

TEST(TempoMap, ARitardandoGivesATempoMapThatFitsBetterThanAnySteadyBeat) {
    // 16ths at 132 bpm for 64 beats, slowing beat by beat to 96 bpm over the
    // next 64, then 32 beats at 96; a bass with the melody on every beat.
    Pattern pattern{9};
    std::vector<uint32_t> keyOns;
    double t = 0.3;
    for (uint32_t b = 0; b < 160; ++b) {
        const double bpm = b < 64 ? 132.0 : b < 128 ? 132.0 - (b - 64) * 36.0 / 64 : 96.0;
        const double beat = 60.0 / bpm;
        for (uint32_t s = 0; s < 4; ++s) {
            if (s != 0 && !pattern.Next(60)) continue;
            const auto tick = static_cast<uint32_t>(std::ceil((t + s * beat / 4) * 64000 / 128)) * 128;
            keyOns.push_back(tick);
            if (s == 0) keyOns.push_back(tick);
        }
        t += beat;
    }
    TempoMap map;
    DetectTempo(keyOns.data(), static_cast<uint32_t>(keyOns.size()), map);
    ASSERT_GE(map.count, 3u);
    EXPECT_TRUE(WithinTempo(60.0 / map.segments[0].beat, 132.0)) << 60.0 / map.segments[0].beat;
    EXPECT_TRUE(WithinTempo(60.0 / map.segments[map.count - 1].beat, 96.0)) << 60.0 / map.segments[map.count - 1].beat;
    const std::vector<double> onsets = DistinctOnsets(keyOns);
    EXPECT_LE((map.count - 1) * 8.0, onsets.back() - map.segments[0].time);
    const BeatSearchResult reference = ExhaustiveBeatSearch(onsets);
    EXPECT_GT(FitOfMap(onsets, map), reference.fit + 0.05);
}

TEST(TempoMap, FewOrNoOnsetsGiveOneTempoFromTimeZero) {
    for (const uint32_t count : {0u, 1u, 3u}) {
        const std::vector<uint32_t> keyOns(count, 6400);
        TempoMap map;
        DetectTempo(keyOns.data(), count, map);
        ASSERT_EQ(map.count, 1u);
        EXPECT_EQ(map.segments[0].time, 0.0);
        EXPECT_GE(60.0 / map.segments[0].beat, 40.0);
        EXPECT_LE(60.0 / map.segments[0].beat, 240.0);
        char text[64];
        FormatTempo(map, text, sizeof text);
        EXPECT_STREQ(text, "Tempo: 120.0 bpm, 4/4 (too few notes to tell)");
    }
}

TEST(TempoMap, NotesGroupedInThreesGiveThreeFour) {
    // A waltz: a heavy downbeat, two light beats.
    std::vector<SequencedNote> notes;
    for (uint32_t b = 0; b < 96; ++b) {
        notes.push_back({b * 1.0, b % 3 == 0 ? 4u : 1u});
        notes.push_back({b + 0.5, 1});
    }
    const std::vector<uint32_t> keyOns = SequencedKeyOns(notes, 132.0, 128, 0.0);
    TempoMap map;
    DetectTempo(keyOns.data(), static_cast<uint32_t>(keyOns.size()), map);
    EXPECT_TRUE(WithinTempo(60.0 / map.segments[0].beat, 132.0)) << 60.0 / map.segments[0].beat;
    EXPECT_EQ(map.beatsPerBar, 3);
}

namespace {

// Key-ons as a driver on the chip's timing gives them: each note moved to
// the next 512-unit timer tick (PlayClock units, 64,000 a second) after its
// time, with the instrument it plays and its level.
struct DriverSong {
    std::vector<uint32_t> times;
    std::vector<uint16_t> notes;
    std::vector<uint8_t> levels;
    void Add(double units, uint16_t note, uint8_t level = 96) {
        times.push_back(static_cast<uint32_t>(std::ceil(units / 512.0 - 1e-9)) * 512);
        notes.push_back(note);
        levels.push_back(level);
    }
    void Sort() {
        std::vector<size_t> order(times.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return times[a] < times[b]; });
        DriverSong sorted;
        for (const size_t i : order) {
            sorted.times.push_back(times[i]);
            sorted.notes.push_back(notes[i]);
            sorted.levels.push_back(levels[i]);
        }
        *this = sorted;
    }
};

enum : uint16_t { Kick, Snare, Hat, Bass, Lead };

// Kick and bass on even beats, snare and bass on odd, a hat on each
// off-beat, a lead on about 60 % of the other 16ths; `late` gives each
// note's delay in units, `slip` the units everything after beat b moves.
template <typename Late, typename Slip>
DriverSong BackBeat(double beatUnits, uint32_t beats, Late late, Slip slip) {
    Pattern pattern{29};
    DriverSong song;
    double shift = 0;
    for (uint32_t b = 0; b < beats; ++b) {
        shift += slip(b);
        const double at = b * beatUnits + shift;
        song.Add(at + late(), b % 2 == 0 ? Kick : Snare);
        song.Add(at + late(), Bass);
        song.Add(at + beatUnits / 2 + late(), Hat);
        for (const double s : {0.25, 0.75})
            if (pattern.Next(60)) song.Add(at + s * beatUnits + late(), Lead);
    }
    song.Sort();
    return song;
}

struct DriverCase {
    const char* name;
    DriverSong song;
    double low, high;   // bpm every segment but bridges must lie in (the drift followed may overshoot a little)
    uint8_t beatsPerBar;
};

} // namespace

TEST(TempoMap, SongsOnTheChipsTimingGetTheirOwnBeat) {
    Pattern jitter{41};
    auto lateUpTo12ms = [&] { // 0-12 ms
        jitter.Next(0);
        return static_cast<double>((jitter.state >> 8) % 769);
    };
    auto onTime = [] { return 0.0; };
    Pattern slips{43};
    // 10 % of the beats slip in the first half minute, 30 % in the next, and so on.
    auto slipOneTick = [&](uint32_t b) { return slips.Next((b / 80) % 2 == 0 ? 10 : 30) ? 512.0 : 0.0; };
    auto steady = [](uint32_t) { return 0.0; };

    // Every kick and snare again `delay` seconds later (another voice at a third of the volume).
    auto echoed = [&](double bpm, double delay) {
        DriverSong song = BackBeat(64000 * 60 / bpm, 176, onTime, steady);
        for (size_t i = 0, n = song.times.size(); i < n; ++i)
            if (song.notes[i] == Kick || song.notes[i] == Snare)
                song.Add(song.times[i] + delay * 64000, song.notes[i], song.levels[i] / 3);
        song.Sort();
        return song;
    };

    // Swing: hats at 0, 1/2 and 5/6 of each beat, the kick at 0, 1 5/6,
    // 2 1/2 and 2 5/6 of each bar, a bass in 8ths.
    DriverSong swing;
    const double swingBeat = 60.0 / 104.98 * 64000;
    for (uint32_t bar = 0; bar < 26; ++bar)
        for (uint32_t b = 0; b < 4; ++b) {
            const double at = (bar * 4 + b) * swingBeat;
            for (const double h : {0.0, 0.5, 5.0 / 6}) swing.Add(at + h * swingBeat, Hat);
            for (const double e : {0.0, 0.5}) swing.Add(at + e * swingBeat, Bass);
        }
    for (uint32_t bar = 0; bar < 26; ++bar)
        for (const double k : {0.0, 1 + 5.0 / 6, 2.5, 2 + 5.0 / 6}) swing.Add((bar * 4 + k) * swingBeat, Kick);
    swing.Sort();

    // 16ths at 72 bpm: a kick on every beat, a snare on 2 and 4, hats on
    // the 16ths and a bass on each bar's first beat.
    DriverSong slow;
    const double slowBeat = 60.0 / 72.0 * 64000;
    for (uint32_t b = 0; b < 96; ++b) {
        slow.Add(b * slowBeat, Kick);
        if (b % 4 == 0) slow.Add(b * slowBeat, Bass);
        if (b % 2 == 1) slow.Add(b * slowBeat, Snare);
        for (uint32_t s = 0; s < 4; ++s) slow.Add((b + s / 4.0) * slowBeat, Hat);
    }
    slow.Sort();

    const double jittered = 60.0 / (42 * 512 / 64000.0);
    const DriverCase cases[] = {
        {"178.571 bpm, each note late by 0-12 ms", BackBeat(42 * 512.0, 240, lateUpTo12ms, steady),
         jittered * 0.9998, jittered * 1.0002, 4},
        {"158.25 bpm slipping a tick on 10-30 % of the beats", BackBeat(64000 * 60 / 158.25, 400, onTime, slipOneTick),
         155.0, 159.0, 4},
        {"117.1875 bpm with echoes 0.224 s later", echoed(117.1875, 0.224), 117.1875 * 0.999, 117.1875 * 1.001, 4},
        // The echoes' delay a 5/3 of the song's 16th: a lattice of 106.67 bpm holds them all.
        {"128 bpm with echoes 0.211 s later", echoed(128.0, 0.211), 128.0 * 0.999, 128.0 * 1.001, 4},
        {"104.98 bpm swung", swing, 104.98 * 0.999, 104.98 * 1.001, 4},
        // Not 144: every other beat of that would carry only a hat.
        {"16ths at 72 bpm", slow, 72.0 * 0.999, 72.0 * 1.001, 4},
    };
    for (const DriverCase& c : cases) {
        SCOPED_TRACE(c.name);
        // As the program gives them: without the echoes.
        std::vector<uint32_t> keyOns = c.song.times;
        keyOns.resize(LeaveOutEchoes(keyOns.data(), c.song.notes.data(), c.song.levels.data(),
                                     static_cast<uint32_t>(keyOns.size())));
        TempoMap map;
        DetectTempo(keyOns.data(), static_cast<uint32_t>(keyOns.size()), map);
        double low = 1e9, high = 0;
        for (uint32_t s = 0; s < map.count; ++s) {
            if (map.segments[s].beats != 0 && map.segments[s].beats < 4) continue; // a bridge
            low = std::fmin(low, 60.0 / map.segments[s].beat);
            high = std::fmax(high, 60.0 / map.segments[s].beat);
        }
        std::fprintf(stderr, "%s: %u segments %.4f-%.4f fit %.3f bar %u seg0 %.4f first %.4f\n", c.name, map.count, low, high, map.gridFit, map.beatsPerBar, map.segments[0].time, keyOns[0] / 64000.0);
        EXPECT_GE(low, c.low) << map.count << " segments, " << low << "-" << high << " bpm";
        EXPECT_LE(high, c.high) << map.count << " segments, " << low << "-" << high << " bpm";
        EXPECT_LE(high / low, 1.015); // a drift is followed, never by a jump
        EXPECT_GE(map.gridFit, 0.85);
        EXPECT_EQ(map.beatsPerBar, c.beatsPerBar);
        // Each song starts on a downbeat at time 0 (give or take its
        // timing): that starts bar 1, with no empty bar before it.
        EXPECT_NEAR(BeatAtTime(map, keyOns[0] / 64000.0), 0.0, 0.05);
    }
}

TEST(TempoMap, EchoesAreLeftOutOnlyWhereOneDelayRepeatsQuieterCopiesOfTheSameSound) {
    struct EchoCase {
        const char* name;
        uint8_t level;   // the copies' level (the notes' is 96)
        bool sameSound;  // the copy plays the note's sound
        uint32_t copies; // of the kicks and snares, those copied
        uint32_t left;   // key-ons the filter leaves out
    };
    const EchoCase cases[] = {
        {"at a third of the volume", 32, true, 176, 176},
        {"at the same volume (a doubled part)", 96, true, 176, 0},
        {"of another sound", 32, false, 176, 0},
        {"too few to be a driver's echo", 32, true, 12, 0},
    };
    for (const EchoCase& c : cases) {
        SCOPED_TRACE(c.name);
        DriverSong song = BackBeat(64000 * 60 / 128.0, 176, [] { return 0.0; }, [](uint32_t) { return 0.0; });
        uint32_t copied = 0;
        for (size_t i = 0, n = song.times.size(); i < n && copied < c.copies; ++i)
            if (song.notes[i] == Kick || song.notes[i] == Snare) {
                song.Add(song.times[i] + 0.211 * 64000, c.sameSound ? song.notes[i] : static_cast<uint16_t>(Lead), c.level);
                ++copied;
            }
        song.Sort();
        const auto count = static_cast<uint32_t>(song.times.size());
        EXPECT_EQ(count - LeaveOutEchoes(song.times.data(), song.notes.data(), song.levels.data(), count), c.left);
    }
}
