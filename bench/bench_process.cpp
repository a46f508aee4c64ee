// The whole program as a process: the batch conversion of a song one second
// long (`varnotel -midi -fast -noda`, standard input and output /dev/null),
// against the same conversion run in process, and the usage text (`-h`) and
// an empty process (/bin/true) for the cost of starting any process at all.
// The conversion's wall time beyond its in-process run is the program's fixed
// cost: loading it, starting and stopping the render thread, exiting.
// The capture is the timer-500hz driver fixture with an ID666 tag of one
// second and no fade, so the conversion ends at one second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/globals.h"
#include "tests/support/batch_conversion.h"
#include "tests/support/capture_builder.h"
#include "tests/support/driver_fixtures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The built program, or the one VARNOTEL_BENCH_PROGRAM names (to compare
// two builds).
std::string ProgramToRun() {
    const char* chosen = std::getenv("VARNOTEL_BENCH_PROGRAM");
    return chosen != nullptr && *chosen != '\0' ? chosen : VARNOTEL_BINARY;
}
const std::string Program = ProgramToRun();

// ID666 text tag: the tag flag, play length "1" at 0xA9, fade "0" at 0xAC.
void TagOneSecond(std::vector<uint8_t>& spc) {
    spc[capture_layout::SpcTagFlag] = 26;
    std::memset(spc.data() + 0xA9, 0, 8);
    spc[0xA9] = '1';
    spc[0xAC] = '0';
}

// The one-second capture in a fresh temporary folder, removed at the end.
class OneSecondCapture {
public:
    OneSecondCapture() {
        char pattern[] = "/tmp/bench_process_XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        CaptureBuilder capture;
        FindDriverFixture("timer-500hz")->build(capture);
        std::vector<uint8_t> spc = capture.SpcFile();
        TagOneSecond(spc);
        if (WriteFileBytes(dir_ + "/song.spc", spc)) path_ = dir_ + "/song.spc";
    }
    ~OneSecondCapture() {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    OneSecondCapture(const OneSecondCapture&) = delete;
    OneSecondCapture& operator=(const OneSecondCapture&) = delete;
    const std::string& Path() const { return path_; }
    std::string MidiPath() const { return dir_ + "/song.mid"; }

private:
    std::string dir_;
    std::string path_;
};

// Runs the program to its end with standard input, output and error on
// /dev/null; returns its exit status, or -1 when it could not be run.
int RunToEnd(const std::string& program, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Runs the program once an iteration; `output`, when given, is removed
// before each run (outside the measured time), so that every run writes a
// new file as the conversion of a new capture does (replacing a file costs
// the file system a flush at its close).
void RunProcess(benchmark::State& state, const std::string& program, const std::vector<std::string>& args,
                const std::string& output = {}) {
    if (!fs::exists(program)) {
        state.SkipWithError(("the program is missing: " + program).c_str());
        return;
    }
    for (auto _ : state) {
        if (!output.empty()) {
            state.PauseTiming();
            fs::remove(output);
            state.ResumeTiming();
        }
        if (RunToEnd(program, args) != 0) {
            state.SkipWithError("the run failed");
            break;
        }
    }
}

void RunConversionProcess(benchmark::State& state, std::vector<std::string> options) {
    const OneSecondCapture capture;
    if (capture.Path().empty()) {
        state.SkipWithError("cannot write the capture");
        return;
    }
    options.push_back(capture.Path());
    RunProcess(state, Program, options, capture.MidiPath());
}

void BM_ProcessConversion(benchmark::State& state) { RunConversionProcess(state, {"-midi", "-fast", "-noda"}); }

// With the sample analysis, which makes its FFTW plans first.
void BM_ProcessConversionAuto(benchmark::State& state) {
    RunConversionProcess(state, {"-midi", "-fast", "-noda", "-auto", "-bend"});
}

void BM_InProcessConversion(benchmark::State& state) {
    const OneSecondCapture capture;
    if (capture.Path().empty()) {
        state.SkipWithError("cannot write the capture");
        return;
    }
    double emulated = 0;
    for (auto _ : state) {
        double seconds;
        {
            QuietStdout quiet;
            seconds = ConvertOnce(capture.Path(), NoSongLength);
        }
        if (seconds < 0) {
            state.SkipWithError("the capture could not be converted");
            break;
        }
        emulated += seconds;
    }
    state.counters["emulated_s"] = benchmark::Counter(emulated, benchmark::Counter::kAvgIterations);
}

// A minute of the chip's sound into a WAV file: the demo capture with len50
// and its fade of ten seconds, 60 s of 32 kHz stereo made by the S-DSP as
// the emulation runs (goal: under a third of a second).
void BM_ProcessWavOfAMinute(benchmark::State& state) {
    const std::string demo = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";
    char pattern[] = "/tmp/bench_wav_XXXXXX";
    if (!fs::exists(demo) || mkdtemp(pattern) == nullptr) {
        state.SkipWithError(("the demo capture is missing: " + demo).c_str());
        return;
    }
    const std::string dir = pattern;
    fs::copy_file(demo, dir + "/demo.spc");
    RunProcess(state, Program, {"-wav", "-fast", "-noda", "-len50", dir + "/demo.spc"}, dir + "/demo.wav");
    state.counters["audio_s"] = fs::exists(dir + "/demo.wav") ? (fs::file_size(dir + "/demo.wav") - 44) / 128000.0 : 0;
    fs::remove_all(dir);
}

void BM_ProcessUsageText(benchmark::State& state) { RunProcess(state, Program, {"-h"}); }

void BM_EmptyProcess(benchmark::State& state) { RunProcess(state, "/bin/true", {}); }

} // namespace

BENCHMARK(BM_ProcessConversion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ProcessConversionAuto)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_InProcessConversion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ProcessWavOfAMinute)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ProcessUsageText)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EmptyProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
