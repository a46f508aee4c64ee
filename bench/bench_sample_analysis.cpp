// The analysis of every known sample of a capture holding 64 samples, as
// auto does it at start-up: each decoded from memory as a voice plays it,
// then analysed. Goal: under 20 ms for the 64. And the choice of the GM
// programs of the 64 as auto makes it: each sample's sound measured (at its
// identification) and judged with the keys and envelope the song plays it
// with. Goal: within 50 ms a capture. Also the same where the song plays
// every sample in four ways (a bass and a lead, each fast and slow), each
// use judged on its own.
//
// The samples are a mix such as games hold: short and long loops of rich
// waveforms (some after an attack), one-shot decaying tones and noise bursts.
//
// Also the start-up scan of the directory: of those 64 samples, and of a
// directory of zeros (every source's chain running to the end of memory),
// where each distinct entry is walked once.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/samples.h"
#include "dsp/gm_renders.h"
#include "dsp/played_style.h"
#include "dsp/timbre.h"
#include "platform/fluid_synth.h"
#include "spc700/memory.h"
#include "tests/support/batch_conversion.h"
#include "tests/support/brr_encoder.h"

namespace {

constexpr uint32_t SampleCount = 64;
constexpr uint8_t DirPage = 0x04;

std::vector<int16_t> Waveform(uint32_t i, bool& loop, uint32_t& loopBlock) {
    std::vector<int16_t> pcm;
    const double pi = std::numbers::pi;
    uint32_t seed = 0x9E3779B9u * (i + 1);
    switch (i % 4) {
    case 0: { // a looped saw, one to four periods in the loop
        const uint32_t samples = 64 + 32 * (i % 9);
        const double period = samples / (1.0 + i % 4);
        for (uint32_t n = 0; n < samples; ++n) {
            double v = 0;
            for (int k = 1; k * 32000.0 / period < 16000.0; ++k) v += std::sin(2 * pi * k * n / period) / k;
            pcm.push_back(static_cast<int16_t>(std::lround(6000.0 * v)));
        }
        loop = true;
        loopBlock = 0;
        break;
    }
    case 1: { // an attack, then a loop of 11 periods of a mellow tone
        for (uint32_t n = 0; n < 32 + 800; ++n) {
            const double w = 2 * pi * 11.0 / 800.0;
            const double x = static_cast<double>(n) - 32.0;
            const double fade = n < 32 ? (n + 1.0) / 33.0 : 1.0;
            pcm.push_back(static_cast<int16_t>(std::lround(9000.0 * fade * (std::sin(w * x) + 0.3 * std::sin(2 * w * x)))));
        }
        loop = true;
        loopBlock = 2;
        break;
    }
    case 2: { // a one-shot decaying tone
        const double hz = 110.0 * (1.0 + i % 7);
        for (uint32_t n = 0; n < 1600; ++n)
            pcm.push_back(static_cast<int16_t>(std::lround(
                12000.0 * std::exp(-static_cast<double>(n) / 600.0) * std::sin(2 * pi * hz * n / 32000.0))));
        loop = false;
        break;
    }
    default: // a noise burst
        for (uint32_t n = 0; n < 640; ++n) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = static_cast<double>(static_cast<int32_t>(seed >> 8 & 0xFFFF) - 0x8000) / 0x8000;
            pcm.push_back(static_cast<int16_t>(std::lround(12000.0 * std::exp(-static_cast<double>(n) / 200.0) * noise)));
        }
        loop = false;
        break;
    }
    return pcm;
}

// The 64 samples in memory, one after another from $1000, and the scan.
bool BuildCapture() {
    ResetGlobals();
    ResetEventLog();
    ResetSampleState();
    std::memset(SpcRam, 0, 0x10000);
    DspRegisters[DspRegister::SourceDirectory] = DirPage;
    uint32_t address = 0x1000;
    for (uint32_t s = 0; s < SampleCount; ++s) {
        bool loop = false;
        uint32_t loopBlock = 0;
        const std::vector<int16_t> pcm = Waveform(s, loop, loopBlock);
        const BrrEncoding brr = EncodeBrr(pcm, {.loop = loop, .loopBlock = loopBlock});
        if (address + brr.bytes.size() > 0xFF00) return false;
        std::memcpy(SpcRam + address, brr.bytes.data(), brr.bytes.size());
        uint8_t* entry = SpcRam + DirPage * 256 + 4 * s;
        const uint32_t loopAddress = address + 9 * loopBlock;
        entry[0] = static_cast<uint8_t>(address);
        entry[1] = static_cast<uint8_t>(address >> 8);
        entry[2] = static_cast<uint8_t>(loopAddress);
        entry[3] = static_cast<uint8_t>(loopAddress >> 8);
        address += static_cast<uint32_t>(brr.bytes.size());
    }
    ScanSamples();
    uint32_t known = 0;
    for (uint32_t s = 0; s < 256; ++s) known += SourceKnown.Has(s) ? 1 : 0;
    return known == SampleCount;
}

void BM_AnalyseKnownSamples(benchmark::State& state) {
    if (!BuildCapture()) {
        state.SkipWithError("the 64 samples do not fit or are not all valid");
        return;
    }
    PrepareSampleAnalysis(); // once at start-up, as the program does
    for (auto _ : state) {
        AnalyseKnownSamples();
        benchmark::DoNotOptimize(StartupAnalysis);
    }
    uint32_t drums = 0;
    for (uint32_t s = 0; s < SampleCount; ++s) drums += StartupAnalysis[s].tonal ? 0 : 1;
    state.counters["samples"] = SampleCount;
    state.counters["drums"] = drums;
}
BENCHMARK(BM_AnalyseKnownSamples)->Unit(benchmark::kMillisecond);

void BM_ScanSixtyFourSamples(benchmark::State& state) {
    const QuietStdout quiet;
    if (!BuildCapture()) {
        state.SkipWithError("the 64 samples do not fit or are not all valid");
        return;
    }
    for (auto _ : state) ScanSamples();
}
BENCHMARK(BM_ScanSixtyFourSamples)->Unit(benchmark::kMicrosecond);

void BM_ScanDirectoryOfZeros(benchmark::State& state) {
    const QuietStdout quiet;
    std::memset(SpcRam, 0, 0x10000);
    DspRegisters[DspRegister::SourceDirectory] = 0;
    for (auto _ : state) ScanSamples();
}
BENCHMARK(BM_ScanDirectoryOfZeros)->Unit(benchmark::kMicrosecond);

// The capture of 64 samples analysed, and with state.range(0) at 1 the GM
// SoundFont's renders made (before the timing, as a run's cache gives them);
// false, with the benchmark skipped, where either cannot be had.
bool PrepareProgramChoice(benchmark::State& state) {
    if (state.range(0) != 0 && !(FindGmSoundFont() != nullptr && SynthLibraryAvailable() && MakeGmRenders(FindGmSoundFont()))) {
        state.SkipWithError("no General MIDI SoundFont or no synthesizer library");
        return false;
    }
    if (!BuildCapture()) {
        state.SkipWithError("the 64 samples do not fit or are not all valid");
        return false;
    }
    PrepareSampleAnalysis();
    AnalyseKnownSamples(); // the fundamentals the programs are judged at
    return true;
}

// Sample s decoded and its sound measured, as the program choice does.
const SampleTimbre& MeasureTimbreOfSample(uint32_t s) {
    static int16_t decoded[VoiceSampleLimit];
    static SampleTimbre timbre;
    const VoiceSample sample = DecodeVoiceSample(s, decoded, VoiceSampleLimit);
    timbre = MeasureSampleTimbre(decoded, sample.length, sample.loopStart, sample.looped, true,
                                 StartupAnalysis[s].frequency16);
    return timbre;
}

// state.range(0): 1 to choose within the family by the GM SoundFont's renders
// (made before the timing, as a run's cache gives them), 0 by the rules alone.
void BM_ChooseProgramsOf64Samples(benchmark::State& state) {
    if (!PrepareProgramChoice(state)) return;
    const bool bySynthesis = state.range(0) != 0;
    uint32_t families = 0;
    for (auto _ : state) {
        families = 0;
        for (uint32_t s = 0; s < SampleCount; ++s) {
            const SampleAnalysis& analysis = StartupAnalysis[s];
            const SampleTimbre& timbre = MeasureTimbreOfSample(s);
            // Played over two octaves with an ADSR decaying to a half.
            const PlayedStyle style{16, static_cast<uint8_t>(40 + s % 40), 16000, 0x9F, 0x6A, 0};
            const TimbreFacts facts = JudgeTimbre(timbre, style, analysis.frequency16);
            uint8_t program = ProgramOfTimbre(facts, analysis.tonal);
            if (bySynthesis && analysis.tonal && facts.centroid > 0.0f)
                program = NearestGmProgram(PrintOfTimbre(timbre, facts), facts.medianKey, program);
            families |= 1u << static_cast<uint32_t>(FamilyOfProgram(program));
        }
        benchmark::DoNotOptimize(families);
    }
    state.counters["samples"] = SampleCount;
    state.counters["families"] = static_cast<double>(std::popcount(families));
}
BENCHMARK(BM_ChooseProgramsOf64Samples)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Every sample played in four ways over its first seconds: a bass voice and
// a lead voice, keys apart, with an instant attack and with a slow one.
void PlayEverySampleInFourWays() {
    ResetPlayedStyles();
    struct Way {
        uint8_t voice, adsr1;
        uint32_t pitch; // a low key or a high one on any sample
    };
    constexpr Way Ways[] = {{0, 0x8F, 0x0400}, {1, 0x8F, 0x1000}, {2, 0x85, 0x0400}, {3, 0x85, 0x1000}};
    for (uint32_t s = 0; s < SampleCount; ++s) {
        uint32_t time = 1000;
        for (uint32_t note = 0; note < 16; ++note) {
            const Way& way = Ways[note % 4];
            DspRegisters[VoiceRegister(way.voice, DspRegister::VoiceAdsr1)] = way.adsr1;
            DspRegisters[VoiceRegister(way.voice, DspRegister::VoiceAdsr2)] = 0xE0;
            NoteStyleKeyOn(way.voice, static_cast<uint8_t>(s), way.pitch + 0x20 * (note / 4), time);
            NoteStyleKeyOff(static_cast<uint8_t>(1u << way.voice), time + 8000);
            time += 16000;
        }
    }
}

// As BM_ChooseProgramsOf64Samples, each sample's four uses found and judged.
void BM_ChooseProgramsOf64SamplesInFourUses(benchmark::State& state) {
    if (!PrepareProgramChoice(state)) return;
    const bool bySynthesis = state.range(0) != 0;
    PlayEverySampleInFourWays();
    uint32_t uses = 0;
    for (auto _ : state) {
        uses = 0;
        for (uint32_t s = 0; s < SampleCount; ++s) {
            const SampleAnalysis& analysis = StartupAnalysis[s];
            const SampleTimbre& timbre = MeasureTimbreOfSample(s);
            PlayedUse played[UseLimit];
            const uint32_t count = UsesOfSource(static_cast<uint8_t>(s), analysis.frequency16, played);
            for (uint32_t u = 0; u < count; ++u) {
                const TimbreFacts facts = JudgeTimbre(timbre, played[u].style, analysis.frequency16);
                uint8_t program = ProgramOfTimbre(facts, analysis.tonal);
                if (bySynthesis && analysis.tonal && facts.centroid > 0.0f)
                    program = NearestGmProgram(PrintOfTimbre(timbre, facts), facts.medianKey, program);
                benchmark::DoNotOptimize(program);
            }
            uses += count;
        }
        benchmark::DoNotOptimize(uses);
    }
    state.counters["samples"] = SampleCount;
    state.counters["uses"] = uses;
    ResetPlayedStyles();
}
BENCHMARK(BM_ChooseProgramsOf64SamplesInFourUses)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The 128 programs of the GM SoundFont rendered at their five keys and
// printed: what a run without the cache pays once (the file write included).
void BM_MakeGmRenders(benchmark::State& state) {
    const char* font = FindGmSoundFont();
    if (font == nullptr || !SynthLibraryAvailable()) {
        state.SkipWithError("no General MIDI SoundFont or no synthesizer library");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(MakeGmRenders(font));
}
BENCHMARK(BM_MakeGmRenders)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
