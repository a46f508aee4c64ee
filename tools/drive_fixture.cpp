// Runs a fixture driver of tests/support/driver_fixtures.h (or a capture
// file) for a given emulated time in frames of the play-control loop's
// budget, for instruction counts under callgrind, which do not depend on the
// machine's load:
//   valgrind --tool=callgrind --toggle-collect='RunCycles*'
//       build/drive_fixture busy-voices 20 [exact]
// With DRIVE_FIXTURE_SPC=<path> the fixture is also written there as a
// capture file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/samples.h"
#include "spc700/cpu.h"
#include "tests/support/capture_builder.h"
#include "tests/support/driver_fixtures.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: drive_fixture <fixture name or capture file> <emulated seconds> [exact]\n");
        return 2;
    }
    const std::string name = argv[1];
    const unsigned seconds = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    ResetGlobals();
    ResetEventLog();
    ResetCaptureState();
    ResetCpuState();
    if (argc > 3 && std::strcmp(argv[3], "exact") == 0) SetFlags(GlobalFlags, GF::ExactTiming);
    if (const DriverFixture* fixture = FindDriverFixture(name)) {
        CaptureBuilder capture;
        fixture->build(capture);
        // The fixture as a capture file, for runs of the whole program.
        if (const char* path = std::getenv("DRIVE_FIXTURE_SPC"); path != nullptr && !capture.WriteSpc(path)) {
            std::fprintf(stderr, "cannot write %s\n", path);
            return 1;
        }
        capture.LoadIntoCaptureImage();
    } else if (!LoadCaptureFile(name.c_str()).ok) {
        std::fprintf(stderr, "cannot load %s\n", name.c_str());
        return 1;
    }
    ResetSampleState();
    ResetCpu(CaptureImage, ResetRegisters);
    const uint32_t end = seconds * 64000u;
    while (PlayClock.load(std::memory_order_relaxed) < end) RunCycles(83200);
    // The event log's entries and a hash of them, to compare runs of two
    // builds.
    const uint32_t entries = EventCount.load(std::memory_order_relaxed);
    uint64_t hash = 0xCBF29CE484222325u;
    for (uint32_t i = 0; i < entries; ++i) hash = (hash ^ EventLog[i]) * 0x100000001B3u;
    if (std::getenv("DRIVE_FIXTURE_LOG") != nullptr)
        for (uint32_t i = 0; i < entries; ++i) std::printf("%08x\n", EventLog[i]);
    std::printf("%u ticks, %u log entries, hash %016llx\n", PlayClock.load(std::memory_order_relaxed), entries,
                static_cast<unsigned long long>(hash));
    return 0;
}
