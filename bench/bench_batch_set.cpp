// Whole processes of the program converting a set of 40 captures (copies of
// the demo, each with a tag of its own: 2 to 4 s with the fade): one batch
// conversion of their folder with -j1 and with -j at the number of cores, and
// for comparison one process per capture, one after the other, as a shell
// loop runs them; then a RAR archive of the 40, and an archive with an entry
// that inflates to 1 GB (its wall time, and the peak memory of the process
// that reads it). Wall-clock seconds of the whole set.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/archive_fixtures.h"
#include "tests/support/capture_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int SetSize = 40;

struct ProcessRun {
    bool ok = false;
    double seconds = 0;
    long peakKilobytes = 0; // of the process itself (not of its workers)
};

// Runs the program with standard input and output on /dev/null, in dir.
ProcessRun RunProgram(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<char*> argv;
    const std::string program = VARNOTEL_BINARY;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    ProcessRun run;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) == pid) {
            run.ok = WIFEXITED(status);
            run.peakKilobytes = usage.ru_maxrss;
        }
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// The set in a fresh folder: Set/NN.spc and Set.rsn; empty when it cannot be made.
struct CaptureSet {
    std::string dir;
    std::vector<std::string> names;
    ~CaptureSet() {
        if (!dir.empty()) fs::remove_all(dir);
    }
};

bool MakeSet(benchmark::State& state, CaptureSet& set) {
    const std::string demo = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";
    char pattern[] = "/tmp/bench_batch_set_XXXXXX";
    if (!fs::exists(demo) || mkdtemp(pattern) == nullptr) {
        state.SkipWithError(("the demo capture is missing: " + demo).c_str());
        return false;
    }
    set.dir = pattern;
    fs::create_directory(set.dir + "/Set");
    std::vector<ArchiveFixtureEntry> entries;
    for (int n = 0; n < SetSize; ++n) {
        const std::string name = (n < 10 ? "0" : "") + std::to_string(n) + ".spc";
        const std::vector<uint8_t> capture = TaggedDemoCapture(demo, n);
        if (capture.empty() || !WriteFileBytes(set.dir + "/Set/" + name, capture)) {
            state.SkipWithError("cannot write the set");
            return false;
        }
        set.names.push_back("Set/" + name);
        entries.push_back({name, capture, {}});
    }
    WriteFileBytes(set.dir + "/Set.rsn", Rar4StoredArchive(entries));
    return true;
}

void Report(benchmark::State& state, double seconds, int runs) {
    state.counters["set_s"] = benchmark::Counter(seconds / runs);
    state.counters["per_capture_ms"] = benchmark::Counter(seconds / runs / SetSize * 1000);
}

// -j given by the argument; 0: the number of cores.
void BM_FolderOfForty(benchmark::State& state) {
    CaptureSet set;
    if (!MakeSet(state, set)) return;
    const auto jobs = state.range(0) != 0 ? state.range(0) : static_cast<int64_t>(std::thread::hardware_concurrency());
    double seconds = 0;
    int runs = 0;
    long peak = 0;
    for (auto _ : state) {
        const ProcessRun run = RunProgram({"-midi", "-fast", "-noda", "-j" + std::to_string(jobs), "Set"}, set.dir);
        if (!run.ok) state.SkipWithError("the batch did not end");
        seconds += run.seconds;
        ++runs;
        peak = std::max(peak, run.peakKilobytes);
        state.SetIterationTime(run.seconds);
    }
    Report(state, seconds, runs);
    state.counters["peak_MB"] = benchmark::Counter(static_cast<double>(peak) / 1024);
}

void BM_RarArchiveOfForty(benchmark::State& state) {
    CaptureSet set;
    if (!MakeSet(state, set)) return;
    double seconds = 0;
    int runs = 0;
    for (auto _ : state) {
        const ProcessRun run = RunProgram({"-midi", "-fast", "-noda", "Set.rsn"}, set.dir);
        if (!run.ok) state.SkipWithError("the batch did not end");
        seconds += run.seconds;
        ++runs;
        state.SetIterationTime(run.seconds);
    }
    Report(state, seconds, runs);
}

// The same 40 as 40 processes, one after the other.
void BM_FortyProcessesOneByOne(benchmark::State& state) {
    CaptureSet set;
    if (!MakeSet(state, set)) return;
    double seconds = 0;
    int runs = 0;
    for (auto _ : state) {
        double total = 0;
        for (const std::string& name : set.names)
            total += RunProgram({"-midi", "-fast", "-noda", name}, set.dir).seconds;
        seconds += total;
        ++runs;
        state.SetIterationTime(total);
    }
    Report(state, seconds, runs);
}

// A zstd-compressed tar whose second entry is 1 GB of zeros (under 1 MB on disk).
void BM_ArchiveBomb(benchmark::State& state) {
    CaptureSet set;
    if (!MakeSet(state, set)) return;
    const std::vector<uint8_t> capture = TaggedDemoCapture(std::string(VARNOTEL_DEMO_DIR) + "/demo.spc", 1);
    if (!WriteArchiveWithZeroEntry(set.dir + "/Bomb.tar.zst", ArchiveKind::TarZstd, {{"first.spc", capture, {}}},
                                   "bomb.spc", 1ull << 30)) {
        state.SkipWithError("cannot write the archive");
        return;
    }
    long peak = 0;
    for (auto _ : state) {
        const ProcessRun run = RunProgram({"-midi", "-fast", "-noda", "Bomb.tar.zst"}, set.dir);
        if (!run.ok) state.SkipWithError("the batch did not end");
        peak = std::max(peak, run.peakKilobytes);
        state.SetIterationTime(run.seconds);
    }
    state.counters["peak_MB"] = benchmark::Counter(static_cast<double>(peak) / 1024);
}

// A gzip-compressed tar of n one-byte entries all named x.spc (none a
// capture): the naming of copies of one name, and the check that fails each
// entry without a worker.
void BM_ArchiveOfOneNameRepeated(benchmark::State& state) {
    char pattern[] = "/tmp/bench_batch_names_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("cannot make a folder");
        return;
    }
    CaptureSet set;
    set.dir = pattern;
    const std::vector<ArchiveFixtureEntry> entries(static_cast<size_t>(state.range(0)), {"x.spc", {'x'}, {}});
    if (!WriteArchive(set.dir + "/Names.tar.gz", ArchiveKind::TarGzip, entries)) {
        state.SkipWithError("cannot write the archive");
        return;
    }
    for (auto _ : state) {
        const ProcessRun run = RunProgram({"-midi", "-fast", "-noda", "Names.tar.gz"}, set.dir);
        if (!run.ok) state.SkipWithError("the batch did not end");
        state.SetIterationTime(run.seconds);
    }
}

} // namespace

BENCHMARK(BM_ArchiveOfOneNameRepeated)->Arg(10000)->Arg(40000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderOfForty)->Arg(1)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RarArchiveOfForty)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FortyProcessesOneByOne)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveBomb)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
