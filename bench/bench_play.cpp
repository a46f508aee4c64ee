// The main thread's and the render thread's processor time while the program
// plays the demo capture at normal speed, read per thread from /proc while the
// child runs. While the emulation runs the main loop runs the processor
// without blocking; once it has ended the main thread must sleep in the input
// wait and the render thread between frames.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/samples.h"
#include "shell/play_loop.h"
#include "spc700/cpu.h"

extern char** environ;

namespace {

// Processor time (user + system) of one thread of a process, in seconds.
double ThreadCpuSeconds(pid_t pid, const char* tid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + tid + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return 0;
    char buffer[1024] = {};
    const size_t length = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[length] = 0;
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    const char* rest = std::strrchr(buffer, ')');
    if (rest == nullptr) return 0;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct ThreadTimes {
    double main = 0;   // the thread whose id is the process id
    double others = 0; // the render thread (and any other)
};

ThreadTimes SampleThreads(pid_t pid) {
    ThreadTimes times;
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) return times;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        const double seconds = ThreadCpuSeconds(pid, entry->d_name);
        if (std::atoi(entry->d_name) == pid)
            times.main += seconds;
        else
            times.others += seconds;
    }
    closedir(directory);
    return times;
}

constexpr int WindowsPerSecond = 10;

std::string DemoCapture() { return std::string(VARNOTEL_DEMO_DIR) + "/demo.spc"; }

void BM_PlayDemo(benchmark::State& state) {
    const std::string capture = DemoCapture();
    struct stat info {};
    if (stat(capture.c_str(), &info) != 0) {
        state.SkipWithError(("demo capture missing: " + capture).c_str());
        return;
    }
    const int seconds = static_cast<int>(state.range(0));
    char directoryTemplate[] = "/tmp/varnotel_bench_XXXXXX";
    const char* directory = mkdtemp(directoryTemplate);
    if (directory == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string wavePath = std::string(directory) + "/out.wav";
    std::string waveSetting = "VARNOTEL_WAVE_FILE=" + wavePath;

    std::vector<double> mainPerWindow;
    std::vector<double> renderPerWindow;
    for (auto _ : state) {
        int input[2];
        if (pipe(input) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_addclose(&actions, input[1]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::vector<char*> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (std::strncmp(*entry, "VARNOTEL_WAVE_FILE=", 19) != 0) environment.push_back(*entry);
        environment.push_back(waveSetting.data());
        environment.push_back(nullptr);
        std::string program = VARNOTEL_BINARY;
        std::string argument = capture;
        char* argv[] = {program.data(), argument.data(), nullptr};
        pid_t child = 0;
        const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environment.data());
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        if (spawned != 0) {
            close(input[1]);
            state.SkipWithError("could not start the program");
            return;
        }

        // Sample the two threads' times every tenth of a second.
        ThreadTimes previous = SampleThreads(child);
        const auto start = std::chrono::steady_clock::now();
        for (int window = 0; window < seconds * WindowsPerSecond; ++window) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 / WindowsPerSecond * (window + 1)));
            const ThreadTimes now = SampleThreads(child);
            mainPerWindow.push_back((now.main - previous.main) * WindowsPerSecond);
            renderPerWindow.push_back((now.others - previous.others) * WindowsPerSecond);
            previous = now;
        }
        const char escape = 27;
        if (write(input[1], &escape, 1) != 1) kill(child, SIGTERM);
        close(input[1]);
        int status = 0;
        waitpid(child, &status, 0);
    }
    unlink(wavePath.c_str());
    rmdir(directory);

    // The emulation phase: the windows before the main thread's time first
    // falls below a tenth of the wall time.
    size_t emulating = 0;
    while (emulating < mainPerWindow.size() && mainPerWindow[emulating] >= 0.1) ++emulating;
    double emulationCpu = 0, idleCpu = 0, renderCpu = 0;
    for (size_t window = 0; window < mainPerWindow.size(); ++window) {
        (window < emulating ? emulationCpu : idleCpu) += mainPerWindow[window];
        renderCpu += renderPerWindow[window];
    }
    const size_t idle = mainPerWindow.size() - emulating;
    state.counters["emulation_s"] = static_cast<double>(emulating) / WindowsPerSecond;
    state.counters["main_cpu_per_s_emulating"] = emulating != 0 ? emulationCpu / static_cast<double>(emulating) : 0;
    state.counters["main_cpu_per_s_ended"] = idle != 0 ? idleCpu / static_cast<double>(idle) : 0;
    state.counters["render_cpu_per_s"] =
        mainPerWindow.empty() ? 0 : renderCpu / static_cast<double>(mainPerWindow.size());
}

// The main thread's work per iteration while the emulation runs, in-process:
// one emulation budget (a thirtieth of a second of emulated time) and the
// identification of new samples. Thirty iterations are one second of play.
void BM_EmulationIteration(benchmark::State& state) {
    const std::string capture = DemoCapture();
    if (!LoadCaptureFile(capture.c_str()).ok) {
        state.SkipWithError(("demo capture missing or unreadable: " + capture).c_str());
        return;
    }
    auto restart = [] {
        ResetGlobals();
        ResetEventLog();
        ResetCpuState();
        ResetSampleState();
        ResetCpu(CaptureImage, ResetRegisters);
        ScanSamples();
        IdentifyUniqueSamples();
    };
    restart();
    for (auto _ : state) {
        RunCycles(EmulationBudget);
        if (TestAndClearFlags(ReplayFlags, RF::NewSample)) IdentifyNewSamples();
        if (EventCount.load(std::memory_order_acquire) >= EventLogSize) {
            state.PauseTiming();
            restart();
            state.ResumeTiming();
        }
    }
    state.counters["cpu_s_per_s_of_play"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 30, benchmark::Counter::kIsRate |
                                                                            benchmark::Counter::kInvert);
}

BENCHMARK(BM_EmulationIteration)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlayDemo)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
