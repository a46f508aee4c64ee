// Batch conversion of the demo capture, in process: load, reset, then frames
// of RunCycles each followed by the fast-mode export step (the play position
// moved to the newest time stamp), as the play-control loop runs them, until
// the emulation ends (here: the log is full), and the MIDI file closed.
// Reports the wall-clock seconds of one conversion and the emulated seconds
// per wall-clock second (goal: at least 1,000).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/samples.h"
#include "render/midi_file.h"
#include "render/render.h"
#include "shell/play_loop.h"
#include "spc700/cpu.h"

namespace {

namespace fs = std::filesystem;

// Console output of the run goes to /dev/null while it is measured.
class QuietStdout {
public:
    QuietStdout() : saved_(dup(1)) {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    ~QuietStdout() {
        if (saved_ < 0) return;
        dup2(saved_, 1);
        close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

bool EmulationEnded() {
    return PlayClock.load() - LastEventTime.load() >= SilenceLimit || EventCount.load() >= EventLogSize;
}

// One conversion; returns the emulated seconds, or a negative value on failure.
double ConvertOnce(const std::string& capture) {
    ResetGlobals();
    ResetCaptureState();
    ResetEventLog();
    ResetInstruments();
    ResetMidiFile();
    std::strncpy(FileName, capture.c_str(), FileNameSize - 1);
    SetFlags(GlobalFlags, GF::MidiFile | GF::Fast);
    ClearOutputs(OS::Wave);
    if (!LoadCapture().ok) return -1;
    ResetSampleState();
    ResetCpu(CaptureImage, ResetRegisters);
    ScanSamples();
    IdentifyUniqueSamples();
    RenderInit();
    OpenMidiFile();
    if (!HasFlags(GlobalFlags, GF::MidiFile)) return -1;
    while (!EmulationEnded()) {
        RunCycles(EmulationBudget);
        if (TestAndClearFlags(ReplayFlags, RF::NewSample)) IdentifyNewSamples();
        const uint32_t last = LastEventTime.load();
        if (PlayPosition.load() < last) {
            PlayPosition.store(last);
            ExportStep();
        }
    }
    PlayPosition.store(LastEventTime.load());
    ExportStep();
    CloseMidiFile();
    return PlayClock.load() / 64000.0;
}

void BM_BatchConversion(benchmark::State& state) {
    const std::string demo = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";
    if (!fs::exists(demo)) {
        state.SkipWithError(("the demo capture is missing: " + demo).c_str());
        return;
    }
    char pattern[] = "/tmp/bench_batch_XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) {
        state.SkipWithError("cannot make a temporary directory");
        return;
    }
    const std::string capture = std::string(dir) + "/demo.spc";
    fs::copy_file(demo, capture);

    double emulated = 0;
    for (auto _ : state) {
        double seconds;
        {
            QuietStdout quiet;
            seconds = ConvertOnce(capture);
        }
        if (seconds < 0) {
            state.SkipWithError("the demo capture could not be converted");
            break;
        }
        emulated += seconds;
    }
    state.counters["emulated_s"] = benchmark::Counter(emulated, benchmark::Counter::kAvgIterations);
    state.counters["emulated_per_wall_s"] = benchmark::Counter(emulated, benchmark::Counter::kIsRate);
    fs::remove_all(dir);
}

} // namespace

BENCHMARK(BM_BatchConversion)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
