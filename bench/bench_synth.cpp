// The built-in synthesizer in the render pass at a device and mixing rate of
// 64,000 Hz with eight voices sounding. Goal: at most 400 us a pass.
//
// BM_SynthMix is the synthesizer's share of a pass at the largest block
// (2,399 samples): rendering eight sustained notes and mixing them into the
// block, then the conversion into the ring. BM_SynthRenderPass is the whole
// RenderPass with the General MIDI output on the built-in synthesizer as the
// only sound, its eight notes keyed on by the log, through the wave device on
// ALSA's null PCM. Both skip when no General MIDI SoundFont is installed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "capture/loader.h"
#include "common/globals.h"
#include "devices/builtin_synth.h"
#include "devices/midi_out.h"
#include "devices/wave.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/samples.h"
#include "platform/fluid_synth.h"
#include "render/cursor.h"
#include "render/render.h"

namespace {

constexpr uint32_t LargestBlock = 64000 / 30 + (64000 / 30 >> 3); // 2,399
constexpr uint8_t Organ = 16; // General MIDI drawbar organ: one sustained voice a note

// Eight voices keyed on in the capture, a fifth apart, on instrument 0.
void BuildScene() {
    ResetGlobals();
    ResetMidiOutputs();
    ResetCaptureState();
    ResetEventLog();
    ResetSampleState();
    ResetRenderState();
    DeviceRate = MixRate = 64000;
    InstrumentTable[0].patch.store(Organ);
    for (uint8_t v = 0; v < 8; ++v) {
        uint8_t* dsp = CaptureImage.dspRegisters + VoiceRegister(v, DspRegister::VoiceVolumeLeft);
        dsp[DspRegister::VoiceVolumeLeft] = 40;
        dsp[DspRegister::VoiceVolumeRight] = 40;
        const uint32_t pitch = 0x400u + 0x180u * v;
        dsp[DspRegister::VoicePitchLow] = static_cast<uint8_t>(pitch);
        dsp[DspRegister::VoicePitchHigh] = static_cast<uint8_t>(pitch >> 8);
        dsp[DspRegister::VoiceSource] = 0;
    }
    CaptureImage.dspRegisters[DspRegister::KeyOn] = 0xFF;
    EventLog[0] = 0xFF000000u | static_cast<uint32_t>(0xFF) << 8 | DspRegister::KeyOn;
    EventCount.store(1, std::memory_order_release);
}

// Opens the built-in synthesizer as the General MIDI output; false (with the
// reason given to the benchmark) when it does not open.
bool OpenSynth(benchmark::State& state) {
    setenv("VARNOTEL_MIDI_DEVICES", "builtin", 1);
    SetOutputs(OS::Gm | OS::Wave); // the wave device is opened by the caller where needed
    OpenMidiOutput(MidiGm);
    ClearOutputs(OS::Wave);
    if (!BuiltInSynthOpen(BuiltInGm)) {
        state.SkipWithError("the built-in synthesizer did not open (no General MIDI SoundFont?)");
        return false;
    }
    return true;
}

void BM_SynthMix(benchmark::State& state) {
    BuildScene();
    if (!OpenSynth(state)) return;
    for (uint8_t channel = 0; channel < 8; ++channel) {
        SendMidiMessage(MidiGm, static_cast<uint8_t>(0xC0 + channel), Organ, 0);
        SendMidiMessage(MidiGm, static_cast<uint8_t>(0x90 + channel), static_cast<uint8_t>(48 + 7 * channel), 64);
    }
    uint64_t voices = 0;
    for (auto _ : state) {
        std::memset(MixBuffer, 0, sizeof MixBuffer);
        MixBuiltInSynths(MixBuffer, LargestBlock);
        ConvertBlock(LargestBlock, false, WaveRing);
        benchmark::DoNotOptimize(WaveRing[0]);
        state.PauseTiming();
        voices += BuiltInSynthVoices(BuiltInGm);
        state.ResumeTiming();
    }
    state.counters["voices"] = benchmark::Counter(static_cast<double>(voices), benchmark::Counter::kAvgIterations);
    ResetMidiOutputs();
    unsetenv("VARNOTEL_MIDI_DEVICES");
}
BENCHMARK(BM_SynthMix)->Unit(benchmark::kMicrosecond);

void BM_SynthRenderPass(benchmark::State& state) {
    BuildScene();
    setenv("VARNOTEL_ALSA_PCM", "null", 1);
    unsetenv("VARNOTEL_WAVE_FILE");
    OpenWaveDevice();
    if (!HasOutputs(OS::Wave)) {
        state.SkipWithError("ALSA's null PCM could not be opened");
        return;
    }
    if (!OpenSynth(state)) {
        CloseWave();
        return;
    }
    SetOutputs(OS::Wave);
    SetFlags(GlobalFlags, GF::Gm);
    RenderInit();
    uint64_t samples = 0, voices = 0;
    for (auto _ : state) {
        PlayPosition.store(PlayPosition.load() + NormalTempo);
        RenderPass();
        samples += PassSamples;
        state.PauseTiming();
        voices += BuiltInSynthVoices(BuiltInGm);
        state.ResumeTiming();
    }
    state.counters["samples_per_pass"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kAvgIterations);
    state.counters["voices"] = benchmark::Counter(static_cast<double>(voices), benchmark::Counter::kAvgIterations);
    ResetMidiOutputs();
    CloseWave();
    unsetenv("VARNOTEL_ALSA_PCM");
    unsetenv("VARNOTEL_MIDI_DEVICES");
}
BENCHMARK(BM_SynthRenderPass)->Unit(benchmark::kMicrosecond);

} // namespace
