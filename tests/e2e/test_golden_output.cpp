// The emulation's observable output, frozen: for every fixture driver and the
// demo capture, a hash of the event log (every entry and stamp, with the
// processor state and memory at the end), of the trace lines, and of the
// MIDI file that a batch conversion writes; and the same for a few of them
// with the option exact. A change to the run loop, the timers or an
// instruction that moves any of them fails here; a deliberate change of
// output updates the hashes (the failure prints the new ones).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/samples.h"
#include "platform/console.h"
#include "spc700/cpu.h"
#include "spc700/trace.h"
#include "tests/support/capture_builder.h"
#include "tests/support/driver_fixtures.h"
#include "tests/support/program_state.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string DemoCapture = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";
constexpr uint32_t LogHorizonTicks = 40 * 64000; // emulated seconds of the log check
constexpr int TraceRuns = 300;                     // RunTraced(500) calls of the trace check

struct Golden {
    const char* capture; // a fixture driver's name, or "demo"
    uint64_t log, trace, midi;
    bool exact = false; // with the option exact
};

const Golden Goldens[] = {
    {"timer-500hz", 0x750DBC12C49AF3DB, 0x41873507DA822C29, 0xC9D3B0B8DC9DB675},
    {"tempo-div-mul", 0x679165078B72337E, 0x40196A19DF867C0D, 0x43DCB0E2D20E28C8},
    {"envelope-12khz", 0x70C5A55218EFB9C4, 0x79B3D1290A9E0EC2, 0xEAB75FA47EDA3B16},
    {"port-polling", 0x8330A900F65F718D, 0x9EF67D4039B7D50E, 0xC9D3B0B8DC9DB675},
    {"timer-edges", 0x9308891191F9D1A5, 0x0BC7845540788A77, 0xC184F4194525E43C},
    {"lagging", 0xBAB6E0769A889507, 0xE064751ED32EFAEB, 0x8C5BD3C52A6070AA},
    {"demo", 0xECA0DC52749361B0, 0x2723EA55B76C69AF, 0x83DC079A06ADBFD7},
    // The same emulation with the chip's timing and rules.
    {"timer-500hz", 0xD747FE06B8646A48, 0x65703E95B081C84E, 0xC9D3B0B8DC9DB675, true},
    {"tempo-div-mul", 0x48DD12F2327F8CF4, 0x87F73DEED59D1D39, 0x7B1DCE917FC9A205, true},
    {"timer-edges", 0x1700BB20B67EE1BF, 0xF92FA55D9A367BE5, 0xD9DD81A0BC00D80C, true},
    {"lagging", 0xF4DF68C5D52E2DE3, 0x2B5B24357053550B, 0xBEA50F620FE45899, true},
    {"demo", 0xFDA9FBDC200E388F, 0x0B8E56AC30B09D86, 0x6CBE1F2B8069E19B, true},
};

// FNV-1a, 64 bits.
class Hash {
public:
    void Bytes(const void* data, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; ++i) value_ = (value_ ^ bytes[i]) * 0x100000001B3ull;
    }
    template <class T>
    void Value(T v) {
        Bytes(&v, sizeof v);
    }
    uint64_t Get() const { return value_; }

private:
    uint64_t value_ = 0xCBF29CE484222325ull;
};

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(value));
    return text;
}

bool IsDemo(const Golden& g) { return std::string(g.capture) == "demo"; }
std::string Name(const Golden& g) { return std::string(g.capture) + (g.exact ? "-exact" : ""); }

// Loads the capture into the image and starts the processor, as start-up does.
bool StartCapture(const Golden& g) {
    ResetProgramState();
    if (g.exact) SetFlags(GlobalFlags, GF::ExactTiming);
    if (IsDemo(g)) {
        if (!LoadCaptureFile(DemoCapture.c_str()).ok) return false;
    } else {
        CaptureBuilder capture;
        FindDriverFixture(g.capture)->build(capture);
        capture.LoadIntoCaptureImage();
    }
    ResetSampleState();
    ResetCpu(CaptureImage, ResetRegisters);
    return true;
}

uint64_t LogHash(const Golden& g, uint32_t& keyOns) {
    keyOns = 0;
    if (!StartCapture(g)) return 0;
    while (PlayClock.load() < LogHorizonTicks && !EventLogClosed()) RunCycles(83200);
    Hash h;
    const uint32_t count = EventCount.load();
    for (uint32_t i = 0; i < count; ++i) {
        if ((EventLog[i] & 0xFF0000FFu) == (0xFF000000u | DspRegister::KeyOn)) ++keyOns;
    }
    h.Value(count);
    h.Bytes(EventLog, count * sizeof EventLog[0]);
    h.Value(LastEventTime.load());
    h.Value(PlayClock.load());
    h.Value(Cpu.pc);
    for (uint8_t r : {Cpu.a, Cpu.x, Cpu.y, Cpu.sp, Cpu.psw}) h.Value(r);
    h.Value(Cpu.cycleCount);
    h.Value(Cpu.nextTickTime);
    h.Bytes(Cpu.timerDivider, sizeof Cpu.timerDivider);
    h.Value(Cpu.slowPhase);
    h.Bytes(SpcRam, 0x10000);
    h.Bytes(DspRegisters, 128);
    return h.Get();
}

uint64_t TraceHash(const Golden& g) {
    if (!StartCapture(g)) return 0;
    std::string text;
    Hash h;
    CaptureConsoleOutput(&text);
    for (int run = 0; run < TraceRuns; ++run) {
        RunTraced(500);
        h.Bytes(text.data(), text.size());
        text.clear();
    }
    CaptureConsoleOutput(nullptr);
    h.Value(PlayClock.load());
    h.Value(EventCount.load());
    return h.Get();
}

// A batch conversion by the program: the capture written beside nothing
// else, converted with -midi -fast, and the MIDI file read back.
uint64_t MidiHash(const Golden& g, std::string& failure) {
    TempDir dir("golden_");
    const std::string spc = dir.File("capture.spc");
    if (IsDemo(g)) {
        fs::copy_file(DemoCapture, spc);
    } else {
        CaptureBuilder capture;
        FindDriverFixture(g.capture)->build(capture);
        if (!capture.WriteSpc(spc)) {
            failure = "cannot write " + spc;
            return 0;
        }
    }
    ProgramRunOptions options;
    options.workDir = dir.path();
    options.timeoutMs = 120000;
    // len0: the whole log, as the conversion wrote it before songs had a length.
    std::vector<std::string> args = {"-midi", "-fast", "-noda", "-len0", "capture.spc"};
    if (g.exact) args.insert(args.begin(), "-exact");
    const ProgramRun run = RunVarnotel(args, options);
    if (run.timedOut || run.exitStatus != 0) {
        failure = "the conversion failed (status " + std::to_string(run.exitStatus) + "): " + run.output + run.errors;
        return 0;
    }
    std::ifstream in(dir.File("capture.mid"), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        failure = "no MIDI file was written";
        return 0;
    }
    Hash h;
    h.Bytes(bytes.data(), bytes.size());
    return h.Get();
}

class GoldenOutput : public ::testing::TestWithParam<Golden> {
protected:
    void SetUp() override {
        if (IsDemo(GetParam()) && !fs::exists(DemoCapture))
            GTEST_SKIP() << "the demo capture is missing: " << DemoCapture << " (build the demo_capture target)";
    }
    void TearDown() override { ResetProgramState(); }
};

TEST_P(GoldenOutput, EventLogIsUnchanged) {
    uint32_t keyOns = 0;
    const uint64_t hash = LogHash(GetParam(), keyOns);
    EXPECT_GE(keyOns, 10u) << Name(GetParam()) << ": the driver is to play a tune";
    EXPECT_EQ(hash, GetParam().log) << Name(GetParam()) << ": log hash now " << Hex(hash);
}

TEST_P(GoldenOutput, TraceIsUnchanged) {
    const uint64_t hash = TraceHash(GetParam());
    EXPECT_EQ(hash, GetParam().trace) << Name(GetParam()) << ": trace hash now " << Hex(hash);
}

TEST_P(GoldenOutput, MidiFileIsUnchanged) {
    std::string failure;
    const uint64_t hash = MidiHash(GetParam(), failure);
    ASSERT_TRUE(failure.empty()) << failure;
    EXPECT_EQ(hash, GetParam().midi) << Name(GetParam()) << ": MIDI file hash now " << Hex(hash);
}

INSTANTIATE_TEST_SUITE_P(Captures, GoldenOutput, ::testing::ValuesIn(Goldens),
                         [](const testing::TestParamInfo<Golden>& param) {
                             std::string name = Name(param.param);
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

} // namespace
