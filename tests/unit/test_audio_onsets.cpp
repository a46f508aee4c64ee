// The toolkit's onset measure (tests/support/audio_onsets) on recordings made
// up of tones: it finds the offset at which a recording's notes start, also
// where each note starts from silence, and a sound whose level rises all the
// time does not pass for notes starting on their grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/audio_onsets.h"

namespace {

constexpr uint32_t Rate = 32000;
constexpr double Lead = 0.065; // how much later than the note list the tones start

// Notes three grid steps (125 ms) apart, at changing keys.
std::vector<DemoNote> GridNotes() {
    constexpr uint32_t Keys[] = {60, 67, 72, 48, 64, 55};
    std::vector<DemoNote> notes;
    for (uint32_t i = 0; i < 12; ++i) notes.push_back({0.25 + 0.375 * i, Keys[i % 6], 0});
    return notes;
}

// How a note's tone sounds at time t of the recording, `since` seconds after
// the tone's start (negative before it): its level from 0 to 1.
struct ToneShape {
    const char* name;
    double (*level)(double t, double since);
    bool startsOnTheGrid; // the measure should find the notes' starts
};

// A 10 ms attack after silence, and silence after the note, as the capture's
// own samples sound through the synthesizer.
double FromSilence(double, double since) { return since < 0 || since >= 0.3 ? 0.0 : std::min(1.0, since / 0.01); }
// A short attack, then a decaying tail that reaches into the next note.
double DecayingTail(double, double since) {
    if (since < 0) return 0;
    return since < 0.3 ? std::min(1.0, since / 0.005) : std::exp(-(since - 0.3) / 0.08);
}
// Every key pulses for 15 ms every half grid step (62.5 ms) from the start of
// the recording: a level that rises everywhere, at no note's start.
double Pulsing(double t, double) { return std::fmod(t, 0.0625) < 0.015 ? 1.0 : 0.0; }

const ToneShape Shapes[] = {
    {"FromSilence", FromSilence, true},
    {"WithTail", DecayingTail, true},
    {"PulsingEverywhere", Pulsing, false},
};

MonoRecording Recording(const std::vector<DemoNote>& notes, double (*level)(double, double)) {
    MonoRecording recording;
    recording.rate = Rate;
    const double length = notes.back().start + Lead + 1.0;
    recording.samples.resize(static_cast<size_t>(length * Rate));
    for (size_t k = 0; k < recording.samples.size(); ++k) {
        const double t = double(k) / Rate;
        double x = 0;
        for (const DemoNote& note : notes) {
            const double frequency = 440.0 * std::pow(2.0, (double(note.key) - 69) / 12);
            x += 4000 * level(t, t - note.start - Lead) * std::sin(2 * std::numbers::pi * frequency * t);
        }
        recording.samples[k] = static_cast<int16_t>(std::lround(x));
    }
    return recording;
}

class OnsetMeasure : public testing::TestWithParam<ToneShape> {};

TEST_P(OnsetMeasure, FindsNotesOnlyWhereTheirTonesStart) {
    const std::vector<DemoNote> notes = GridNotes();
    const MonoRecording recording = Recording(notes, GetParam().level);
    const OnsetAgreement agreement = BestAgreement(recording, notes, -0.1, 0.5);
    ASSERT_EQ(agreement.measured, notes.size());
    if (GetParam().startsOnTheGrid) {
        // The span after the offset holds the tone's start. Where notes
        // start from silence, the offset at which the most of them rise
        // alone lies early, and half a step after it the spans hold each
        // tone's own start: every note would also rise off the grid.
        EXPECT_GE(agreement.offset, Lead - 0.05);
        EXPECT_LE(agreement.offset, Lead);
        EXPECT_EQ(agreement.rising, agreement.measured);
        EXPECT_EQ(agreement.risingOffGrid, 0u);
    } else {
        // Fails the demo tests' measure: three in four notes rising, at most
        // one in four off the grid.
        EXPECT_TRUE(agreement.rising < agreement.measured * 3 / 4 || agreement.risingOffGrid > agreement.measured / 4)
            << "at " << agreement.offset << " s: " << agreement.rising << " rise, " << agreement.risingOffGrid << " off the grid";
    }
}

INSTANTIATE_TEST_SUITE_P(Tones, OnsetMeasure, testing::ValuesIn(Shapes),
                         [](const testing::TestParamInfo<ToneShape>& shape) { return std::string(shape.param.name); });

TEST(OnsetMeasure, NothingRisesInSilence) {
    const std::vector<DemoNote> notes = GridNotes();
    const MonoRecording recording = Recording(notes, [](double, double) { return 0.0; });
    const OnsetAgreement agreement = BestAgreement(recording, notes, -0.1, 0.5);
    EXPECT_EQ(agreement.rising, 0u);
    EXPECT_EQ(agreement.risingOffGrid, 0u);
}

} // namespace
