// Speed of the S-DSP (sdsp/): eight looping voices with ADSR envelopes and
// the echo on (EDL 4, an 8-tap FIR, feedback, echo writes), as emulated
// seconds per wall-clock second. BM_SDspWithWrites also feeds register writes
// (pitch changes) at their clocks, 1 or 10 a millisecond, so that the periods
// a write splits count.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sdsp/sdsp.h"
#include "tests/support/brr_encoder.h"

using namespace DspRegister;

namespace {

constexpr int SamplesPerIteration = SDspSampleRate; // one emulated second

struct EchoingVoices {
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x10000, 0);
    uint8_t registers[128] = {};
    SDsp dsp;
};

void SetUp(EchoingVoices& chip) {
    std::vector<int16_t> tone(256);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 3 * i / 256.0));
    BrrEncoding brr = EncodeBrr(tone, {.loop = true});
    std::memcpy(chip.ram.data() + 0x2000, brr.bytes.data(), brr.bytes.size());
    uint8_t* directory = chip.ram.data() + 0x0300;
    directory[0] = 0x00, directory[1] = 0x20, directory[2] = 0x00, directory[3] = 0x20;

    uint8_t* r = chip.registers;
    for (int v = 0; v < SDspVoiceCount; ++v) {
        r[VoiceRegister(v, VoiceVolumeLeft)] = static_cast<uint8_t>(0x30 + 4 * v);
        r[VoiceRegister(v, VoiceVolumeRight)] = static_cast<uint8_t>(0x50 - 4 * v);
        r[VoiceRegister(v, VoicePitchLow)] = static_cast<uint8_t>(0x40 * v);
        r[VoiceRegister(v, VoicePitchHigh)] = static_cast<uint8_t>(0x08 + v);
        r[VoiceRegister(v, VoiceAdsr1)] = 0x8F; // ADSR, AR 15, DR 0
        r[VoiceRegister(v, VoiceAdsr2)] = 0xE0; // SL 7, SR 0: holds
    }
    const int fir[8] = {0x0C, 0x21, 0x2B, 0x2B, 0x13, 0xFE, 0xF3, 0xF9};
    for (int tap = 0; tap < 8; ++tap) r[FirCoefficientRegister(tap)] = static_cast<uint8_t>(fir[tap]);
    r[MainVolumeLeft] = r[MainVolumeRight] = 0x60;
    r[EchoVolumeLeft] = r[EchoVolumeRight] = 0x30;
    r[EchoFeedback] = 0x40;
    r[EchoEnable] = 0xFF;
    r[SourceDirectory] = 0x03;
    r[EchoStart] = 0x80;
    r[EchoDelay] = 0x04;
    r[Flags] = 0x00; // echo writes on
    r[KeyOn] = 0xFF;
    ResetSDsp(chip.dsp, chip.registers);
}

void Report(benchmark::State& state) {
    state.counters["times_real_time"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}

void BM_SDspEightVoicesEcho(benchmark::State& state) {
    EchoingVoices chip;
    SetUp(chip);
    std::vector<int16_t> out(2 * SamplesPerIteration + 2);
    for (auto _ : state) {
        RunSDsp(chip.dsp, chip.ram.data(), out.data(), SamplesPerIteration);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state);
}
BENCHMARK(BM_SDspEightVoicesEcho)->Unit(benchmark::kMillisecond);

// state.range(0) writes a millisecond (a busy driver makes a few), at clocks
// that fall anywhere in the period.
void BM_SDspWithWrites(benchmark::State& state) {
    EchoingVoices chip;
    SetUp(chip);
    const auto perMillisecond = static_cast<int>(state.range(0));
    std::vector<uint64_t> offsets;
    std::vector<SDspWrite> writes;
    for (int n = 0; n < 1000 * perMillisecond; ++n) {
        offsets.push_back(static_cast<uint64_t>(n) * 1024 / static_cast<uint64_t>(perMillisecond) + 7 * (n % 5));
        writes.push_back({0, VoiceRegister(n % 8, VoicePitchLow), static_cast<uint8_t>(n)});
    }
    std::vector<int16_t> out(2 * SamplesPerIteration + 2);
    for (auto _ : state) {
        uint64_t start = chip.dsp.clock;
        for (size_t i = 0; i < writes.size(); ++i) writes[i].clock = start + offsets[i];
        RunSDspWithWrites(chip.dsp, chip.ram.data(), writes.data(), writes.size(),
                          start + static_cast<uint64_t>(SamplesPerIteration) * SDspClocksPerSample, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    Report(state);
}
BENCHMARK(BM_SDspWithWrites)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

} // namespace
