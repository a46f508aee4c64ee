// The sampled audio through the S-DSP, as the render pass plays it: a block
// of forward play (2,133 ticks into 1,066 samples at 32 kHz), and a block of
// reverse play, which is a jump back: the snapshot before the position
// restored, the chip run forward to it (a quarter of a second at most), then
// the block. The capture is the demo, emulated for 20 s with its DSP writes
// kept; play has passed all of it once, so the snapshots are there.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/dsp_writes.h"
#include "dsp/samples.h"
#include "render/chip_playback.h"
#include "render/render.h"
#include "spc700/cpu.h"
#include "tests/support/batch_conversion.h"
#include "tests/support/program_state.h"

namespace {

constexpr uint32_t Step = NormalTempo;
constexpr uint32_t Samples = 1066;
constexpr uint32_t Span = 20 * 64000;

bool PrepareDemo(benchmark::State& state) {
    ResetProgramState();
    const std::string demo = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";
    bool loaded;
    {
        QuietStdout quiet;
        loaded = LoadCaptureFile(demo.c_str()).ok;
    }
    if (!loaded) {
        state.SkipWithError(("the demo capture is missing: " + demo).c_str());
        return false;
    }
    DeviceRate = 32000;
    ResetSampleState();
    KeepDspWrites(true);
    ResetCpu(CaptureImage, ResetRegisters);
    while (PlayClock.load() < Span + 64000) RunCycles(83200);
    StartChipPlayback();
    for (uint32_t at = 0; at + Step <= Span; at += Step) {
        RenderedPosition.store(at);
        RenderChipAudio(Samples, at + Step);
    }
    return true;
}

void BM_ChipForwardBlock(benchmark::State& state) {
    if (!PrepareDemo(state)) return;
    uint32_t at = 0;
    for (auto _ : state) {
        if (at + Step > Span) at = 0;
        RenderedPosition.store(at);
        std::memset(ChipMix, 0, sizeof(int32_t) * 2 * Samples);
        RenderChipAudio(Samples, at + Step);
        at += Step;
        benchmark::DoNotOptimize(ChipMix[0]);
    }
    ResetProgramState();
}

void BM_ChipReverseBlock(benchmark::State& state) {
    if (!PrepareDemo(state)) return;
    uint32_t at = Span;
    for (auto _ : state) {
        if (at < Step) at = Span;
        RenderedPosition.store(at);
        std::memset(ChipMix, 0, sizeof(int32_t) * 2 * Samples);
        RenderChipAudio(Samples, at - Step);
        at -= Step;
        benchmark::DoNotOptimize(ChipMix[0]);
    }
    ResetProgramState();
}

} // namespace

BENCHMARK(BM_ChipForwardBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChipReverseBlock)->Unit(benchmark::kMicrosecond);
