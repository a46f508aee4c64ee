/*
 * Measures whether the notes of a tune start where a recording says they do. A WAV file becomes a
 * list of samples, and the notes file is laid out over the tune's repeats. For each note, the
 * level at its pitch is then measured shortly before and shortly after its start. One pass over
 * the notes counts the rises for a single offset, and a search repeats that pass over a range of
 * offsets. Spans outside the recording give -1, which has to be tested before the value is used as
 * a level.
 */
#include "tests/support/audio_onsets.h"

#include "tests/support/demo_tune.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>

namespace {

// Each char goes through uint8_t first: where char is signed, a byte of 0x80 or more would
// otherwise spread its sign over the higher bytes. The caller ensures that at + 3 lies within the
// string.
uint32_t Le32(const std::string& bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}
uint16_t Le16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}

// Seconds per measured span: at 32,000 Hz that is 1,280 samples, enough to tell apart frequencies
// about 25 Hz from each other.
constexpr double Span = 0.04;
constexpr double OffGrid = 0.0625; // half of the 125 ms grid of the demo's note starts

// The magnitude of one frequency over a span (Goertzel), or -1 outside.
double Band(const MonoRecording& recording, double at, double frequency) {
    const double rate = recording.rate;
    if (at < 0 || rate <= 0) return -1;
    const auto first = static_cast<size_t>(at * rate);
    const auto count = static_cast<size_t>(Span * rate);
    if (count == 0 || first + count > recording.samples.size()) return -1;
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
    double s1 = 0, s2 = 0;
    for (size_t k = first; k < first + count; ++k) {
        const double s0 = recording.samples[k] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Rounding can push the power of a near-silent span just below zero, hence the max before the
    // root. Dividing by count makes the level independent of the rate: a steady sine of amplitude
    // A gives about A / 2.
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coefficient * s1 * s2)) / double(count);
}

} // namespace

bool ReadMonoWav(const std::string& path, MonoRecording& recording, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The size test comes first, so the compares stay within the string; a file that cannot be
    // opened reads as 0 bytes and ends here too. The data chunk must follow a 16-byte fmt chunk
    // directly.
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0 ||
        bytes.compare(12, 4, "fmt ") != 0 || bytes.compare(36, 4, "data") != 0) {
        problem = "no 44-byte RIFF WAVE header in " + path + " (" + std::to_string(bytes.size()) + " bytes)";
        return false;
    }
    const uint32_t channels = Le16(bytes, 22);
    if ((channels != 1 && channels != 2) || Le16(bytes, 34) != 16) {
        problem = path + " is not mono or stereo 16-bit PCM";
        return false;
    }
    recording.rate = Le32(bytes, 24);
    recording.samples.clear();
    const size_t frameBytes = 2 * channels;
    // A stereo frame is 4 bytes, of which the first two, the left sample, are kept; an incomplete
    // last frame is dropped.
    for (size_t at = 44; at + frameBytes <= bytes.size(); at += frameBytes)
        recording.samples.push_back(static_cast<int16_t>(Le16(bytes, at)));
    return true;
}

int32_t PeakLevel(const MonoRecording& recording) {
    int32_t peak = 0;
    // Widened before abs, because the magnitude of -32768 does not fit in 16 bits.
    for (const int16_t x : recording.samples) peak = std::max(peak, std::abs(int32_t{x}));
    return peak;
}

std::vector<DemoNote> ReadDemoNotes(const std::string& notesFile, double until) {
    const DemoTune tune = ReadDemoTune(notesFile);
    std::vector<DemoNote> notes;
    // A zero period would never carry the loop below past until.
    if (tune.period == 0) return notes;
    const double period = double(tune.period) / 64000.0;
    for (uint32_t repeat = 0; repeat * period < until; ++repeat)
        for (const DemoTuneNote& note : tune.notes) {
            const double start = double(note.start) / 64000.0 + repeat * period;
            // The last pass is cut by note, not as a whole: with a period of 8 s and until at 20,
            // the third pass starts at 16 s and keeps its notes of the first 4 s.
            if (start < until) notes.push_back({start, static_cast<uint32_t>(note.key), static_cast<uint32_t>(note.sample)});
        }
    return notes;
}

double KeyRise(const MonoRecording& recording, double at, uint32_t key) {
    const double frequency = 440.0 * std::pow(2.0, (double(key) - 69) / 12);
    // The span before runs from 45 to 5 ms ahead of the start, the one after from 10 to 50 ms
    // behind it, so a note within the first 45 ms cannot be measured.
    const double before = Band(recording, at - 0.005 - Span, frequency);
    const double after = Band(recording, at + 0.01, frequency);
    if (before < 0 || after < 0) return -1;
    // The small addend keeps the ratio finite when the note starts from digital silence.
    return after / (before + 1e-3);
}

OnsetAgreement AgreementAt(const MonoRecording& recording, const std::vector<DemoNote>& notes, double offset) {
    OnsetAgreement agreement;
    agreement.offset = offset;
    for (const DemoNote& note : notes) {
        const double onGrid = KeyRise(recording, note.start + offset, note.key);
        const double offGrid = KeyRise(recording, note.start + offset + OffGrid, note.key);
        // A note is dropped unless both places can be measured, so that the two counts cover the
        // same notes.
        if (onGrid < 0 || offGrid < 0) continue;
        ++agreement.measured;
        if (onGrid >= RiseRatio) ++agreement.rising;
        if (offGrid >= RiseRatio) ++agreement.risingOffGrid;
    }
    return agreement;
}

namespace {

// How clearly the notes rise at their starts rather than anywhere: the notes
// that rise less those that rise half a grid step later.
int64_t Contrast(const OnsetAgreement& agreement) {
    // Signed, since more notes may rise off the grid than on it: 3 against 5 gives -2.
    return int64_t{agreement.rising} - int64_t{agreement.risingOffGrid};
}

} // namespace

OnsetAgreement BestAgreement(const MonoRecording& recording, const std::vector<DemoNote>& notes, double from, double to) {
    OnsetAgreement best = AgreementAt(recording, notes, from);
    // Each offset is computed from the step number, so rounding does not add up, and the 1e-9
    // keeps the end point in: 0 to 0.1 tries 21 offsets.
    for (int step = 1; from + step * 0.005 <= to + 1e-9; ++step) {
        const OnsetAgreement here = AgreementAt(recording, notes, from + step * 0.005);
        if (Contrast(here) > Contrast(best) || (Contrast(here) == Contrast(best) && here.rising > best.rising)) best = here;
    }
    return best;
}
