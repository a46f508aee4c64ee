// The time base of the sampled audio: a driver that keys a short one-shot
// sample every 16,000 ticks (a quarter of an emulated second) is played
// through the WAV-file device in real time, and the recording must hold its
// onsets 8,000 samples apart (a quarter of a second at 32 kHz) and the first
// one where its key-on time puts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/audio_onsets.h"
#include "tests/support/capture_builder.h"
#include "tests/support/driver_fixtures.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr double TicksPerNote = QuarterNoteTicks;
constexpr double SamplesPerNote = 8000.0; // at 32 kHz
constexpr int32_t OnsetLevel = 1000;
constexpr size_t SilenceBeforeOnset = 2000;

// The first sample of each burst that follows a stretch of silence.
std::vector<size_t> Onsets(const MonoRecording& recording) {
    std::vector<size_t> onsets;
    size_t quiet = SilenceBeforeOnset;
    for (size_t i = 0; i < recording.samples.size(); ++i) {
        if (std::abs(recording.samples[i]) < OnsetLevel) {
            ++quiet;
            continue;
        }
        if (quiet >= SilenceBeforeOnset) onsets.push_back(i);
        quiet = 0;
    }
    return onsets;
}

TEST(WaveTimeBase, KeyOnsAQuarterSecondApartAre8000SamplesApartInTheRecording) {
    const TempDir temp("varnotel_time_base_");
    ASSERT_TRUE(temp.ok());
    CaptureBuilder capture;
    BuildQuarterSecondNotes(capture);
    const std::string spc = temp.File("quarter.spc");
    ASSERT_TRUE(capture.WriteSpc(spc));

    ProgramRunOptions options;
    options.input = {{9000, "\x1b"}};
    options.env = {{"VARNOTEL_WAVE_FILE", temp.File("out.wav")}};
    options.timeoutMs = 60000;
    const ProgramRun run = RunVarnotel({spc}, options);
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(0, run.exitStatus) << run.output << run.errors;

    MonoRecording recording;
    std::string problem;
    ASSERT_TRUE(ReadMonoWav(temp.File("out.wav"), recording, problem)) << problem;
    ASSERT_EQ(32000u, recording.rate);
    // The sampled audio is the chip's: the voice's opposite volumes put its
    // two sides in antiphase (one sum of |L| + |R| before).
    std::ifstream in(temp.File("out.wav"), std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(2, file[22]) << "stereo";
    size_t loud = 0;
    for (size_t at = 44; at + 4 <= file.size(); at += 4) {
        const int left = static_cast<int16_t>(static_cast<uint8_t>(file[at]) | static_cast<uint8_t>(file[at + 1]) << 8);
        const int right =
            static_cast<int16_t>(static_cast<uint8_t>(file[at + 2]) | static_cast<uint8_t>(file[at + 3]) << 8);
        ASSERT_NEAR(left, -right, 1) << "frame " << (at - 44) / 4;
        loud += std::abs(left) > OnsetLevel ? 1 : 0;
    }
    EXPECT_GT(loud, 20u * 16);
    const std::vector<size_t> onsets = Onsets(recording);
    ASSERT_GE(onsets.size(), 20u) << "too few notes in the recording";

    // The first key-on comes at 16,000 ticks or up to one count (2,000 ticks)
    // later; the device plays two frames of silence (2,133 samples) ahead of
    // the first block, and from there on a tick is half a sample.
    constexpr double Primed = 2133;
    EXPECT_GE(static_cast<double>(onsets.front()), Primed + SamplesPerNote - 100) << "the song starts early";
    EXPECT_LE(static_cast<double>(onsets.front()), Primed + SamplesPerNote + 1100) << "the song starts late";

    // Each block holds its frame's ticks to the sample, so the onsets lie
    // 8,000 samples apart (give or take the rounding inside a block). A load
    // that delays the render thread or the device beyond the queue's margin
    // moves a few, so the test asks it of most of them and of the median.
    std::vector<double> gaps;
    for (size_t i = 1; i < onsets.size(); ++i) gaps.push_back(static_cast<double>(onsets[i] - onsets[i - 1]));
    const size_t exact = static_cast<size_t>(
        std::count_if(gaps.begin(), gaps.end(), [](double gap) { return std::abs(gap - SamplesPerNote) <= 2; }));
    std::vector<double> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    std::ostringstream all;
    for (const double gap : gaps) all << gap << ' ';
    EXPECT_NEAR(SamplesPerNote, sorted[sorted.size() / 2], 2.0) << "gaps (" << TicksPerNote << " ticks each): " << all.str();
    EXPECT_GE(exact * 5, gaps.size() * 4) << "gaps (" << TicksPerNote << " ticks each): " << all.str();
}

} // namespace
