// One render pass at a device rate of 64,000 Hz (2,399 samples a pass, the
// largest block) with eight sampled voices and eight sine voices sounding and
// log events every few hundred output samples. Goal: at most 100 us a pass.
//
// BM_MixPass is the pass's work at exactly 2,399 samples: both renderers,
// then the conversion into the ring. BM_RenderPass is the whole RenderPass
// through the wave device on ALSA's null PCM, which takes every block at once,
// so that nearly every pass gets the largest block size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "capture/loader.h"
#include "common/globals.h"
#include "devices/wave.h"
#include "dsp/event_log.h"
#include "dsp/samples.h"
#include "render/cursor.h"
#include "render/render.h"

namespace {

constexpr uint32_t EventSpacing = 267; // ticks: about 300 output samples at 64 kHz
constexpr uint32_t SampleLength = 1024;

uint32_t Register(uint8_t reg, uint8_t value, uint8_t old) {
    return 0xFF000000u | static_cast<uint32_t>(old) << 16 | static_cast<uint32_t>(value) << 8 | reg;
}

// Eight looping samples, eight voices keyed on in the capture, then a pitch
// write every EventSpacing ticks and a retrigger every fourth one.
uint32_t BuildScene() {
    ResetGlobals();
    ResetCaptureState();
    ResetEventLog();
    ResetSampleState();
    ResetRenderState();
    DeviceRate = MixRate = 64000;
    for (uint8_t v = 0; v < 8; ++v) {
        SampleRecord& record = SampleTable[v];
        record.bufferStart = v * SampleLength;
        record.bufferLoop = v * SampleLength + 256;
        record.length = SampleLength;
        record.loopLength = SampleLength - 256;
        for (uint32_t i = 0; i < SampleLength; ++i)
            SampleBuffer[v * SampleLength + i] = static_cast<int16_t>(static_cast<int32_t>((i * 37 + v * 1000u) % 8000) - 4000);
        SourceDecoded.Add(v);
        uint8_t* dsp = CaptureImage.dspRegisters + VoiceRegister(v, DspRegister::VoiceVolumeLeft);
        dsp[DspRegister::VoiceVolumeLeft] = 40;
        dsp[DspRegister::VoiceVolumeRight] = 40;
        dsp[DspRegister::VoicePitchLow] = 0x00;
        dsp[DspRegister::VoicePitchHigh] = static_cast<uint8_t>(0x08 + v);
        dsp[DspRegister::VoiceSource] = v;
    }
    CaptureImage.dspRegisters[DspRegister::KeyOn] = 0xFF;
    uint8_t pitchLow[8] = {};
    uint32_t count = 0;
    EventLog[count++] = Register(DspRegister::KeyOn, 0xFF, 0);
    uint32_t time = EventSpacing;
    for (uint32_t event = 0; count + 4 < EventLogSize; ++event, time += EventSpacing) {
        const uint8_t v = static_cast<uint8_t>(event % 8);
        const uint8_t value = static_cast<uint8_t>(pitchLow[v] + 16);
        EventLog[count++] = time;
        EventLog[count++] = Register(VoiceRegister(v, DspRegister::VoicePitchLow), value, pitchLow[v]);
        pitchLow[v] = value;
        if (event % 4 == 3) EventLog[count++] = Register(DspRegister::KeyOn, static_cast<uint8_t>(1u << v), 0);
    }
    EventCount.store(count, std::memory_order_release);
    return time - EventSpacing;
}

constexpr uint32_t LargestBlock = 64000 / 30 + (64000 / 30 >> 3); // 2,399

// Moves the play position on by one frame; at the end of the scene play
// starts again from 0 (untimed) and the iteration is skipped.
bool AdvancePlay(benchmark::State& state, uint32_t lastEvent, uint32_t& position) {
    position = PlayPosition.load() + NormalTempo;
    if (position >= lastEvent) {
        state.PauseTiming();
        PlayPosition.store(0);
        RenderedPosition.store(0);
        SetUpCursors();
        state.ResumeTiming();
        return false;
    }
    PlayPosition.store(position);
    return true;
}

void BM_MixPass(benchmark::State& state) {
    const uint32_t lastEvent = BuildScene();
    SetUpCursors();
    for (auto _ : state) {
        uint32_t position;
        if (!AdvancePlay(state, lastEvent, position)) continue;
        std::memset(MixBuffer, 0, sizeof MixBuffer);
        RenderSampledAudio(LargestBlock, position);
        RenderSine(LargestBlock, position);
        ConvertBlock(LargestBlock, false, WaveRing);
        RenderedPosition.store(position);
        benchmark::DoNotOptimize(WaveRing[0]);
    }
}
BENCHMARK(BM_MixPass)->Unit(benchmark::kMicrosecond);

void BM_RenderPass(benchmark::State& state) {
    const uint32_t lastEvent = BuildScene();
    setenv("VARNOTEL_ALSA_PCM", "null", 1);
    unsetenv("VARNOTEL_WAVE_FILE");
    OpenWaveDevice();
    if (!HasOutputs(OS::Wave)) {
        state.SkipWithError("ALSA's null PCM could not be opened");
        return;
    }
    RenderInit();
    SetFlags(GlobalFlags, GF::Audio | GF::Sine);
    uint64_t samples = 0;
    for (auto _ : state) {
        uint32_t position;
        if (!AdvancePlay(state, lastEvent, position)) continue;
        RenderPass();
        samples += PassSamples;
        benchmark::DoNotOptimize(MixBuffer[0]);
    }
    state.counters["samples_per_pass"] =
        benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kAvgIterations);
    CloseWave();
    unsetenv("VARNOTEL_ALSA_PCM");
}
BENCHMARK(BM_RenderPass)->Unit(benchmark::kMicrosecond);

} // namespace
