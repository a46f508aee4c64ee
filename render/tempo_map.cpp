// The beat finder. Steps:
//  1. distinct onsets (key-ons within 2 ms are one onset, its weight the
//     number of key-ons);
//  2. a histogram of the intervals between each onset and its next eight
//     within 2 s, scored against every beat of 40-240 bpm in steps of 0.25 %
//     (the intervals need no phase);
//  3. the best few beats refined on the onsets: the phase of their 16th
//     lattice from a circular histogram, then the beat and phase by a least
//     squares fit of the onsets on the grid, over a span that doubles;
//  4. of the beats that fit as well as the best (and their doubles, halves,
//     thirds and three-halves), the one in 60-180 bpm whose onsets are the
//     plainest (16ths before triplets before 32nds) and whose beats carry
//     the heaviest onsets;
//  5. the bar: 3/4 when the onsets on every third beat clearly outweigh the
//     others, else 4/4; the downbeat is the beat of the bar with the most
//     key-ons;
//  6. windows of 8 s that the tempo does not fit are searched on their own;
//     runs of windows at another tempo become segments of a tempo map, each
//     run judged away from its edges, each change put where the notes before
//     it sit plainest on the old grid and those after on the new one (on a
//     tie the old tempo goes on), with a bridge of a beat or a few where the
//     old beats do not end on the new grid's beat.
#include "render/tempo_map.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>

namespace {

constexpr double ClockRate = 64000.0;
constexpr uint32_t MergeTicks = 128; // 2 ms: key-ons this close form one onset
constexpr double GridTolerance = 0.010;
constexpr double IntervalBin = 0.0005;
constexpr uint32_t IntervalBins = 4000; // up to 2 s
constexpr uint32_t IntervalNeighbours = 8;
constexpr uint32_t ScannedIntervals = 256;
constexpr uint32_t SelectionOnsets = 2048;
constexpr uint32_t AssessedOnsets = 2048; // plainness and salience from at most about this many onsets
constexpr double CandidateStep = 1.0025;
constexpr uint32_t CandidateLimit = 16;
constexpr double PhaseBin = 0.00025;
constexpr uint32_t PhaseBins = 1600; // a 16th of the slowest beat (375 ms) in 0.25 ms bins
constexpr double WindowSeconds = 8.0;
constexpr uint32_t WindowMinimumOnsets = 12;
constexpr double SameTempo = 0.015;
constexpr double NearBeat = 0.08; // log ratio within which a beat counts as near the one before
constexpr uint32_t MinimumReportedBeats = 4;

double Onsets[TempoOnsetCapacity];
uint16_t Weights[TempoOnsetCapacity];
uint32_t OnsetCount = 0;
uint32_t IntervalCounts[IntervalBins];
double IntervalValue[IntervalBins];
uint32_t IntervalWeight[IntervalBins];
uint32_t PhaseCounts[PhaseBins];
uint32_t PhasePrefix[2 * PhaseBins + 1];

double Tolerance8(double beat) { return std::fmin(GridTolerance, beat / 48.0); }
double Tolerance12(double beat) { return std::fmin(GridTolerance, beat / 72.0); }

// Distance of x beats from the nearest multiple of 1/division, in seconds.
double Off(double x, double division, double beat) {
    const double f = x * division;
    return std::fabs(f - std::nearbyint(f)) * beat / division;
}

// Within the tolerance of a 32nd or a 32nd triplet: the distance from the
// nearest 32nd triplet (in units of a 24th of the beat) is measured once.
bool OnGrid(double t, double beat, double phase) {
    const double x = (t - phase) / beat * 24.0;
    const double n = std::floor(x + 0.5);
    const double off = std::fabs(x - n) * beat / 24.0;
    const auto point = static_cast<int64_t>(n);
    const double t8 = Tolerance8(beat);
    if (off > t8 + beat / 24.0) return false;
    // The nearest 32nd (every third 24th) and 32nd triplet (every second).
    const double to8 = std::fabs(x / 3.0 - std::floor(x / 3.0 + 0.5)) * beat / 8.0;
    if (to8 <= t8) return true;
    return point % 2 == 0 && off <= Tolerance12(beat);
}

// How plainly an onset sits on the grid: 16ths 1, 16th triplets 0.8, 32nds
// 0.5, 32nd triplets 0.4, off the grid 0.
double Plainness(double t, double beat, double phase, double widen = 1.0) {
    const double x = (t - phase) / beat;
    const double t8 = widen * Tolerance8(beat), t12 = widen * Tolerance12(beat);
    if (Off(x, 4, beat) <= t8) return 1.0;
    if (Off(x, 6, beat) <= t12) return 0.8;
    if (Off(x, 8, beat) <= t8) return 0.5;
    if (Off(x, 12, beat) <= t12) return 0.4;
    return 0.0;
}

struct Fit {
    double beat = 0;
    double phase = 0; // a point of the 16th lattice (not yet a beat)
    double fit = 0;   // fraction of the onsets on the grid
};

// The fraction of onsets [first, end) on the grid, from every `stride`th.
double FitOver(uint32_t first, uint32_t end, double beat, double phase, uint32_t stride = 1) {
    if (end <= first) return 0;
    uint32_t on = 0, looked = 0;
    for (uint32_t i = first; i < end; i += stride, ++looked) on += OnGrid(Onsets[i], beat, phase) ? 1 : 0;
    return static_cast<double>(on) / looked;
}

// The phase of the 16th lattice that puts the most onsets of [first, end) on
// the grid of `beat`.
double BestPhase(uint32_t first, uint32_t end, double beat) {
    const double sixteenth = beat / 4.0;
    auto bins = static_cast<uint32_t>(std::ceil(sixteenth / PhaseBin));
    if (bins > PhaseBins) bins = PhaseBins;
    if (bins < 4) bins = 4;
    const double width = sixteenth / bins;
    for (uint32_t b = 0; b < bins; ++b) PhaseCounts[b] = 0;
    for (uint32_t i = first; i < end; ++i) {
        const double r = Onsets[i] - std::floor(Onsets[i] / sixteenth) * sixteenth;
        auto b = static_cast<uint32_t>(r / width);
        if (b >= bins) b = bins - 1;
        ++PhaseCounts[b];
    }
    PhasePrefix[0] = 0;
    for (uint32_t b = 0; b < 2 * bins; ++b) PhasePrefix[b + 1] = PhasePrefix[b] + PhaseCounts[b % bins];
    // Onsets within `tolerance` of the point `at` (bins, may exceed a turn).
    auto window = [&](double at, double tolerance) {
        const double centre = std::fmod(at, static_cast<double>(bins));
        const auto reach = static_cast<int64_t>(tolerance / width);
        int64_t low = static_cast<int64_t>(std::floor(centre)) - reach;
        int64_t high = static_cast<int64_t>(std::floor(centre)) + reach;
        if (low < 0) {
            low += bins;
            high += bins;
        }
        if (high - low + 1 > static_cast<int64_t>(bins)) high = low + bins - 1;
        return PhasePrefix[high + 1] - PhasePrefix[low];
    };
    const double eighthOfBeat = beat / 8.0 / width, twelfth = beat / 12.0 / width;
    uint32_t best = 0;
    double bestAt = 0;
    for (uint32_t b = 0; b < bins; ++b) {
        const double at = b + 0.5;
        const uint32_t on = window(at, Tolerance8(beat)) + window(at + eighthOfBeat, Tolerance8(beat)) +
                            window(at + twelfth, Tolerance12(beat)) + window(at + 2 * twelfth, Tolerance12(beat));
        if (on > best) {
            best = on;
            bestAt = at;
        }
    }
    return bestAt * width;
}

uint32_t UpperBound(double t) {
    uint32_t low = 0, high = OnsetCount;
    while (low < high) {
        const uint32_t mid = (low + high) / 2;
        if (Onsets[mid] < t) low = mid + 1;
        else high = mid;
    }
    return low;
}

// Least squares of t = phase + m * beat / 24 over the onsets on the grid,
// from the first onset over a span that doubles until it holds them all.
Fit Refine(uint32_t first, uint32_t end, double beat) {
    Fit fit{beat, BestPhase(first, end, beat), 0};
    fit.fit = FitOver(first, end, fit.beat, fit.phase);
    if (end - first < 4) return fit;
    Fit current = fit;
    const double start = Onsets[first];
    double span = 4.0 * beat;
    for (int pass = 0; pass < 24; ++pass) {
        span *= 2.0;
        const double limit = start + span;
        const uint32_t spanEnd = UpperBound(limit + 1e-9) < end ? UpperBound(limit + 1e-9) : end;
        if (pass == 0 && spanEnd > first) current.phase = BestPhase(first, spanEnd, current.beat);
        double sm = 0, st = 0, smm = 0, smt = 0;
        uint32_t used = 0;
        const double unit = current.beat / 24.0;
        const double origin = current.phase + std::floor((start - current.phase) / (6 * unit)) * (6 * unit);
        for (uint32_t i = first; i < end && Onsets[i] <= limit; ++i) {
            if (!OnGrid(Onsets[i], current.beat, current.phase)) continue;
            const double m = std::nearbyint((Onsets[i] - origin) / unit);
            const double t = Onsets[i] - origin;
            sm += m;
            st += t;
            smm += m * m;
            smt += m * t;
            ++used;
        }
        if (used >= 4) {
            const double d = used * smm - sm * sm;
            if (d > 0) {
                const double slope = (used * smt - sm * st) / d;
                const double refined = slope * 24.0;
                if (refined > 60.0 / FastestBeatBpm * 0.999 && refined < 60.0 / SlowestBeatBpm * 1.001 &&
                    std::fabs(refined / current.beat - 1) < 0.02)
                    current = Fit{refined, origin + (st - slope * sm) / used, 0};
            }
        }
        if (limit >= Onsets[end - 1]) break;
    }
    current.fit = FitOver(first, end, current.beat, current.phase);
    return current.fit >= fit.fit ? current : fit;
}

// Candidate beats from the intervals between onsets of [first, end).
uint32_t FindCandidates(uint32_t first, uint32_t end, double* candidates) {
    for (uint32_t b = 0; b < IntervalBins; ++b) IntervalCounts[b] = 0;
    for (uint32_t i = first; i < end; ++i)
        for (uint32_t j = i + 1; j < end && j <= i + IntervalNeighbours; ++j) {
            const double d = Onsets[j] - Onsets[i];
            const auto b = static_cast<uint32_t>(std::lround(d / IntervalBin));
            if (b >= IntervalBins) break;
            ++IntervalCounts[b];
        }
    // The most frequent intervals: those of at least a 512th of the largest
    // count, at most ScannedIntervals of them.
    uint32_t largest = 0;
    for (uint32_t b = 1; b < IntervalBins; ++b) largest = IntervalCounts[b] > largest ? IntervalCounts[b] : largest;
    uint32_t floor = largest / 512 + 1;
    uint32_t used = 0;
    for (;;) {
        used = 0;
        for (uint32_t b = 1; b < IntervalBins; ++b)
            if (IntervalCounts[b] >= floor) ++used;
        if (used <= ScannedIntervals) break;
        floor *= 2;
    }
    used = 0;
    for (uint32_t b = 1; b < IntervalBins; ++b)
        if (IntervalCounts[b] >= floor) {
            IntervalValue[used] = b * IntervalBin;
            IntervalWeight[used++] = IntervalCounts[b];
        }
    constexpr uint32_t Steps = 740;
    static double scores[Steps];
    static double beats[Steps];
    uint32_t steps = 0;
    for (double bpm = SlowestBeatBpm; bpm <= FastestBeatBpm && steps < Steps; bpm *= CandidateStep) {
        const double beat = 60.0 / bpm;
        double on = 0;
        for (uint32_t k = 0; k < used; ++k) on += IntervalWeight[k] * Plainness(IntervalValue[k], beat, 0, 1.5);
        beats[steps] = beat;
        scores[steps++] = on;
    }
    // The highest local maxima.
    uint32_t count = 0;
    double kept[CandidateLimit];
    for (uint32_t s = 0; s < steps; ++s) {
        const bool peak = (s == 0 || scores[s] >= scores[s - 1]) && (s + 1 == steps || scores[s] > scores[s + 1]);
        if (!peak || scores[s] <= 0) continue;
        uint32_t at = count < CandidateLimit ? count++ : CandidateLimit;
        if (at == CandidateLimit) {
            if (scores[s] <= kept[CandidateLimit - 1]) continue;
            at = CandidateLimit - 1;
        }
        while (at > 0 && kept[at - 1] < scores[s]) {
            kept[at] = kept[at - 1];
            candidates[at] = candidates[at - 1];
            --at;
        }
        kept[at] = scores[s];
        candidates[at] = beats[s];
    }
    return count;
}

struct BeatChoice {
    Fit fit;
    double beatPhase = 0; // a beat (not only a 16th)
    double rank = 0;
};

// The share of the key-ons that fall on the beats of a grid whose beat 0 is
// at `phase`.
double Salience(uint32_t first, uint32_t end, double beat, double phase, uint32_t stride) {
    double on = 0, total = 0;
    const double tolerance = Tolerance8(beat);
    for (uint32_t i = first; i < end; i += stride) {
        total += Weights[i];
        const double x = (Onsets[i] - phase) / beat;
        if (std::fabs(x - std::nearbyint(x)) * beat <= tolerance) on += Weights[i];
    }
    return total > 0 ? on / total : 0;
}

// Where the beat lies among the 24 points of the lattice in a beat that fit
// as well: the one whose onsets are plainest (triplets are triplets of the
// beat) and whose beats carry the most key-ons.
BeatChoice Assess(uint32_t first, uint32_t end, const Fit& fit) {
    BeatChoice choice{fit, fit.phase, -1};
    const uint32_t stride = (end - first) / AssessedOnsets + 1;
    const double base = FitOver(first, end, fit.beat, fit.phase, stride);
    for (uint32_t shift = 0; shift < 24; ++shift) {
        const double phase = fit.phase + shift * fit.beat / 24.0;
        if (shift != 0 && FitOver(first, end, fit.beat, phase, stride) < base) continue;
        double plain = 0;
        uint32_t looked = 0;
        for (uint32_t i = first; i < end; i += stride, ++looked) plain += Plainness(Onsets[i], fit.beat, phase);
        const double rank = plain / looked + Salience(first, end, fit.beat, phase, stride);
        if (rank <= choice.rank) continue;
        choice.fit.phase = phase;
        choice.beatPhase = phase;
        choice.rank = rank;
    }
    return choice;
}

bool InPreferredRange(double beat) {
    const double bpm = 60.0 / beat;
    return bpm >= 60.0 && bpm <= 180.0;
}

// The steady beat of onsets [first, end). With `near` > 0 the choice among
// equally good beats goes to the one nearest it (a later part of a song).
BeatChoice FindBeatIn(uint32_t first, uint32_t end, double near);

// A long stretch is judged on its first SelectionOnsets onsets; the beat
// chosen there is then refined over all of it.
BeatChoice FindBeat(uint32_t first, uint32_t end, double near) {
    if (end - first <= SelectionOnsets) return FindBeatIn(first, end, near);
    const BeatChoice excerpt = FindBeatIn(first, first + SelectionOnsets, near);
    return Assess(first, end, Refine(first, end, excerpt.fit.beat));
}

BeatChoice FindBeatIn(uint32_t first, uint32_t end, double near) {
    double candidates[CandidateLimit];
    const uint32_t found = FindCandidates(first, end, candidates);
    constexpr double Relations[] = {1.0, 0.5, 2.0, 1.0 / 3, 2.0 / 3, 1.5, 3.0, 0.25, 0.75, 4.0 / 3, 4.0};
    constexpr uint32_t RelationCount = sizeof Relations / sizeof Relations[0];
    constexpr uint32_t FamilyHeads = 4;
    constexpr uint32_t Most = CandidateLimit + 1 + FamilyHeads * RelationCount;
    Fit fits[Most];
    uint32_t count = 0;
    for (uint32_t c = 0; c < found; ++c) fits[count++] = Refine(first, end, candidates[c]);
    if (near > 0) fits[count++] = Refine(first, end, near);
    if (count == 0) return BeatChoice{Fit{0.5, 0, 0}, 0, 0};
    double topFit = 0;
    for (uint32_t c = 0; c < count; ++c) topFit = std::fmax(topFit, fits[c].fit);
    // The relatives of the beats that fit as well as the best.
    const uint32_t refined = count;
    uint32_t heads = 0;
    for (uint32_t c = 0; c < refined && heads < FamilyHeads; ++c) {
        if (fits[c].fit < topFit - 0.01) continue;
        ++heads;
        for (const double relation : Relations) {
            if (relation == 1.0) continue;
            const double beat = fits[c].beat * relation;
            if (beat < 60.0 / FastestBeatBpm * 0.999 || beat > 60.0 / SlowestBeatBpm * 1.001) continue;
            bool known = false; // refined already
            for (uint32_t k = 0; k < count && !known; ++k) known = std::fabs(fits[k].beat / beat - 1) < 0.003;
            if (!known) fits[count++] = Refine(first, end, beat);
        }
    }
    double bestFit = 0;
    for (uint32_t c = 0; c < count; ++c) bestFit = std::fmax(bestFit, fits[c].fit);
    bool anyInRange = false;
    for (uint32_t c = 0; c < count; ++c)
        if (fits[c].fit >= bestFit - 0.01 && InPreferredRange(fits[c].beat)) anyInRange = true;
    BeatChoice chosen{};
    bool have = false;
    for (uint32_t c = 0; c < count; ++c) {
        if (fits[c].fit < bestFit - 0.01) continue;
        if (anyInRange && !InPreferredRange(fits[c].beat)) continue;
        BeatChoice choice = Assess(first, end, fits[c]);
        // A later part of a song keeps to a beat near the one before when that fits as well.
        if (near > 0 && std::fabs(std::log(choice.fit.beat / near)) < NearBeat) choice.rank += 0.5;
        bool better = !have;
        if (have) {
            if (choice.rank > chosen.rank + 0.02) better = true;
            else if (choice.rank > chosen.rank - 0.02 && choice.fit.beat > chosen.fit.beat * 1.01) better = true;
        }
        if (better) {
            chosen = choice;
            have = true;
        }
    }
    return chosen;
}

// 3 when the key-ons on every third beat clearly outweigh the rest, else 4;
// `downbeat` gets the first beat of the bar.
uint8_t ChooseBar(uint32_t first, uint32_t end, double beat, double beatPhase, double& downbeat) {
    double three[3] = {0, 0, 0}, four[4] = {0, 0, 0, 0};
    const double tolerance = Tolerance8(beat);
    for (uint32_t i = first; i < end; ++i) {
        const double x = (Onsets[i] - beatPhase) / beat;
        const double n = std::nearbyint(x);
        if (std::fabs(x - n) * beat > tolerance) continue;
        const auto index = static_cast<int64_t>(n);
        three[((index % 3) + 3) % 3] += Weights[i];
        four[((index % 4) + 4) % 4] += Weights[i];
    }
    auto strongest = [](const double* sums, uint32_t n, uint32_t& at) {
        double total = 0;
        at = 0;
        for (uint32_t k = 0; k < n; ++k) {
            total += sums[k];
            if (sums[k] > sums[at]) at = k;
        }
        return total > 0 ? sums[at] * n / total : 1.0;
    };
    uint32_t at3 = 0, at4 = 0;
    const double contrast3 = strongest(three, 3, at3);
    const double contrast4 = strongest(four, 4, at4);
    const bool threes = contrast3 > 1.3 && contrast3 > 1.25 * contrast4;
    downbeat = beatPhase + (threes ? at3 : at4) * beat;
    return threes ? 3 : 4;
}

// Puts beat 0 on the last downbeat at or before time 0.
double FirstDownbeat(double downbeat, double bar) {
    const double bars = std::ceil(downbeat / bar - 1e-9);
    return downbeat - bars * bar;
}

// A part of the song at one tempo: onsets [first, end).
struct Run {
    uint32_t first;
    uint32_t end;
    Fit fit;
    double beatPhase;
};

// Adds segment `to` after the map's last segment so that its first beat falls
// at time `at` (a beat of the new grid): the last segment's whole beats run
// up to a beat before `at`, and the beats left over to `at` form a short
// segment of their own whose beat stays within 40-240 bpm.
void AppendSegment(TempoMap& map, double at, double beat) {
    if (map.count + 2 > TempoSegmentCapacity) return;
    TempoSegment& last = map.segments[map.count - 1];
    const double beats = (at - last.time) / last.beat;
    auto whole = static_cast<int64_t>(std::floor(beats + 0.02));
    if (whole < 1) return;
    const double rest = at - (last.time + static_cast<double>(whole) * last.beat);
    if (std::fabs(rest) < 0.001) {
        last.beats = static_cast<uint32_t>(whole);
        map.segments[map.count++] = TempoSegment{at, beat, 0};
        return;
    }
    // The bridge: the beats from j whole beats before the last one to `at`,
    // as many as keep the bridge's beat nearest the old one within 40-240 bpm.
    for (int64_t j = 0; j <= 8 && j < whole; ++j) {
        const double from = last.time + static_cast<double>(whole - j) * last.beat;
        const double span = at - from;
        if (span <= 0) continue;
        for (const double q : {std::floor(span / last.beat), std::ceil(span / last.beat)}) {
            if (q < 1) continue;
            const double bridge = span / q;
            if (bridge < 60.0 / FastestBeatBpm || bridge > 60.0 / SlowestBeatBpm) continue;
            last.beats = static_cast<uint32_t>(whole - j);
            map.segments[map.count++] = TempoSegment{from, bridge, static_cast<uint32_t>(q)};
            map.segments[map.count++] = TempoSegment{at, beat, 0};
            return;
        }
    }
}

// The tempo map of the runs; runs after the first change at their first onset
// that fits the new grid better than the old.
void BuildMap(const Run* runs, uint32_t count, TempoMap& map) {
    map.count = 1;
    map.segments[0] = TempoSegment{0, runs[0].fit.beat, 0};
    double downbeat = 0;
    map.beatsPerBar = ChooseBar(runs[0].first, runs[0].end, runs[0].fit.beat, runs[0].beatPhase, downbeat);
    map.segments[0].time = FirstDownbeat(downbeat, map.beatsPerBar * runs[0].fit.beat);
    for (uint32_t r = 1; r < count; ++r) {
        const Run& before = runs[r - 1];
        const Run& after = runs[r];
        // The change: the split of the neighbouring windows with the most onsets on their grids.
        const uint32_t from = UpperBound(Onsets[after.first] - WindowSeconds);
        const uint32_t to = UpperBound(Onsets[after.first] + WindowSeconds);
        // Scored by plainness, which tells a note of one grid from a chance
        // hit of the other's 32nds better than being on the grid at all.
        double score = 0, bestScore = 0;
        uint32_t split = after.first;
        for (uint32_t i = from; i < to; ++i) score += Plainness(Onsets[i], after.fit.beat, after.beatPhase);
        bestScore = score;
        split = from;
        for (uint32_t i = from; i < to; ++i) {
            score += Plainness(Onsets[i], before.fit.beat, before.beatPhase) -
                     Plainness(Onsets[i], after.fit.beat, after.beatPhase);
            if (score >= bestScore) { // on a tie the old tempo goes on
                bestScore = score;
                split = i + 1;
            }
        }
        if (split >= OnsetCount) continue;
        // The new grid's last beat at or before that onset.
        const double t = Onsets[split];
        const double beatsIn = std::floor((t - after.beatPhase) / after.fit.beat + Tolerance8(after.fit.beat) / after.fit.beat);
        AppendSegment(map, after.beatPhase + beatsIn * after.fit.beat, after.fit.beat);
    }
}

} // namespace

double BeatAtTime(const TempoMap& map, double t) {
    double beat = 0;
    for (uint32_t s = 0; s < map.count; ++s) {
        const TempoSegment& segment = map.segments[s];
        if (s + 1 == map.count || t < map.segments[s + 1].time) return beat + (t - segment.time) / segment.beat;
        beat += segment.beats;
    }
    return (t - map.segments[0].time) / 0.5;
}

double TimeOfBeat(const TempoMap& map, double beat) {
    double first = 0;
    for (uint32_t s = 0; s < map.count; ++s) {
        const TempoSegment& segment = map.segments[s];
        if (s + 1 == map.count || beat < first + segment.beats) return segment.time + (beat - first) * segment.beat;
        first += segment.beats;
    }
    return beat * 0.5;
}

double MapGridFit(const double* onsets, uint32_t count, const TempoMap& map) {
    if (count == 0 || map.count == 0) return 0;
    uint32_t on = 0;
    uint32_t s = 0;
    for (uint32_t i = 0; i < count; ++i) {
        while (s + 1 < map.count && onsets[i] >= map.segments[s + 1].time - Tolerance8(map.segments[s + 1].beat)) ++s;
        on += OnGrid(onsets[i], map.segments[s].beat, map.segments[s].time) ? 1 : 0;
    }
    return static_cast<double>(on) / count;
}

void RoundToMicroseconds(TempoMap& map) {
    for (uint32_t s = 0; s < map.count; ++s) {
        map.segments[s].beat = std::nearbyint(map.segments[s].beat * 1e6) / 1e6;
        if (s > 0) map.segments[s].time = map.segments[s - 1].time + map.segments[s - 1].beats * map.segments[s - 1].beat;
    }
}

void DetectTempo(const uint32_t* keyOnTimes, uint32_t count, TempoMap& map) {
    OnsetCount = 0;
    uint32_t lastTime = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A time before the last counts as the last: the onsets stay in order.
        const uint32_t time = keyOnTimes[i] > lastTime ? keyOnTimes[i] : lastTime;
        if (OnsetCount > 0 && time - lastTime < MergeTicks) {
            if (Weights[OnsetCount - 1] < 0xFFFF) ++Weights[OnsetCount - 1];
            continue;
        }
        if (OnsetCount == TempoOnsetCapacity) break;
        lastTime = time;
        Onsets[OnsetCount] = time / ClockRate;
        Weights[OnsetCount++] = 1;
    }
    map = TempoMap{};
    map.count = 1;
    map.segments[0] = TempoSegment{0, 0.5, 0};
    if (OnsetCount < 4) return;

    map.found = true;
    const BeatChoice whole = FindBeat(0, OnsetCount, 0);
    static Run runs[TempoSegmentCapacity];
    uint32_t runCount = 1;
    runs[0] = Run{0, OnsetCount, whole.fit, whole.beatPhase};

    // Windows the song's tempo does not fit are searched on their own.
    const double start = Onsets[0], finish = Onsets[OnsetCount - 1];
    if (finish - start >= 3 * WindowSeconds) {
        runCount = 0;
        Run current{0, 0, whole.fit, whole.beatPhase};
        for (double at = start; at <= finish; at += WindowSeconds) {
            const uint32_t first = UpperBound(at), end = UpperBound(at + WindowSeconds);
            Fit fit = current.fit;
            double beatPhase = current.beatPhase;
            if (end - first >= WindowMinimumOnsets) {
                const double here = FitOver(first, end, current.fit.beat, BestPhase(first, end, current.fit.beat));
                if (here < 0.97) {
                    const BeatChoice local = FindBeat(first, end, current.fit.beat);
                    if (local.fit.fit > here + 0.05 && std::fabs(local.fit.beat / current.fit.beat - 1) > SameTempo) {
                        fit = local.fit;
                        beatPhase = local.beatPhase;
                    }
                }
            }
            if (fit.beat != current.fit.beat && runCount + 1 < TempoSegmentCapacity / 3) {
                if (current.end > current.first) runs[runCount++] = current;
                current = Run{first, end, fit, beatPhase};
            } else {
                current.end = end;
            }
        }
        if (current.end > current.first || runCount == 0) runs[runCount++] = current;
        // Each run at its own beat, judged away from the windows next to
        // another run (which may hold some of its notes); neighbours that
        // come out at one tempo are one run.
        for (uint32_t r = 0; r < runCount && runCount > 1; ++r) {
            uint32_t first = runs[r].first, end = runs[r].end;
            const uint32_t inner = r > 0 ? UpperBound(Onsets[first] + WindowSeconds) : first;
            const uint32_t innerEnd = r + 1 < runCount ? UpperBound(Onsets[end - 1] - WindowSeconds) : end;
            if (innerEnd > inner && innerEnd - inner >= WindowMinimumOnsets) {
                first = inner;
                end = innerEnd;
            }
            const BeatChoice own = FindBeat(first, end, r == 0 ? 0 : runs[r - 1].fit.beat);
            const Fit across = Refine(runs[r].first, runs[r].end, own.fit.beat);
            const BeatChoice placed = Assess(runs[r].first, runs[r].end, across);
            runs[r].fit = placed.fit;
            runs[r].beatPhase = placed.beatPhase;
        }
        // A run shorter than two windows that its beat does not fit well is
        // the edge of its neighbour.
        uint32_t kept = 0;
        for (uint32_t r = 0; r < runCount; ++r) {
            const bool brief = Onsets[runs[r].end - 1] - Onsets[runs[r].first] < 2 * WindowSeconds;
            const bool edge = brief && runs[r].fit.fit < 0.9 &&
                              (kept == 0 || runs[r].fit.fit < 0.1 + FitOver(runs[r].first, runs[r].end, runs[kept - 1].fit.beat,
                                                                             BestPhase(runs[r].first, runs[r].end, runs[kept - 1].fit.beat)));
            if (kept > 0 && (edge || std::fabs(runs[r].fit.beat / runs[kept - 1].fit.beat - 1) < SameTempo)) {
                runs[kept - 1].end = runs[r].end;
                continue;
            }
            runs[kept++] = runs[r];
        }
        if (kept < runCount) {
            runCount = kept;
            for (uint32_t r = 0; r < runCount && runCount > 1; ++r) {
                const BeatChoice placed = Assess(runs[r].first, runs[r].end, Refine(runs[r].first, runs[r].end, runs[r].fit.beat));
                runs[r].fit = placed.fit;
                runs[r].beatPhase = placed.beatPhase;
            }
        }
    }

    TempoMap steady{};
    steady.found = true;
    BuildMap(runs, 1, steady);
    steady.gridFit = MapGridFit(Onsets, OnsetCount, steady);
    map = steady;
    if (runCount > 1) {
        static TempoMap changing;
        changing = TempoMap{};
        changing.found = true;
        BuildMap(runs, runCount, changing);
        changing.gridFit = MapGridFit(Onsets, OnsetCount, changing);
        const double seconds = finish - changing.segments[0].time;
        if (changing.gridFit > steady.gridFit + 0.02 && (changing.count - 1) * WindowSeconds <= seconds) map = changing;
    }
}

void FormatTempo(const TempoMap& map, char* out, uint32_t size) {
    double low = 1e9, high = 0;
    for (uint32_t s = 0; s < map.count; ++s) {
        if (map.segments[s].beats != 0 && map.segments[s].beats < MinimumReportedBeats) continue; // a bridge
        const double bpm = 60.0 / map.segments[s].beat;
        low = std::fmin(low, bpm);
        high = std::fmax(high, bpm);
    }
    if (map.count == 0) low = high = 120.0;
    if (!map.found)
        std::snprintf(out, size, "Tempo: %.1f bpm, %u/4 (too few notes to tell)", low, static_cast<unsigned>(map.beatsPerBar));
    else if (high - low < 0.05)
        std::snprintf(out, size, "Tempo: %.1f bpm, %u/4", low, static_cast<unsigned>(map.beatsPerBar));
    else
        std::snprintf(out, size, "Tempo: %.1f-%.1f bpm, %u/4", low, high, static_cast<unsigned>(map.beatsPerBar));
}
