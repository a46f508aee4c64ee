// The sampled audio through the S-DSP: the chip's stereo at the block's
// time, at another card rate and another tempo; muting inside the chip; a
// seek back played from a snapshot as it played the first time.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/dsp_writes.h"
#include "dsp/samples.h"
#include "render/chip_playback.h"
#include "render/render.h"
#include "spc700/cpu.h"
#include "tests/support/capture_builder.h"
#include "tests/support/driver_fixtures.h"
#include "tests/support/program_state.h"

namespace {

constexpr uint32_t NoteTicks = static_cast<uint32_t>(QuarterNoteTicks);

class ChipPlayback : public testing::Test {
protected:
    void SetUp() override {
        ResetProgramState();
        SetFlags(GlobalFlags, GF::ExactTiming);
        CaptureBuilder capture;
        BuildQuarterSecondNotes(capture);
        capture.LoadIntoCaptureImage();
        ResetSampleState();
        KeepDspWrites(true);
        ResetCpu(CaptureImage, ResetRegisters);
        while (PlayClock.load() < 6 * 64000) RunCycles(83200);
        StartChipPlayback();
    }
    void TearDown() override { ResetProgramState(); }

    // One block: `samples` device samples for the ticks (from, to].
    static std::vector<int32_t> Block(uint32_t samples, uint32_t from, uint32_t to) {
        RenderedPosition.store(from);
        std::memset(ChipMix, 0, sizeof ChipMix);
        RenderChipAudio(samples, to);
        RenderedPosition.store(to);
        return {ChipMix, ChipMix + 2 * samples};
    }
    // Blocks of `ticks` each from `from`, `samples` each, appended to `out`.
    static uint32_t Play(std::vector<int32_t>& out, uint32_t from, uint32_t blocks, uint32_t ticks, uint32_t samples) {
        for (uint32_t b = 0; b < blocks; ++b, from += ticks) {
            const std::vector<int32_t> block = Block(samples, from, from + ticks);
            out.insert(out.end(), block.begin(), block.end());
        }
        return from;
    }
    // The first frame of each burst after silence, and each burst's length.
    struct Burst {
        size_t start, length;
    };
    static std::vector<Burst> Bursts(const std::vector<int32_t>& stereo) {
        std::vector<Burst> bursts;
        size_t quiet = 1000;
        for (size_t k = 0; k < stereo.size() / 2; ++k) {
            if (std::abs(stereo[2 * k]) < 300) {
                ++quiet;
                continue;
            }
            if (quiet >= 1000) bursts.push_back({k, 0});
            if (!bursts.empty()) bursts.back().length = k + 1 - bursts.back().start;
            quiet = 0;
        }
        return bursts;
    }
};

// The card's rate and the tempo move the notes apart or together in the
// output; the pitch (each burst's length: at 32 kHz what the chip makes of
// the 64-sample one-shot) stays, scaled only by the rate.
TEST_F(ChipPlayback, NotesKeepTheirPlacesAtEveryRateAndTempo) {
    struct Case {
        const char* name;
        uint32_t rate;
        uint32_t ticks;   // per block
        uint32_t samples; // per block
        size_t gap;       // between onsets
        double burst;     // a burst's length against the first case's
    };
    const Case cases[] = {
        {"32 kHz, normal tempo", 32000, 2000, 1000, 8000, 1.0},
        {"48 kHz: resampled", 48000, 2000, 1500, 12000, 1.5},
        {"twice the tempo", 32000, 4000, 1000, 4000, 1.0},
    };
    double reference = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetChipPlayback();
        DeviceRate = c.rate;
        StartChipPlayback();
        std::vector<int32_t> out;
        Play(out, 0, 5 * 64000 / c.ticks, c.ticks, c.samples);
        const std::vector<Burst> bursts = Bursts(out);
        ASSERT_GE(bursts.size(), 4u);
        if (reference == 0) reference = static_cast<double>(bursts[1].length);
        EXPECT_GT(reference, 16.0);
        for (size_t i = 1; i < bursts.size(); ++i) {
            EXPECT_NEAR(static_cast<double>(c.gap), static_cast<double>(bursts[i].start - bursts[i - 1].start), 2.0) << i;
            EXPECT_NEAR(c.burst * reference, static_cast<double>(bursts[i].length), 3.0) << i;
        }
        for (size_t k = 0; k < out.size() / 2; ++k)
            ASSERT_NEAR(out[2 * k], -out[2 * k + 1], 2) << "opposite volumes: the two sides in antiphase, frame " << k;
    }
    DeviceRate = 32000;
}

TEST_F(ChipPlayback, AMutedVoiceIsSilentInsideTheChip) {
    std::vector<int32_t> out;
    MuteMask.store(0xFE);
    uint32_t at = Play(out, 0, 40, 2000, 1000);
    for (const int32_t x : out) ASSERT_EQ(0, x);
    MuteMask.store(0xFF);
    out.clear();
    Play(out, at, 40, 2000, 1000);
    EXPECT_FALSE(Bursts(out).empty()) << "enabled again, the voice sounds";
}

// A seek back (a jump of more than the threshold) plays from the snapshot
// at or before the position: the notes after it come where they came the
// first time, and so does reverse play's block (a jump back every block), and
// a move far ahead.
TEST_F(ChipPlayback, ASeekBackPlaysFromASnapshotAsTheFirstTime) {
    std::vector<int32_t> first;
    const uint32_t end = Play(first, 0, 5 * 64000 / 2000, 2000, 1000);
    const std::vector<Burst> firstBursts = Bursts(first);
    ASSERT_GE(firstBursts.size(), 10u);
    for (const uint32_t position : {70000u, 150000u, 10000u}) {
        SCOPED_TRACE(position);
        RenderedPosition.store(end);
        std::memset(ChipMix, 0, sizeof ChipMix);
        std::vector<int32_t> again = Block(1000, end, position); // the jump: the block plays on from the position
        Play(again, position, 16, 2000, 1000);
        const std::vector<Burst> bursts = Bursts(again);
        ASSERT_FALSE(bursts.empty());
        // The first time, the onset after the position came at this frame
        // after it; here the jump's block comes first (the chip as it stood
        // at the position, playing on without the log's time moving).
        size_t expected = 1000;
        for (const Burst& b : firstBursts)
            if (b.start * 2 >= position) {
                expected += b.start - position / 2;
                break;
            }
        EXPECT_NEAR(static_cast<double>(expected), static_cast<double>(bursts.front().start), 2.0);
    }
    // A move far ahead of every snapshot (fast play, End) runs only the last
    // second before the position, and the notes after it come as they came.
    ResetChipPlayback();
    StartChipPlayback();
    RenderedPosition.store(0);
    std::vector<int32_t> ahead = Block(1000, 0, 290000);
    Play(ahead, 290000, 10, 2000, 1000);
    size_t expected = 1000;
    for (const Burst& b : firstBursts)
        if (b.start * 2 >= 290000) {
            expected += b.start - 290000 / 2;
            break;
        }
    ASSERT_FALSE(Bursts(ahead).empty());
    EXPECT_NEAR(static_cast<double>(expected), static_cast<double>(Bursts(ahead).front().start), 2.0);
}

} // namespace
