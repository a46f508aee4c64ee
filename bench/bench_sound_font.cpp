// The SoundFont of a capture with 64 instruments, each a looped sample of 100
// blocks (1,600 points): capturing them at their first key-ons, and building
// the whole image (which the MIDI file's closing does once, and a holder of an
// in-memory image does whenever an instrument is added).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/samples.h"
#include "render/midi/sound_font.h"
#include "spc700/memory.h"

namespace {

constexpr uint32_t Instruments = 64;
constexpr uint32_t Blocks = 100;
constexpr uint16_t SampleStart = 0x1000;
constexpr uint8_t DirPage = 0x04;

// Sixty-four looped samples laid out one after another, each source keyed on
// once; every source its own instrument.
void BuildScene() {
    ResetGlobals();
    ResetEventLog();
    ResetSampleState();
    ResetSoundFont();
    std::memset(SpcRam, 0, 0x10000);
    DspRegisters[DspRegister::SourceDirectory] = DirPage;
    for (uint32_t s = 0; s < Instruments; ++s) {
        const auto start = static_cast<uint16_t>(SampleStart + 9 * Blocks * s / 2);
        uint8_t* entry = SpcRam + DirPage * 256 + 4 * s;
        entry[0] = static_cast<uint8_t>(start);
        entry[1] = static_cast<uint8_t>(start >> 8);
        entry[2] = static_cast<uint8_t>(start);
        entry[3] = static_cast<uint8_t>(start >> 8);
        SampleTable[s].checksum = 1000 + s;
    }
    for (uint32_t b = 0; b < Blocks * Instruments / 2 + Blocks; ++b) {
        uint8_t* block = SpcRam + SampleStart + 9 * b;
        block[0] = static_cast<uint8_t>(0xB2 | ((b % (Blocks / 2)) == Blocks / 2 - 1 ? 1 : 0)); // loop, end every 50
        for (int k = 1; k < 9; ++k) block[k] = static_cast<uint8_t>(b * 7 + static_cast<uint32_t>(k) * 29);
    }
    for (uint32_t s = 0; s < Instruments; ++s) {
        DspRegisters[4] = static_cast<uint8_t>(s);
        DspRegisters[5] = 0xFF;
        KeyOn(0x01);
        KeyOff(0x01);
    }
    IdentifyNewSamples();
}

void BM_CaptureInstruments(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        BuildScene();
        state.ResumeTiming();
        CaptureNewInstruments();
    }
    if (SoundFontGeneration() != Instruments) state.SkipWithError("not every instrument was captured");
}
BENCHMARK(BM_CaptureInstruments)->Unit(benchmark::kMicrosecond);

void BM_BuildImage(benchmark::State& state) {
    BuildScene();
    CaptureNewInstruments();
    static std::vector<uint8_t> image(SoundFontImageLimit);
    uint32_t size = 0;
    for (auto _ : state) {
        size = BuildSoundFontImage(image.data(), SoundFontImageLimit);
        benchmark::DoNotOptimize(size);
    }
    if (size == 0) state.SkipWithError("the image did not fit");
    state.counters["bytes"] = size;
}
BENCHMARK(BM_BuildImage)->Unit(benchmark::kMicrosecond);

} // namespace
