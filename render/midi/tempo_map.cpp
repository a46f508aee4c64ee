// The beat finder. Steps:
//  1. distinct onsets (key-ons within 2 ms are one onset, its weight the
//     number of key-ons);
//  2. a histogram of the intervals between each onset and its next eight
//     within 2 s, scored against every beat of 40-240 bpm in steps of 0.25 %
//     (the intervals need no phase): candidate beats;
//  3. their grids of 16ths, 16th triplets, 32nds and 32nd triplets, each a
//     lattice scored on its own (an onset within 10 ms of a point, or a
//     sixth of the step where that is less); each lattice's step searched
//     for the most onsets on it, on 2 s first at a coarse resolution, then
//     over a span that doubles at a resolution that halves, the phase from
//     the onsets' places in a step; the best four on the first 8 s followed
//     over the whole stretch and the one holding the most kept;
//  4. of the beats of 2 to 24 of its steps, the one in 60-180 bpm whose
//     onsets are the plainest (16ths before triplets before 32nds) and whose
//     beats carry the heaviest onsets, or a beat of three halves or four
//     thirds of it where that repeats the notes one beat later clearly more
//     often;
//  5. the bar: 3/4 when the onsets on every third beat clearly outweigh the
//     others, else 4/4; the downbeat is the beat of the bar with the most
//     key-ons (the first note's beat where it is about as heavy); bar 1
//     starts at the downbeat at or just before the first note;
//  6. windows of 8 s that the tempo fits clearly worse than it fits most of
//     the song are searched on their own; runs of windows at another tempo
//     (not a relative sharing the grid) become segments of a tempo map, each
//     run judged away from its edges, each change put where the notes before
//     it sit plainest on the old grid and those after on the new one (on a
//     tie the old tempo goes on), with a bridge of a beat or a few where the
//     old beats do not end on the new grid's beat;
//  7. a steady song that one tempo fits loosely (a driver dropping timer
//     ticks when busy) follows its drift with tempos within 1.5 % of it.
#include "render/midi/tempo_map.h"

#include <algorithm>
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
// The grids looked at: 16ths, 16th triplets, 32nds and 32nd triplets of a beat.
constexpr uint32_t Divisions[] = {4, 6, 8, 12};
// A candidate from the intervals lies within this of the true step (their
// peaks are broad and may split in two).
constexpr double CandidateReach = 0.007;
constexpr double ScreenedReach = 0.0015; // a step screened on the first seconds lies within this
constexpr uint32_t ScreenedGrids = 4;     // grids refined over the whole stretch
constexpr double FirstSpan = 2.0;         // seconds the fine search starts on, doubling
constexpr double ScreenSpan = 8.0;        // seconds the candidate grids are compared on
constexpr double SameGrid = 0.001;        // steps this close are one grid
constexpr int32_t PlateauProbes = 4;    // steps looked at each side for the middle of the best
constexpr double LeadShiftLoss = 0.002;   // of the notes on the grid: moving it to start at the first note may cost this
constexpr double StartingBeatShare = 0.95; // of the heaviest beat's key-ons: the first note's beat starts the bar
constexpr double StartOnBeat = 0.02;      // rank for a beat phase the notes start on
constexpr double DriftReach = 0.015;      // a driver's drift stays within 1.5 % of its tempo
constexpr double DriftMerge = 0.0002;     // beats this close in following the drift are one
constexpr double WindowMisfit = 0.10;     // a window fits this much worse than the song's best: searched on its own
constexpr double LaterTolerance = 0.010;  // another note one beat later: within 10 ms
constexpr double LightBeatShare = 0.45;   // every other beat this light against the rest: the beat is twice too fast

double Onsets[TempoOnsetCapacity];
uint16_t Weights[TempoOnsetCapacity];
uint32_t OnsetCount = 0;
uint32_t IntervalCounts[IntervalBins];
double IntervalValue[IntervalBins];
uint32_t IntervalWeight[IntervalBins];
uint32_t PhaseCounts[PhaseBins];
uint32_t PhasePrefix[2 * PhaseBins + 1];
uint32_t OccupiedBins[PhaseBins];
double FewPlaces[2 * (PhaseBins / 8)]; // sorted, then again one step on
TempoMap BridgedStart;

// How near a grid point an onset must be: 10 ms, or a sixth of the step
// where the step is short (a fixed share of chance hits on any fine grid).
double Tolerance(double step) { return step / 6.0 < GridTolerance ? step / 6.0 : GridTolerance; }

// The distance of x from the nearest whole number, and the part of x >= 0
// above the whole number below it. The finder's inner loops do little else,
// so these take x's whole part by conversion rather than by a call into the
// maths library; x less its whole part is exact either way.
double OffWhole(double x) {
    const double d = std::fabs(x - static_cast<double>(static_cast<int64_t>(x)));
    const double e = 1.0 - d;
    return d < e ? d : e; // no branch to mispredict
}
double FractionOf(double x) { return x - static_cast<double>(static_cast<int64_t>(x)); }
double ToleranceOf32nd(double beat) { return Tolerance(beat / 8); }

// Distance of x beats from the nearest multiple of 1/division, in seconds.
double Off(double x, double division, double beat) {
    return OffWhole(x * division) * beat / division;
}

bool OnStep(double t, double step, double phase) {
    const double x = (t - phase) / step;
    return OffWhole(x) * step <= Tolerance(step);
}

// How plainly an onset sits on the beat's grid: 16ths 1, 16th triplets 0.8,
// 32nds 0.5, 32nd triplets 0.4, off the grid 0; each at its own tolerance.
double Plainness(double t, double beat, double phase) {
    const double x = (t - phase) / beat;
    if (Off(x, 4, beat) <= Tolerance(beat / 4)) return 1.0;
    if (Off(x, 6, beat) <= Tolerance(beat / 6)) return 0.8;
    if (Off(x, 8, beat) <= Tolerance(beat / 8)) return 0.5;
    if (Off(x, 12, beat) <= Tolerance(beat / 12)) return 0.4;
    return 0.0;
}

// The same for an interval between onsets (which needs no phase), at the
// tolerance of a 32nd for the 16ths and 32nds and of a 32nd triplet for the
// triplets: the candidates' scores peak at the beats of the grid.
double IntervalPlainness(double interval, double beat) {
    const double x = interval / beat;
    const double t8 = 1.5 * std::fmin(GridTolerance, beat / 48), t12 = 1.5 * std::fmin(GridTolerance, beat / 72);
    if (Off(x, 4, beat) <= t8) return 1.0;
    if (Off(x, 6, beat) <= t12) return 0.8;
    if (Off(x, 8, beat) <= t8) return 0.5;
    if (Off(x, 12, beat) <= t12) return 0.4;
    return 0.0;
}

// A lattice of equal steps and how many onsets lie on it.
struct Grid {
    double step = 0;
    double phase = 0; // seconds: a point of the lattice
    uint32_t on = 0;
};

struct Fit {
    double beat = 0;
    double phase = 0; // a point of the beat's grid
    double fit = 0;   // fraction of the onsets on the grid
};

// The same for a few onsets, whatever the step: their places in a step,
// sorted, and a window slid from each (the histogram's cost is its bins).
Grid BestPhaseOfFew(uint32_t first, uint32_t end, double step) {
    Grid grid{step, 0, 0};
    const uint32_t count = end - first;
    const double origin = Onsets[first];
    for (uint32_t i = 0; i < count; ++i) {
        const double x = (Onsets[first + i] - origin) / step;
        FewPlaces[i] = FractionOf(x);
    }
    std::sort(FewPlaces, FewPlaces + count);
    for (uint32_t i = 0; i < count; ++i) FewPlaces[count + i] = FewPlaces[i] + 1.0;
    const double width = 2.0 * Tolerance(step) / step;
    const double* place = FewPlaces;
    uint32_t j = 0;
    // Once a window holds them all no later one can hold more.
    for (uint32_t i = 0; i < count && grid.on < count; ++i) {
        if (j < i + 1) j = i + 1;
        const double reach = place[i] + width;
        while (j < i + count && place[j] <= reach) ++j;
        if (j - i > grid.on) {
            grid.on = j - i;
            grid.phase = origin + 0.5 * (place[i] + place[j - 1]) * step;
        }
    }
    return grid;
}

// The phase of a lattice of `step` that puts the most onsets of [first, end)
// within its tolerance, from a circular histogram of the onsets' places in a
// step. The best window starts at an occupied bin, so only those are tried;
// the phase is the middle of the onsets the window holds.
Grid BestPhase(uint32_t first, uint32_t end, double step) {
    Grid grid{step, 0, 0};
    if (end <= first) return grid;
    if (end - first < PhaseBins / 8) return BestPhaseOfFew(first, end, step);
    auto bins = static_cast<uint32_t>(std::ceil(step / PhaseBin));
    if (bins > PhaseBins) bins = PhaseBins;
    if (bins < 6) bins = 6;
    const double width = step / bins;
    for (uint32_t b = 0; b < bins; ++b) PhaseCounts[b] = 0;
    const double origin = Onsets[first];
    uint32_t occupied = 0;
    for (uint32_t i = first; i < end; ++i) {
        const double x = (Onsets[i] - origin) / step;
        auto b = static_cast<uint32_t>(FractionOf(x) * bins);
        if (b >= bins) b = bins - 1;
        if (PhaseCounts[b]++ == 0) OccupiedBins[occupied++] = b;
    }
    PhasePrefix[0] = 0;
    for (uint32_t b = 0; b < 2 * bins; ++b) PhasePrefix[b + 1] = PhasePrefix[b] + PhaseCounts[b < bins ? b : b - bins];
    auto span = static_cast<uint32_t>(2.0 * Tolerance(step) / width);
    if (span >= bins) span = bins - 1;
    uint32_t bestLow = 0;
    for (uint32_t k = 0; k < occupied; ++k) {
        const uint32_t low = OccupiedBins[k];
        const uint32_t on = PhasePrefix[low + span + 1] - PhasePrefix[low];
        if (on > grid.on || (on == grid.on && low < bestLow)) {
            grid.on = on;
            bestLow = low;
        }
    }
    uint32_t high = bestLow + span;
    while (high > bestLow && PhaseCounts[high < bins ? high : high - bins] == 0) --high;
    grid.phase = origin + (0.5 * (bestLow + high) + 0.5) * width;
    return grid;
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

// The best lattice of onsets [first, end) among the steps within `probes`
// steps of `resolution` either side of `centre`, searched outwards from the
// centre, which keeps a tie (and once every onset is on the grid, nothing
// beats it); `at` gets its place in steps from the centre.
Grid ProbeAround(uint32_t first, uint32_t end, double centre, double resolution, int32_t probes, int32_t& at) {
    Grid here = BestPhase(first, end, centre);
    at = 0;
    for (int32_t k = 1; k <= probes && here.on < end - first; ++k)
        for (const int32_t side : {k, -k}) {
            const Grid probe = BestPhase(first, end, centre * (1.0 + side * resolution));
            if (probe.on > here.on) {
                here = probe;
                at = side;
            }
        }
    return here;
}

// The middle of the steps next to the best's (`at` steps from the centre)
// that hold as many onsets: the grid then sits centred in the onsets'
// spread, not at its edge.
Grid PlateauMiddle(uint32_t first, uint32_t end, double centre, double resolution, int32_t at, const Grid& best) {
    auto holdsAsMany = [&](int32_t k) { return BestPhase(first, end, centre * (1.0 + k * resolution)).on == best.on; };
    int32_t low = at, high = at;
    for (int32_t k = 1; k <= PlateauProbes && holdsAsMany(at + k); ++k) high = at + k;
    for (int32_t k = 1; k <= PlateauProbes && holdsAsMany(at - k); ++k) low = at - k;
    if (low != high) {
        const Grid middle = BestPhase(first, end, centre * (1.0 + 0.5 * (low + high) * resolution));
        if (middle.on >= best.on) return middle;
    }
    return best;
}

// The step near `step` (within `reach`, relative) that puts the most onsets
// of [first, end) on its lattice. A step off by a fraction d moves the grid
// by d times the time covered, so the search starts on the first seconds at
// a coarse resolution, then doubles the time and halves the resolution
// around the best step until it covers the whole stretch: each pass costs a
// few counts instead of a fine sweep over the whole reach.
Grid RefineGrid(uint32_t first, uint32_t end, double step, double reach, double stopSpan = 0) {
    Grid best = BestPhase(first, end, step);
    if (end - first < 4) return best;
    const double start = Onsets[first];
    double span = std::fmax(FirstSpan, 16 * step);
    for (;;) {
        const uint32_t bound = UpperBound(start + span);
        const uint32_t spanEnd = bound < end ? bound : end;
        const double covered = std::fmax(Onsets[spanEnd - 1] - start, step);
        const double resolution = Tolerance(step) / (2.0 * covered);
        const auto probes = static_cast<int32_t>(std::ceil(reach / resolution));
        const double centre = best.step;
        int32_t at = 0;
        best = ProbeAround(first, spanEnd, centre, resolution, probes, at);
        reach = 2.0 * resolution;
        if (stopSpan > 0 && span >= stopSpan) break;
        if (spanEnd >= end) return PlateauMiddle(first, end, centre, resolution, at, best);
        span *= 2.0;
    }
    return best;
}

// The histogram of the intervals between each onset of [first, end) and its
// next IntervalNeighbours, in IntervalCounts.
void CountIntervals(uint32_t first, uint32_t end) {
    for (uint32_t b = 0; b < IntervalBins; ++b) IntervalCounts[b] = 0;
    for (uint32_t i = first; i < end; ++i)
        for (uint32_t j = i + 1; j < end && j <= i + IntervalNeighbours; ++j) {
            const double d = Onsets[j] - Onsets[i];
            const auto b = static_cast<uint32_t>(std::lround(d / IntervalBin));
            if (b >= IntervalBins) break;
            ++IntervalCounts[b];
        }
}

// The most frequent intervals: those of at least a 512th of the largest
// count, at most ScannedIntervals of them, into IntervalValue and
// IntervalWeight; returns their number.
uint32_t TakeFrequentIntervals() {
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
    return used;
}

// Every beat of 40-240 bpm in steps of CandidateStep, scored by how plainly
// the `used` frequent intervals fall on it; returns their number.
constexpr uint32_t ScoredBeatLimit = 740;
uint32_t ScoreBeats(uint32_t used, double* beats, double* scores) {
    uint32_t steps = 0;
    for (double bpm = SlowestBeatBpm; bpm <= FastestBeatBpm && steps < ScoredBeatLimit; bpm *= CandidateStep) {
        const double beat = 60.0 / bpm;
        double on = 0;
        for (uint32_t k = 0; k < used; ++k) on += IntervalWeight[k] * IntervalPlainness(IntervalValue[k], beat);
        beats[steps] = beat;
        scores[steps++] = on;
    }
    return steps;
}

// The beats of the highest local maxima of the scores, at most
// CandidateLimit, highest first; returns their number.
uint32_t HighestPeaks(const double* beats, const double* scores, uint32_t steps, double* candidates) {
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

// Candidate beats from the intervals between onsets of [first, end).
uint32_t FindCandidates(uint32_t first, uint32_t end, double* candidates) {
    CountIntervals(first, end);
    const uint32_t used = TakeFrequentIntervals();
    static double scores[ScoredBeatLimit];
    static double beats[ScoredBeatLimit];
    const uint32_t steps = ScoreBeats(used, beats, scores);
    return HighestPeaks(beats, scores, steps, candidates);
}

struct BeatChoice {
    Fit fit;
    double beatPhase = 0; // a beat (not only a point of its grid)
    double rank = 0;
    uint32_t division = 4; // the grid's steps a beat
};

bool InBeatRange(double beat) { return beat >= 60.0 / FastestBeatBpm * 0.999 && beat <= 60.0 / SlowestBeatBpm * 1.001; }

// The share of the key-ons that fall on the beats of a grid whose beat 0 is
// at `phase`.
double Salience(uint32_t first, uint32_t end, double beat, double phase, uint32_t stride) {
    double on = 0, total = 0;
    const double tolerance = Tolerance(beat / 4);
    for (uint32_t i = first; i < end; i += stride) {
        total += Weights[i];
        const double x = (Onsets[i] - phase) / beat;
        if (OffWhole(x) * beat <= tolerance) on += Weights[i];
    }
    return total > 0 ? on / total : 0;
}

// The share of onsets with another onset one beat later: the musical beat
// repeats what it carries, a beat of three halves or four thirds of it does
// not (and a swung or dotted rhythm fits both grids alike).
double RepeatsABeatLater(uint32_t first, uint32_t end, double beat, uint32_t stride) {
    uint32_t repeated = 0, looked = 0;
    uint32_t j = first;
    for (uint32_t i = first; i < end; i += stride, ++looked) {
        const double target = Onsets[i] + beat;
        if (target > Onsets[end - 1] + LaterTolerance) break;
        if (j < i) j = i;
        while (j < end && Onsets[j] < target - LaterTolerance) ++j;
        repeated += j < end && Onsets[j] <= target + LaterTolerance ? 1 : 0;
    }
    return looked > 0 ? static_cast<double>(repeated) / looked : 0;
}

// The key-ons on the lighter of a beat's two sets of alternate beats, as a
// share of those on the heavier.
double AlternateBeatsShare(uint32_t first, uint32_t end, double beat, double phase) {
    double sums[2] = {0, 0};
    const double tolerance = Tolerance(beat / 4);
    const uint32_t stride = (end - first) / AssessedOnsets + 1;
    for (uint32_t i = first; i < end; i += stride) {
        const double x = (Onsets[i] - phase) / beat;
        const double n = std::floor(x + 0.5);
        if (std::fabs(x - n) * beat > tolerance) continue;
        sums[static_cast<int64_t>(n) & 1] += Weights[i];
    }
    const double heavier = std::fmax(sums[0], sums[1]);
    return heavier > 0 ? std::fmin(sums[0], sums[1]) / heavier : 1.0;
}

// The best grid of a beat over [first, end): each division scored on its
// own, at its own tolerance; a coarser division wins a tie.
Grid BestDivision(uint32_t first, uint32_t end, double beat, uint32_t& division, double reach) {
    Grid best{};
    division = Divisions[0];
    for (const uint32_t d : Divisions) {
        const Grid grid = reach > 0 ? RefineGrid(first, end, beat / d, reach) : BestPhase(first, end, beat / d);
        if (grid.on > best.on) {
            best = grid;
            division = d;
        }
    }
    return best;
}

// Where the beat lies among the points of its grid: the one whose onsets
// are plainest (triplets are triplets of the beat) and whose beats carry the
// most key-ons.
BeatChoice Assess(uint32_t first, uint32_t end, const Grid& grid, uint32_t division) {
    const double beat = grid.step * division;
    BeatChoice choice{Fit{beat, grid.phase, static_cast<double>(grid.on) / (end - first)}, grid.phase, -1, division};
    const uint32_t stride = (end - first) / AssessedOnsets + 1;
    for (uint32_t shift = 0; shift < division; ++shift) {
        const double phase = grid.phase + shift * grid.step;
        double plain = 0;
        uint32_t looked = 0;
        for (uint32_t i = first; i < end; i += stride, ++looked) plain += Plainness(Onsets[i], beat, phase);
        // Of phases that explain the notes as well, the one the stretch starts on.
        const double x = (Onsets[first] - phase) / beat;
        const double starts = OffWhole(x) * beat <= Tolerance(beat / 4) ? StartOnBeat : 0.0;
        const double rank = plain / looked + Salience(first, end, beat, phase, stride) + starts;
        if (rank <= choice.rank) continue;
        choice.fit.phase = phase;
        choice.beatPhase = phase;
        choice.rank = rank;
    }
    return choice;
}

// The beat near `beat` over [first, end) at its best division and phase.
BeatChoice PlaceBeat(uint32_t first, uint32_t end, double beat, double reach) {
    uint32_t division = 4;
    const Grid grid = BestDivision(first, end, beat, division, reach);
    return Assess(first, end, grid, division);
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
    // The excerpt's grid, followed over the rest.
    const double step = excerpt.fit.beat / excerpt.division;
    const double covered = Onsets[first + SelectionOnsets - 1] - Onsets[first] + step;
    const Grid grid = RefineGrid(first, end, step, 2 * Tolerance(step) / covered);
    return Assess(first, end, grid, excerpt.division);
}

// The lattices the candidate beats suggest (and the beat `near`, where it is
// given), each of its divisions refined on the first ScreenSpan seconds of
// [first, end); a step one of them already has counts once. Returns their
// number.
constexpr uint32_t CandidateGridLimit = (CandidateLimit + 1) * (sizeof Divisions / sizeof Divisions[0]);
uint32_t CandidateGrids(uint32_t first, uint32_t end, double near, Grid* grids) {
    double candidates[CandidateLimit + 1];
    uint32_t found = FindCandidates(first, end, candidates);
    if (near > 0) candidates[found++] = near;
    uint32_t count = 0;
    for (uint32_t c = 0; c < found; ++c)
        for (const uint32_t d : Divisions) {
            const double step = candidates[c] / d;
            bool known = false;
            for (uint32_t k = 0; k < count && !known; ++k) known = std::fabs(grids[k].step / step - 1) < SameGrid;
            if (!known) grids[count++] = RefineGrid(first, end, step, CandidateReach, ScreenSpan);
        }
    return count;
}

// The most promising grids on the first seconds, refined over all of
// [first, end): the one that holds the most onsets (a coarser step wins a
// tie). Sorts the grids.
Grid BestScreenedGrid(uint32_t first, uint32_t end, Grid* grids, uint32_t count) {
    for (uint32_t a = 1; a < count; ++a)
        for (uint32_t b = a; b > 0; --b) {
            const bool before = grids[b].on > grids[b - 1].on || (grids[b].on == grids[b - 1].on && grids[b].step > grids[b - 1].step);
            if (!before) break;
            const Grid swap = grids[b];
            grids[b] = grids[b - 1];
            grids[b - 1] = swap;
        }
    const uint32_t screened = count < ScreenedGrids ? count : ScreenedGrids;
    Grid best{};
    for (uint32_t g = 0; g < screened; ++g) {
        const Grid grid = RefineGrid(first, end, grids[g].step, ScreenedReach);
        if (grid.on > best.on || (grid.on == best.on && grid.step > best.step)) best = grid;
    }
    return best;
}

// The beats the grid allows (2 to 24 of its steps) within 40-240 bpm, each
// assessed; returns their number.
constexpr uint32_t StepsABeat[] = {2, 3, 4, 6, 8, 12, 16, 24};
constexpr uint32_t BeatChoiceLimit = sizeof StepsABeat / sizeof StepsABeat[0];
uint32_t BeatsOfGrid(uint32_t first, uint32_t end, const Grid& grid, double near, BeatChoice* choices) {
    uint32_t choiceCount = 0;
    for (const uint32_t k : StepsABeat) {
        const double beat = grid.step * k;
        if (!InBeatRange(beat)) continue;
        BeatChoice choice = Assess(first, end, grid, k);
        // A later part of a song keeps to a beat near the one before when that fits as well.
        if (near > 0 && std::fabs(std::log(beat / near)) < NearBeat) choice.rank += 0.5;
        choices[choiceCount++] = choice;
    }
    return choiceCount;
}

// The plainest of the choices whose beat is in the pool (a faster beat wins
// a near tie); `count` when the pool is empty.
template <typename InPool>
uint32_t Plainest(const BeatChoice* choices, uint32_t count, InPool inPool) {
    uint32_t chosen = count;
    for (uint32_t c = 0; c < count; ++c) {
        if (!inPool(choices[c].fit.beat)) continue;
        if (chosen == count || choices[c].rank > choices[chosen].rank + 0.02 ||
            (choices[c].rank > choices[chosen].rank - 0.02 && choices[c].fit.beat > choices[chosen].fit.beat * 1.01))
            chosen = c;
    }
    return chosen;
}

// In 60-180 bpm: the plainest beat, or where that lies outside, its half or
// double (a song of 16ths at 205 bpm is one of 32nds at 102.5, not of
// triplets at 136.7).
uint32_t PlainestInPreferredRange(const BeatChoice* choices, uint32_t count) {
    const uint32_t top = Plainest(choices, count, [](double) { return true; });
    const double topBeat = choices[top].fit.beat;
    uint32_t chosen = Plainest(choices, count, [&](double beat) {
        const double octaves = std::log2(beat / topBeat);
        return InPreferredRange(beat) && std::fabs(octaves - std::nearbyint(octaves)) < 0.01;
    });
    if (chosen == count) chosen = Plainest(choices, count, [](double beat) { return InPreferredRange(beat); });
    if (chosen == count) chosen = top;
    return chosen;
}

// A beat whose every other beat is light (kick and snare on one, only the
// hats on the other) is the song's 8ths: its half is the beat.
uint32_t HalfOfLightBeats(uint32_t first, uint32_t end, const BeatChoice* choices, uint32_t count, uint32_t chosen) {
    for (uint32_t c = 0; c < count; ++c) {
        if (std::fabs(choices[c].fit.beat / choices[chosen].fit.beat / 2 - 1) >= 0.01 || !InPreferredRange(choices[c].fit.beat))
            continue;
        if (AlternateBeatsShare(first, end, choices[chosen].fit.beat, choices[chosen].beatPhase) <= LightBeatShare) chosen = c;
        break;
    }
    return chosen;
}

// Of the chosen beat and its relatives by three halves and four thirds, the
// one that repeats its notes a beat later clearly more often.
uint32_t RelativeRepeatedLater(uint32_t first, uint32_t end, const BeatChoice* choices, uint32_t count, uint32_t chosen) {
    const uint32_t stride = (end - first) / AssessedOnsets + 1;
    const double repeats = RepeatsABeatLater(first, end, choices[chosen].fit.beat, stride);
    uint32_t relative = chosen;
    double relativeRepeats = repeats;
    for (uint32_t c = 0; c < count; ++c) {
        const double ratio = choices[c].fit.beat / choices[chosen].fit.beat;
        bool related = false;
        for (const double r : {1.5, 2.0 / 3, 4.0 / 3, 0.75}) related |= std::fabs(ratio / r - 1) < 0.01;
        if (!related) continue;
        const double share = RepeatsABeatLater(first, end, choices[c].fit.beat, stride);
        if (share > relativeRepeats + 0.2) {
            relative = c;
            relativeRepeats = share;
        }
    }
    return relative;
}

// The lattices the candidate beats suggest, each refined over [first, end)
// and the best of them made a beat: of the beats it allows (2 to 24 of its
// steps), the one in 60-180 bpm whose onsets are plainest and whose beats
// carry the most key-ons, a beat of three halves or four thirds of it
// instead where that repeats its notes a beat later clearly more often.
BeatChoice FindBeatIn(uint32_t first, uint32_t end, double near) {
    Grid grids[CandidateGridLimit];
    const uint32_t count = CandidateGrids(first, end, near, grids);
    if (count == 0) return BeatChoice{Fit{0.5, 0, 0}, 0, 0};
    const Grid best = BestScreenedGrid(first, end, grids, count);
    BeatChoice choices[BeatChoiceLimit];
    const uint32_t choiceCount = BeatsOfGrid(first, end, best, near, choices);
    if (choiceCount == 0) return PlaceBeat(first, end, 0.5, 0);
    uint32_t chosen = PlainestInPreferredRange(choices, choiceCount);
    chosen = HalfOfLightBeats(first, end, choices, choiceCount, chosen);
    return choices[RelativeRepeatedLater(first, end, choices, choiceCount, chosen)];
}

// The fraction of onsets [first, end) on the beat's best grid.
double BestFit(uint32_t first, uint32_t end, double beat) {
    if (end <= first) return 0;
    uint32_t division = 4;
    return static_cast<double>(BestDivision(first, end, beat, division, 0).on) / (end - first);
}

// Two beats related by 2, 3/2, 4/3 (or 3, 4) whose grids keep one period:
// a passage judged alone often fits one of them a note better than the
// other, which is no change of the song's tempo.
bool SharesTheGrid(double beat, double other) {
    const double ratio = beat / other;
    for (const double r : {0.5, 2.0, 2.0 / 3, 1.5, 0.75, 4.0 / 3, 1.0 / 3, 3.0, 0.25, 4.0})
        if (std::fabs(ratio / r - 1) < SameGrid) return true;
    return false;
}

// The key-ons on each beat of a bar of three and of four (onsets on the beat
// within a 32nd's tolerance).
void WeighBeatsOfBars(uint32_t first, uint32_t end, double beat, double beatPhase, double* three, double* four) {
    const double tolerance = ToleranceOf32nd(beat);
    for (uint32_t i = first; i < end; ++i) {
        const double x = (Onsets[i] - beatPhase) / beat;
        const double n = std::nearbyint(x);
        if (std::fabs(x - n) * beat > tolerance) continue;
        const auto index = static_cast<int64_t>(n);
        three[((index % 3) + 3) % 3] += Weights[i];
        four[((index % 4) + 4) % 4] += Weights[i];
    }
}

// The heaviest of a bar's n beats (`at`), and how much it outweighs the
// average beat (1 without key-ons).
double StrongestBeat(const double* sums, uint32_t n, uint32_t& at) {
    double total = 0;
    at = 0;
    for (uint32_t k = 0; k < n; ++k) {
        total += sums[k];
        if (sums[k] > sums[at]) at = k;
    }
    return total > 0 ? sums[at] * n / total : 1.0;
}

// 3 when the key-ons on every third beat clearly outweigh the rest, else 4;
// `downbeat` gets the first beat of the bar.
uint8_t ChooseBar(uint32_t first, uint32_t end, double beat, double beatPhase, double& downbeat) {
    double three[3] = {0, 0, 0}, four[4] = {0, 0, 0, 0};
    WeighBeatsOfBars(first, end, beat, beatPhase, three, four);
    const double tolerance = ToleranceOf32nd(beat);
    uint32_t at3 = 0, at4 = 0;
    const double contrast3 = StrongestBeat(three, 3, at3);
    const double contrast4 = StrongestBeat(four, 4, at4);
    const bool threes = contrast3 > 1.3 && contrast3 > 1.25 * contrast4;
    // A song that starts on a beat about as heavy as the heaviest starts its
    // first bar there.
    const double x = (Onsets[first] - beatPhase) / beat;
    if (std::fabs(x - std::nearbyint(x)) * beat <= tolerance) {
        const auto index = static_cast<int64_t>(std::nearbyint(x));
        const uint32_t n = threes ? 3 : 4;
        const auto start = static_cast<uint32_t>(((index % n) + n) % n);
        const double* sums = threes ? three : four;
        if (sums[start] >= StartingBeatShare * sums[threes ? at3 : at4]) (threes ? at3 : at4) = start;
    }
    downbeat = beatPhase + (threes ? at3 : at4) * beat;
    return threes ? 3 : 4;
}

// Puts beat 0 on the last downbeat at or just before the first onset: the
// first bar is the one the song starts in.
double FirstDownbeat(double downbeat, double bar, double firstOnset, double tolerance) {
    const double bars = std::floor((firstOnset + tolerance - downbeat) / bar);
    return downbeat + bars * bar;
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

// The map's first segment, at the first run's beat from the first downbeat
// at or just before the first onset, and its bar.
void StartMap(const Run& run, TempoMap& map) {
    map.count = 1;
    map.segments[0] = TempoSegment{0, run.fit.beat, 0};
    double downbeat = 0;
    map.beatsPerBar = ChooseBar(run.first, run.end, run.fit.beat, run.beatPhase, downbeat);
    const double beat = run.fit.beat;
    const double first = FirstDownbeat(downbeat, map.beatsPerBar * beat, Onsets[0], ToleranceOf32nd(beat));
    map.segments[0].time = first;
    // The first note a little before the downbeat (the grid lies in the
    // middle of the notes' spread) starts the bar: the grid moves to it
    // where that keeps the notes on it, else the first beat is that much
    // longer.
    const double early = first - Onsets[0];
    if (early > 0) {
        map.segments[0].time = Onsets[0];
        if (InBeatRange(beat + early)) {
            TempoMap& bridged = BridgedStart;
            bridged = map;
            bridged.segments[0] = TempoSegment{Onsets[0], beat + early, 1};
            bridged.segments[bridged.count++] = TempoSegment{first + beat, beat, 0};
            const uint32_t notes = run.end - run.first;
            if (MapGridFit(Onsets + run.first, notes, map) < MapGridFit(Onsets + run.first, notes, bridged) - LeadShiftLoss)
                map = bridged;
        }
    }
}

// Where the tempo changes from run `before` to run `after`: the split of the
// neighbouring windows with the most onsets on their grids, the index of the
// first onset at the new tempo.
uint32_t ChangeOfTempo(const Run& before, const Run& after) {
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
    return split;
}

// The tempo map of the runs; runs after the first change at their first onset
// that fits the new grid better than the old.
void BuildMap(const Run* runs, uint32_t count, TempoMap& map) {
    StartMap(runs[0], map);
    for (uint32_t r = 1; r < count; ++r) {
        const Run& after = runs[r];
        const uint32_t split = ChangeOfTempo(runs[r - 1], after);
        if (split >= OnsetCount) continue;
        // The new grid's last beat at or before that onset.
        const double t = Onsets[split];
        const double beatsIn = std::floor((t - after.beatPhase) / after.fit.beat + ToleranceOf32nd(after.fit.beat) / after.fit.beat);
        AppendSegment(map, after.beatPhase + beatsIn * after.fit.beat, after.fit.beat);
    }
}


// How well the beat fits the windows of the song that it fits well (three
// in four fit worse): jitter lowers every window alike, a change of tempo
// only those after it.
double WellFittingWindows(double start, double finish, double beat) {
    constexpr uint32_t Levels = 101;
    uint32_t windows[Levels] = {};
    uint32_t counted = 0;
    for (double at = start; at <= finish; at += WindowSeconds) {
        const uint32_t first = UpperBound(at), end = UpperBound(at + WindowSeconds);
        if (end - first < WindowMinimumOnsets) continue;
        ++windows[static_cast<uint32_t>(std::nearbyint(BestFit(first, end, beat) * (Levels - 1)))];
        ++counted;
    }
    uint32_t above = 0;
    for (uint32_t level = Levels; level-- > 0;) {
        above += windows[level];
        if (above * 4 >= counted) return static_cast<double>(level) / (Levels - 1);
    }
    return 1.0;
}

// The onsets of [first, end) on the lattice of `step` through `phase`.
uint32_t CountOnStep(uint32_t first, uint32_t end, double step, double phase) {
    uint32_t on = 0;
    for (uint32_t i = first; i < end; ++i) on += OnStep(Onsets[i], step, phase) ? 1 : 0;
    return on;
}

// The beat within `probes` steps of `resolution` either side of `beat` that
// puts the most of onsets [first, end) on the grid going on from `anchor`:
// the middle of the first run of beats that do as well.
double DriftedBeat(uint32_t first, uint32_t end, double anchor, double beat, uint32_t division, double resolution, int32_t probes) {
    uint32_t best = 0;
    int32_t low = 0, high = 0;
    for (int32_t k = -probes; k <= probes; ++k) {
        const double candidate = beat * (1.0 + k * resolution);
        const uint32_t on = CountOnStep(first, end, candidate / division, anchor);
        if (on > best) {
            best = on;
            low = high = k;
        } else if (on == best && high == k - 1) {
            high = k;
        }
    }
    return beat * (1.0 + 0.5 * (low + high) * resolution);
}

// A driver that drops timer counts when it is busy runs slow by passage, a
// fraction of a percent: one tempo over the song then misfits its parts.
// From the map's last segment on, each stretch of about WindowSeconds (whole
// bars) gets the beat within DriftReach of the song's that puts the most of
// its onsets on the grid that goes on from where the last stretch ended (the
// middle of the beats that do as well); beats that hardly differ go on as
// one segment.
void FollowDrift(TempoMap& map, double beat, uint32_t division) {
    const double bar = map.beatsPerBar * beat;
    const auto bars = static_cast<uint32_t>(std::fmax(1.0, std::nearbyint(WindowSeconds / bar)));
    const uint32_t windowBeats = bars * map.beatsPerBar;
    const double finish = Onsets[OnsetCount - 1];
    const double resolution = Tolerance(beat / division) / (2.0 * windowBeats * beat);
    const auto probes = static_cast<int32_t>(std::ceil(DriftReach / resolution));
    while (map.count + 1 < TempoSegmentCapacity) {
        TempoSegment& last = map.segments[map.count - 1];
        const double anchor = last.time;
        if (anchor + windowBeats * beat * (1 - DriftReach) > finish) break;
        const uint32_t first = UpperBound(anchor - GridTolerance);
        const uint32_t end = UpperBound(anchor + windowBeats * beat * (1 + DriftReach) + GridTolerance);
        const double found =
            end - first >= WindowMinimumOnsets ? DriftedBeat(first, end, anchor, beat, division, resolution, probes) : last.beat;
        const double next = anchor + windowBeats * found;
        if (std::fabs(found / last.beat - 1) < DriftMerge && map.count > 1 && map.segments[map.count - 2].beats >= MinimumReportedBeats) {
            // The same beat goes on: the segment before takes the stretch.
            TempoSegment& before = map.segments[map.count - 2];
            const double beats = (next - before.time) / before.beat;
            if (std::fabs(beats - std::nearbyint(beats)) * before.beat < 0.0005) {
                before.beats = static_cast<uint32_t>(std::nearbyint(beats));
                last.time = next;
                continue;
            }
        }
        last.beat = found;
        last.beats = windowBeats;
        map.segments[map.count++] = TempoSegment{next, found, 0};
    }
}

// Echoes: the delays between a key-on and a quieter one of its sound, in
// steps of MergeTicks.
constexpr uint32_t EchoShortest = 30 * 64;   // 30 ms
constexpr uint32_t EchoLongest = 500 * 64;   // 500 ms
constexpr uint32_t EchoBins = EchoLongest / MergeTicks + 2;
constexpr uint32_t EchoNeighbours = 64;      // later key-ons looked at for each
constexpr uint32_t EchoLeast = 16;
constexpr uint32_t EchoShareOfKeyOns = 10;   // the echoes: at least one in this many key-ons
uint32_t EchoDelays[EchoBins];
constexpr uint32_t EchoMarkCapacity = 2 * TempoOnsetCapacity;
uint64_t EchoMarks[EchoMarkCapacity / 64];

// An echo plays at most seven tenths of its note's level.
bool Quieter(uint8_t echo, uint8_t note) { return echo * 10u <= note * 7u; }

// The first key-on after key-on i at the delay (give or take one step) of
// the same sound and quieter, or count.
uint32_t EchoOf(const uint32_t* times, const uint16_t* sounds, const uint8_t* levels, uint32_t count, uint32_t i,
                uint32_t delayBin) {
    for (uint32_t j = i + 1; j < count && j <= i + EchoNeighbours; ++j) {
        const uint32_t delay = times[j] - times[i];
        if (delay > EchoLongest + MergeTicks) break;
        const uint32_t bin = (delay + MergeTicks / 2) / MergeTicks;
        if (bin + 1 >= delayBin && bin <= delayBin + 1 && sounds[j] == sounds[i] && Quieter(levels[j], levels[i]))
            return j;
    }
    return count;
}

// The delays from each key-on to the quieter key-ons of its sound among its
// next EchoNeighbours, within 30-500 ms, counted in EchoDelays.
void CountEchoDelays(const uint32_t* keyOnTimes, const uint16_t* sounds, const uint8_t* levels, uint32_t count) {
    for (uint32_t& bin : EchoDelays) bin = 0;
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t j = i + 1; j < count && j <= i + EchoNeighbours; ++j) {
            if (keyOnTimes[j] < keyOnTimes[i]) break; // out of order: not looked at
            const uint32_t delay = keyOnTimes[j] - keyOnTimes[i];
            if (delay > EchoLongest) break;
            if (delay < EchoShortest || sounds[j] != sounds[i] || !Quieter(levels[j], levels[i])) continue;
            ++EchoDelays[(delay + MergeTicks / 2) / MergeTicks];
        }
}

// The delay most repeated (a step and its neighbours: the driver's ticks
// fall either side of a step's edge): its bin, and how often.
uint32_t MostRepeatedDelay(uint32_t& delayBin) {
    uint32_t most = 0;
    for (uint32_t b = 1; b + 1 < EchoBins; ++b) {
        const uint32_t around = EchoDelays[b - 1] + EchoDelays[b] + EchoDelays[b + 1];
        if (around > most) {
            most = around;
            delayBin = b;
        }
    }
    return most;
}

bool IsMarkedEcho(uint32_t i) { return (EchoMarks[i / 64] >> (i % 64) & 1) != 0; }

// Each of the first `marked` key-ons that is no echo itself marks its echo
// at that delay.
void MarkEchoes(const uint32_t* keyOnTimes, const uint16_t* sounds, const uint8_t* levels, uint32_t marked, uint32_t delayBin) {
    for (uint32_t w = 0; w < (marked + 63) / 64; ++w) EchoMarks[w] = 0;
    for (uint32_t i = 0; i < marked; ++i) {
        if (IsMarkedEcho(i)) continue;
        const uint32_t j = EchoOf(keyOnTimes, sounds, levels, marked, i, delayBin);
        if (j < marked) EchoMarks[j / 64] |= uint64_t{1} << (j % 64);
    }
}

// The key-ons as onsets (seconds, in order), each with the number of
// key-ons within MergeTicks of it as its weight, at most TempoOnsetCapacity.
void GatherOnsets(const uint32_t* keyOnTimes, uint32_t count) {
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
}

// The window [first, end) as a run: at the current run's beat, or at a beat
// of its own where the current beat fits it clearly worse than it fits the
// song's well-fitting windows and a beat of another grid fits it clearly
// better.
Run WindowRun(uint32_t first, uint32_t end, const Run& current, double wellFitting) {
    Run window{first, end, current.fit, current.beatPhase};
    if (end - first < WindowMinimumOnsets) return window;
    const double here = BestFit(first, end, current.fit.beat);
    // A window the beat fits about as well as the song's best is no change.
    if (here < 0.97 && here < wellFitting - WindowMisfit) {
        const BeatChoice local = FindBeat(first, end, current.fit.beat);
        if (local.fit.fit > here + 0.05 && std::fabs(local.fit.beat / current.fit.beat - 1) > SameTempo &&
            !SharesTheGrid(local.fit.beat, current.fit.beat)) {
            window.fit = local.fit;
            window.beatPhase = local.beatPhase;
        }
    }
    return window;
}

// The song's windows of WindowSeconds, from the song's beat `whole` on, as
// runs: a window at another beat than the run before starts a run of its own
// (while there is room for its segments). Returns the number of runs.
uint32_t SplitIntoRuns(const BeatChoice& whole, Run* runs) {
    const double start = Onsets[0], finish = Onsets[OnsetCount - 1];
    uint32_t runCount = 0;
    Run current{0, 0, whole.fit, whole.beatPhase};
    const double wellFitting = WellFittingWindows(start, finish, whole.fit.beat);
    for (double at = start; at <= finish; at += WindowSeconds) {
        const uint32_t first = UpperBound(at), end = UpperBound(at + WindowSeconds);
        const Run window = WindowRun(first, end, current, wellFitting);
        if (window.fit.beat != current.fit.beat && runCount + 1 < TempoSegmentCapacity / 3) {
            if (current.end > current.first) runs[runCount++] = current;
            current = window;
        } else {
            current.end = end;
        }
    }
    if (current.end > current.first || runCount == 0) runs[runCount++] = current;
    return runCount;
}

// Each run at its own beat, judged away from the windows next to another run
// (which may hold some of its notes).
void JudgeEachRun(Run* runs, uint32_t runCount) {
    for (uint32_t r = 0; r < runCount && runCount > 1; ++r) {
        uint32_t first = runs[r].first, end = runs[r].end;
        const uint32_t inner = r > 0 ? UpperBound(Onsets[first] + WindowSeconds) : first;
        const uint32_t innerEnd = r + 1 < runCount ? UpperBound(Onsets[end - 1] - WindowSeconds) : end;
        if (innerEnd > inner && innerEnd - inner >= WindowMinimumOnsets) {
            first = inner;
            end = innerEnd;
        }
        const BeatChoice own = FindBeat(first, end, r == 0 ? 0 : runs[r - 1].fit.beat);
        const BeatChoice placed = PlaceBeat(runs[r].first, runs[r].end, own.fit.beat, ScreenedReach);
        runs[r].fit = placed.fit;
        runs[r].beatPhase = placed.beatPhase;
    }
}

// Neighbours that come out at one tempo are one run, and a run shorter than
// two windows that its beat does not fit well is the edge of its neighbour;
// the runs joined are placed again. Returns the number of runs left.
uint32_t JoinRuns(Run* runs, uint32_t runCount) {
    uint32_t kept = 0;
    for (uint32_t r = 0; r < runCount; ++r) {
        const bool brief = Onsets[runs[r].end - 1] - Onsets[runs[r].first] < 2 * WindowSeconds;
        const bool edge = brief && runs[r].fit.fit < 0.9 &&
                          (kept == 0 || runs[r].fit.fit < 0.1 + BestFit(runs[r].first, runs[r].end, runs[kept - 1].fit.beat));
        const double before = kept > 0 ? runs[kept - 1].fit.beat : 0;
        if (kept > 0 && (edge || std::fabs(runs[r].fit.beat / before - 1) < SameTempo || SharesTheGrid(runs[r].fit.beat, before))) {
            runs[kept - 1].end = runs[r].end;
            continue;
        }
        runs[kept++] = runs[r];
    }
    if (kept == runCount) return kept;
    for (uint32_t r = 0; r < kept && kept > 1; ++r) {
        const BeatChoice placed = PlaceBeat(runs[r].first, runs[r].end, runs[r].fit.beat, ScreenedReach);
        runs[r].fit = placed.fit;
        runs[r].beatPhase = placed.beatPhase;
    }
    return kept;
}

// The map of the first `count` runs, with its grid fit.
void MapOfRuns(const Run* runs, uint32_t count, TempoMap& map) {
    map = TempoMap{};
    map.found = true;
    BuildMap(runs, count, map);
    map.gridFit = MapGridFit(Onsets, OnsetCount, map);
}

// The map follows the drift of the steady song of `run` where that puts
// clearly more of the onsets on its grid.
void FollowSteadyDrift(const Run& run, TempoMap& map) {
    static TempoMap following;
    following = map;
    uint32_t division = 4;
    BestDivision(run.first, run.end, run.fit.beat, division, 0);
    FollowDrift(following, map.segments[map.count - 1].beat, division);
    following.gridFit = MapGridFit(Onsets, OnsetCount, following);
    if (following.gridFit > map.gridFit + 0.03) map = following;
}

} // namespace

uint32_t LeaveOutEchoes(uint32_t* keyOnTimes, const uint16_t* sounds, const uint8_t* levels, uint32_t count) {
    CountEchoDelays(keyOnTimes, sounds, levels, count);
    uint32_t delayBin = 0;
    const uint32_t most = MostRepeatedDelay(delayBin);
    if (most < EchoLeast || most * EchoShareOfKeyOns < count) return count;
    // Each note's echo marked (an echo has none of its own), then the rest
    // moved to the front; key-ons past the marks' capacity are kept.
    const uint32_t marked = count < EchoMarkCapacity ? count : EchoMarkCapacity;
    MarkEchoes(keyOnTimes, sounds, levels, marked, delayBin);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (i >= marked || !IsMarkedEcho(i)) keyOnTimes[kept++] = keyOnTimes[i];
    return kept;
}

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
    // Each division on its own, the best of them.
    uint32_t best = 0;
    for (const uint32_t d : Divisions) {
        uint32_t on = 0;
        uint32_t s = 0;
        for (uint32_t i = 0; i < count; ++i) {
            while (s + 1 < map.count && onsets[i] >= map.segments[s + 1].time - Tolerance(map.segments[s + 1].beat / 8)) ++s;
            on += OnStep(onsets[i], map.segments[s].beat / d, map.segments[s].time) ? 1 : 0;
        }
        best = on > best ? on : best;
    }
    return static_cast<double>(best) / count;
}

void RoundToMicroseconds(TempoMap& map) {
    for (uint32_t s = 0; s < map.count; ++s) {
        map.segments[s].beat = std::nearbyint(map.segments[s].beat * 1e6) / 1e6;
        if (s > 0) map.segments[s].time = map.segments[s - 1].time + map.segments[s - 1].beats * map.segments[s - 1].beat;
    }
}

void DetectTempo(const uint32_t* keyOnTimes, uint32_t count, TempoMap& map) {
    GatherOnsets(keyOnTimes, count);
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
    const bool byWindows = finish - start >= 3 * WindowSeconds;
    if (byWindows) {
        runCount = SplitIntoRuns(whole, runs);
        JudgeEachRun(runs, runCount);
        runCount = JoinRuns(runs, runCount);
    }

    TempoMap steady;
    MapOfRuns(runs, 1, steady);
    map = steady;
    if (runCount > 1) {
        static TempoMap changing;
        MapOfRuns(runs, runCount, changing);
        const double seconds = finish - changing.segments[0].time;
        if (changing.gridFit > steady.gridFit + 0.02 && (changing.count - 1) * WindowSeconds <= seconds) map = changing;
    }
    // A steady song's drift (a song of tempo changes keeps its map).
    if (map.count == steady.count && map.gridFit < 0.97 && byWindows) FollowSteadyDrift(runs[0], map);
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
