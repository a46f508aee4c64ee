// The demo capture rendered as sampled audio through the WAV-file device:
// the recorded audio sounds while the demo's looped notes are keyed on and is
// silent while no note is.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/loader.h"
#include "common/globals.h"
#include "devices/wave.h"
#include "dsp/dsp_writes.h"
#include "dsp/event_log.h"
#include "dsp/samples.h"
#include "render/render.h"
#include "spc700/cpu.h"
#include "tests/support/program_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wave_wait.h"

namespace {

const std::string DemoDir = VARNOTEL_DEMO_DIR;
const std::string DemoSpc = DemoDir + "/demo.spc";
const std::string DemoNotes = DemoDir + "/demo_notes.txt";

constexpr uint32_t RenderedTicks = 3 * 64000; // the first three seconds
constexpr uint32_t Step = NormalTempo;

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

struct Note {
    uint32_t voice, key, start, length, sample;
};

// demo_notes.txt: "voice key start length sample" lines, "# period <ticks>".
std::vector<Note> ReadNotes(uint32_t& period) {
    std::vector<Note> notes;
    std::ifstream in(DemoNotes);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# period ", 0) == 0) period = static_cast<uint32_t>(std::stoul(line.substr(9)));
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Note n{};
        fields >> n.voice >> n.key >> n.start >> n.length >> n.sample;
        if (fields) notes.push_back(n);
    }
    return notes;
}

struct RenderedPass {
    uint32_t from, to;   // the pass renders the event times (from, to]
    uint32_t samples;
};

class WaveDemo : public testing::Test {
protected:
    void SetUp() override {
        if (!Exists(DemoSpc) || !Exists(DemoNotes))
            GTEST_SKIP() << "the demo capture " << DemoSpc << " (or its notes file) is missing: build the "
                         << "demo_capture target first";
        ASSERT_TRUE(temp_.ok());
        setenv("VARNOTEL_WAVE_FILE", wavPath_.c_str(), 1);
        ResetProgramState();
    }
    void TearDown() override {
        ResetProgramState();
        unsetenv("VARNOTEL_WAVE_FILE");
    }
    TempDir temp_{"wave_demo_"};
    const std::string wavPath_ = temp_.File("out.wav");
};

TEST_F(WaveDemo, AudioSoundsWhereTheNotesDo) {
    uint32_t period = 0;
    const std::vector<Note> notes = ReadNotes(period);
    ASSERT_FALSE(notes.empty());
    ASSERT_GT(period, 0u);

    testing::internal::CaptureStdout();
    const Result loaded = LoadCaptureFile(DemoSpc.c_str());
    if (!loaded.ok) testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded.ok) << (loaded.message ? loaded.message : "");
    ResetSampleState();
    KeepDspWrites(true); // the sampled audio is the S-DSP's, played from the writes
    ResetCpu(CaptureImage, ResetRegisters);
    ScanSamples();
    while (PlayClock.load() < RenderedTicks + 64000) RunCycles(83200);
    OpenWaveDevice();
    const std::string opened = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(HasOutputs(OS::Wave)) << opened;
    RenderInit();
    ASSERT_TRUE(HasFlags(GlobalFlags, GF::Audio)); // the default output with only the wave device

    std::vector<RenderedPass> passes;
    for (uint32_t pass = 0; PlayPosition.load() < RenderedTicks; ++pass) {
        ASSERT_TRUE(WaitWaveBlockDone(WriteOffset / WaveBufferBytes)) << "the device stopped taking blocks at pass " << pass;
        const uint32_t from = PlayPosition.load();
        PlayPosition.store(from + Step);
        RenderPass();
        passes.push_back({from, from + Step, PassSamples});
    }
    for (uint32_t i = 0; i < WaveBufferCount; ++i) ASSERT_TRUE(WaitWaveBlockDone(i));
    constexpr size_t FrameBytes = 4;         // stereo 16-bit
    const size_t primed = FrameBytes * PrimedSamples; // the silence ahead of the first pass
    testing::internal::CaptureStdout();
    CloseWave();
    testing::internal::GetCapturedStdout();

    std::ifstream in(wavPath_, std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    size_t total = primed;
    for (const RenderedPass& pass : passes) total += FrameBytes * pass.samples;
    ASSERT_EQ(file.size(), 44 + total);

    // A pass must sound when a looped note is keyed on over all of it, and
    // be silent when no note is keyed on during any of it. (One-shot notes
    // end before their key-off, so they only keep a pass from being silent.)
    size_t at = 44 + primed;
    uint32_t sounding = 0, silent = 0;
    for (const RenderedPass& pass : passes) {
        int32_t peak = 0;
        for (uint32_t k = 0; k < pass.samples; ++k, at += FrameBytes) {
            const int32_t x = static_cast<int16_t>(file[at] | file[at + 1] << 8);
            peak = std::max(peak, std::abs(x));
        }
        bool covered = false, touched = false;
        for (const Note& n : notes) {
            for (uint32_t start = n.start; start < pass.to; start += period) {
                const uint32_t end = start + n.length;
                if (end <= pass.from) continue;
                touched = true;
                if (SampleTable[n.sample].loopLength > 0 && start <= pass.from && pass.to <= end) covered = true;
            }
        }
        SCOPED_TRACE(testing::Message() << "pass (" << pass.from << ", " << pass.to << "]");
        if (covered) {
            ++sounding;
            EXPECT_GT(peak, 1000);
        } else if (!touched) {
            ++silent;
            EXPECT_EQ(peak, 0);
        }
    }
    EXPECT_GT(sounding, 40u);
    EXPECT_GT(silent, 1u);
}

} // namespace
