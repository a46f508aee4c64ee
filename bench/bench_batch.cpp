// Batch conversion of the demo capture, in process: load, reset, then frames
// of RunCycles (each after the log has made room for it) followed by the
// fast-mode export step (the play position moved to the newest time stamp),
// as the play-control loop runs them, until
// the emulation ends (here: the log is full), and the MIDI file closed.
// Reports the wall-clock seconds of one conversion and the emulated seconds
// per wall-clock second (goal: at least 1,000).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/globals.h"
#include "dsp/loop_search.h"
#include "render/song_length.h"
#include "tests/support/batch_conversion.h"

namespace {

namespace fs = std::filesystem;

// A copy of the demo capture in a fresh temporary folder (dir), so that the
// MIDI file goes beside it; empty, with the benchmark skipped, when it cannot
// be made.
std::string CopyOfDemo(benchmark::State& state, std::string& dir) {
    const std::string demo = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";
    if (!fs::exists(demo)) {
        state.SkipWithError(("the demo capture is missing: " + demo).c_str());
        return {};
    }
    char pattern[] = "/tmp/bench_batch_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("cannot make a temporary directory");
        return {};
    }
    dir = pattern;
    const std::string capture = dir + "/demo.spc";
    fs::copy_file(demo, capture);
    return capture;
}

// songLength: len#; with a length the file must be complete at its end.
void RunBatchConversion(benchmark::State& state, uint32_t extraFlags, int32_t songLength = 0) {
    std::string dir;
    const std::string capture = CopyOfDemo(state, dir);
    if (capture.empty()) return;

    double emulated = 0;
    for (auto _ : state) {
        double seconds;
        {
            QuietStdout quiet;
            seconds = ConvertOnce(capture, songLength, extraFlags);
        }
        if (seconds < 0 || (songLength != 0 && !SongWritten())) {
            state.SkipWithError("the demo capture could not be converted");
            break;
        }
        emulated += seconds;
    }
    state.counters["emulated_s"] = benchmark::Counter(emulated, benchmark::Counter::kAvgIterations);
    state.counters["emulated_per_wall_s"] = benchmark::Counter(emulated, benchmark::Counter::kIsRate);
    fs::remove_all(dir);
}

void BM_BatchConversion(benchmark::State& state) { RunBatchConversion(state, 0); }

// The same with the musical notes: settled notes, dynamics and pitch bends.
void BM_BatchConversionAutoBend(benchmark::State& state) {
    RunBatchConversion(state, GF::AutoInstruments | GF::PitchBends);
}

// The demo tagged 30 s + 5 s: the conversion ends once the file holds 35 s
// (goal: well under a second).
void BM_TaggedConversion(benchmark::State& state) {
    std::string dir;
    const std::string capture = CopyOfDemo(state, dir);
    if (capture.empty()) return;
    {
        // ID666 text tag: flag 26, play length "30" at 0xA9, fade "5000" at 0xAC.
        std::FILE* file = std::fopen(capture.c_str(), "r+b");
        if (file == nullptr) {
            state.SkipWithError("cannot tag the copy");
            return;
        }
        const uint8_t flag = 26;
        std::fseek(file, 0x23, SEEK_SET);
        std::fwrite(&flag, 1, 1, file);
        std::fseek(file, 0xA9, SEEK_SET);
        std::fwrite("30\0005000", 1, 7, file);
        std::fclose(file);
    }
    double emulated = 0;
    for (auto _ : state) {
        double seconds;
        {
            QuietStdout quiet;
            seconds = ConvertOnce(capture, NoSongLength);
        }
        if (seconds < 0 || !SongWritten()) {
            state.SkipWithError("the tagged demo did not end at its length");
            break;
        }
        emulated += seconds;
    }
    state.counters["emulated_s"] = benchmark::Counter(emulated, benchmark::Counter::kAvgIterations);
    fs::remove_all(dir);
}

// The demo with len12000: 12,010 s of song, about twice what the event log
// holds, so the conversion reuses the log as it goes (goal: the emulated
// seconds per second of a conversion that does not reuse the log, less 5 %).
void BM_LongConversion(benchmark::State& state) { RunBatchConversion(state, 0, 12000); }

// The loop search over ten minutes of key-ons that never repeat (20 a
// second), run once a second of emulated time as the export runs it: the
// cost a conversion without a tag pays before it gives up.
void BM_LoopSearchTenMinutes(benchmark::State& state) {
    constexpr uint32_t PerSecond = 20;
    constexpr uint32_t Seconds = 600;
    for (auto _ : state) {
        ResetLoopSearch();
        uint32_t found = 0;
        for (uint32_t second = 1; second <= Seconds; ++second) {
            for (uint32_t k = 0; k < PerSecond && KeyOnRecordCount < KeyOnRecordCapacity; ++k) {
                const uint32_t n = KeyOnRecordCount;
                KeyOnRecords[KeyOnRecordCount++] = {(second - 1) * 64000 + k * (64000 / PerSecond),
                                                    static_cast<uint16_t>(n * 7919 % 16384), static_cast<uint8_t>(n % 8),
                                                    static_cast<uint8_t>(n % 13)};
            }
            found += FindSongLoop(second * 64000, LoopFadeTicks).outcome == SongLoop::Found ? 1 : 0;
        }
        benchmark::DoNotOptimize(found);
    }
    ResetLoopSearch();
}

} // namespace

BENCHMARK(BM_BatchConversion)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BatchConversionAutoBend)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LongConversion)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TaggedConversion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_LoopSearchTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();
