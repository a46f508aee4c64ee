// Whether the notes of the demo tune start where a recording says: at each
// note's start the recording's level at the note's own pitch rises sharply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A 16-bit PCM WAV file, mono or stereo (its left channel: the mono
// renderers sound the same on both); false (with the reason) when it is not
// one.
struct MonoRecording {
    uint32_t rate = 0;
    std::vector<int16_t> samples;
};
bool ReadMonoWav(const std::string& path, MonoRecording& recording, std::string& problem);
int32_t PeakLevel(const MonoRecording& recording);

struct DemoNote {
    double start;    // seconds
    uint32_t key;    // MIDI key
    uint32_t sample; // the demo's sample number
};
// The demo's notes file (demo_notes.txt: "voice key start length sample"
// lines and "# period <ticks>"), the tune repeated with its period, for the
// notes that start before `until` seconds. Empty when it cannot be read.
std::vector<DemoNote> ReadDemoNotes(const std::string& notesFile, double until);

// The level at the note's fundamental in the 40 ms after `at` (plus 10 ms)
// against the 40 ms before it (less 5 ms); negative where the recording does
// not hold both spans.
double KeyRise(const MonoRecording& recording, double at, uint32_t key);

constexpr double RiseRatio = 2.0; // a note that starts at least doubles its pitch's level

// The notes that rise when their starts are moved by `offset` seconds, and
// for comparison the notes that rise half the tune's 125 ms grid later, where
// no note starts.
struct OnsetAgreement {
    double offset = 0;
    uint32_t measured = 0;
    uint32_t rising = 0;
    uint32_t risingOffGrid = 0;
};
OnsetAgreement AgreementAt(const MonoRecording& recording, const std::vector<DemoNote>& notes, double offset);
// The offset from `from` to `to` (5 ms steps) at which the notes' starts stand
// out most: the most notes rise at their start less those that rise off the
// grid (of equals, the one with the most rising, then the earliest). The most
// rising alone is no measure where notes start from silence: a span that
// holds only the first milliseconds of a note already rises against the
// silence before it, so such an offset lies up to 40 ms early, and half a
// step after it the spans hold the note's own start.
OnsetAgreement BestAgreement(const MonoRecording& recording, const std::vector<DemoNote>& notes, double from, double to);
