/*
 * Finds by brute force the steady beat that best explains a list of onsets, and builds test onsets
 * from a score. For each tempo, every onset is turned into the phase windows that would put it on
 * the grid, and a sweep over the window edges finds the phase lying in the most windows. The
 * generated key-on times are in 64000ths of a second and pass through DistinctOnsets to become the
 * seconds that the search takes.
 */
#include "tests/support/beat_reference.h"

#include <algorithm>
#include <cmath>
#include <utility>

double BestPhaseFit(const std::vector<double>& onsets, double beat, double* phase) {
    if (onsets.empty()) return 0;
    // The phases, taken modulo a 16th, that put each onset on the grid: around
    // the onset itself and a 32nd earlier (32nd grid), and around the onset,
    // a 32nd triplet and two earlier (32nd triplet grid; the window around
    // the onset lies inside the 32nd one).
    const double turn = beat / 4.0;
    // At 120 bpm the beat is 0.5 s: t8 is held at 10 ms (a sixth of a 32nd is 10.4 ms) and t12 is
    // 6.9 ms. The four windows of one onset stay apart at such widths, so an onset counts at most
    // once at any phase.
    const double t8 = std::min(0.010, beat / 8.0 / 6.0);
    const double t12 = std::min(0.010, beat / 12.0 / 6.0);
    std::vector<std::pair<double, int>> edges;
    edges.reserve(onsets.size() * 8 + 8);
    int open = 0; // windows that wrap around the turn's start
    auto add = [&](double centre, double tolerance) {
        double low = std::fmod(centre - tolerance, turn);
        if (low < 0) low += turn;
        double high = low + 2 * tolerance;
        if (high >= turn) {
            // A wrapped window is already open at phase 0, closes at high and opens again at low.
            // With a turn of 0.125, a window from 0.110 to 0.130 closes at 0.005 and reopens at
            // 0.110.
            ++open;
            high -= turn;
            edges.push_back({high, -1});
            edges.push_back({low, +1});
        } else {
            edges.push_back({low, +1});
            edges.push_back({high, -1});
        }
    };
    for (const double t : onsets) {
        add(t, t8);
        add(t - beat / 8.0, t8);
        add(t - beat / 12.0, t12);
        add(t - beat / 6.0, t12);
    }
    std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
        // Openings come before closings at the same phase, so windows that only touch still count
        // as overlapping there.
        return a.first < b.first || (a.first == b.first && a.second > b.second);
    });
    int covered = open;
    int best = covered;
    double bestAt = 0;
    for (const auto& [at, step] : edges) {
        covered += step;
        if (covered > best) {
            best = covered;
            bestAt = at;
        }
    }
    if (phase != nullptr) *phase = bestAt;
    return static_cast<double>(best) / static_cast<double>(onsets.size());
}

BeatSearchResult ExhaustiveBeatSearch(const std::vector<double>& onsets, double slowestBpm, double fastestBpm) {
    BeatSearchResult best;
    for (double bpm = slowestBpm; bpm <= fastestBpm; bpm *= 1.0002) {
        double phase = 0;
        const double fit = BestPhaseFit(onsets, 60.0 / bpm, &phase);
        // Of equal fits the slowest tempo stays. Without onsets each fit is 0 and the result keeps
        // its zeros.
        if (fit > best.fit) best = BeatSearchResult{bpm, phase, fit};
    }
    return best;
}

std::vector<uint32_t> SequencedKeyOns(const std::vector<SequencedNote>& notes, double bpm, uint32_t timerTicks,
                                      double startSeconds) {
    std::vector<uint32_t> times;
    for (const SequencedNote& note : notes) {
        const double exact = (startSeconds + note.beat * 60.0 / bpm) * 64000.0;
        // At 120 bpm beat 1 falls on 32000; a timer of 300 ticks moves it to 107 * 300 = 32100.
        // The 1e-9 stops rounding error from pushing an exact hit one timer tick later.
        const auto tick = static_cast<uint32_t>(std::ceil(exact / timerTicks - 1e-9)) * timerTicks;
        for (uint32_t v = 0; v < note.voices; ++v) times.push_back(tick);
    }
    std::sort(times.begin(), times.end());
    return times;
}

std::vector<double> DistinctOnsets(const std::vector<uint32_t>& keyOnTimes) {
    std::vector<double> onsets;
    uint32_t last = 0;
    for (const uint32_t t : keyOnTimes) {
        // The times must ascend, since the unsigned difference would wrap. The gap is measured
        // from the last onset kept: of 0, 100 and 200, both 0 and 200 stay.
        if (!onsets.empty() && t - last < 128) continue;
        last = t;
        onsets.push_back(t / 64000.0);
    }
    return onsets;
}
