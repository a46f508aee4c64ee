// Emulation speed of the SPC700 run loop, as emulated seconds per wall-clock
// second (2,496,000 cycles are one emulated second). The driver-shaped
// benchmarks run the fixture drivers of tests/support/driver_fixtures.h and
// the demo capture, and count emulated time by PlayClock (64,000 ticks a
// second); each runs with the specified timing and with the option exact.
#include <benchmark/benchmark.h>

#include <cstring>

#include "capture/loader.h"
#include "common/dsp_registers.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "spc700/cpu.h"
#include "dsp/samples.h"
#include "tests/support/capture_builder.h"
#include "tests/support/driver_fixtures.h"
#include "tests/support/spc_emitter.h"

namespace {

constexpr uint32_t FrameCycles = 83200;
constexpr double CyclesPerSecond = 2496000.0;

void StartMachine(void (*emit)(SpcEmitter&), uint8_t control, uint8_t target0) {
    ResetGlobals();
    ResetEventLog();
    ResetCaptureState();
    ResetCpuState();
    SpcEmitter code(CaptureImage.ram, 0x0200);
    emit(code);
    code.Finish();
    CaptureImage.ram[0xF1] = control;
    CaptureImage.ram[0xFA] = target0;
    ResetRegisters.pc = 0x0200;
    ResetCpu(CaptureImage, ResetRegisters);
}

void RunFrames(benchmark::State& state) {
    uint64_t cycles = 0;
    for (auto _ : state) {
        uint32_t before = Cpu.cycleCount;
        RunCycles(FrameCycles);
        // Rebasing only ever removes 2^31; the difference stays exact modulo 2^31.
        cycles += (Cpu.cycleCount - before) & 0x7FFFFFFFu;
    }
    state.counters["emulated_s_per_s"] =
        benchmark::Counter(static_cast<double>(cycles) / CyclesPerSecond, benchmark::Counter::kIsRate);
}

// Loads, stores, arithmetic, shifts, indexed and indirect modes and branches,
// all on plain memory.
void ComputeLoop(SpcEmitter& e) {
    e.movwYADp(0x00); // YA = 0
    e.movDpImm(0x40, 0x00);
    e.movDpImm(0x41, 0x10); // [$40] -> $1000
    SpcLabel loop = e.Here();
    e.movADp(0x10);
    e.adcAImm(0x03);
    e.movDpA(0x10);
    e.andAImm(0x3F);
    e.movXA();
    e.movAAbsX(0x1000);
    e.eorAImm(0x55);
    e.movAbsXA(0x1100);
    e.incY();
    e.movAIndDpY(0x40);
    e.aslA();
    e.cmpAImm(0x80);
    SpcLabel skip = e.NewLabel();
    e.bcc(skip);
    e.lsrA();
    e.Bind(skip);
    e.orADp(0x11);
    e.movDpA(0x11);
    e.incwDp(0x12);
    e.pushA();
    e.popA();
    e.dbnzDp(0x14, loop);
    e.mul();
    e.bra(loop);
}

// A driver's main loop: wait for timer 0 by polling $FD, then a short burst of
// work with a few DSP register writes per increment.
void DriverLoop(SpcEmitter& e) {
    SpcLabel wait = e.Here();
    e.movADp(0xFD);
    e.beq(wait);
    e.movXImm(0x00);
    SpcLabel voice = e.Here();
    e.movAAbsX(0x1000);
    e.clrc();
    e.adcAImm(0x01);
    e.movAbsXA(0x1000);
    e.movYA();
    e.movAX();
    e.orAImm(0x02); // P(L) of the voice (not keyed on: stored only)
    e.movDpA(0xF2);
    e.movDpY(0xF3);
    e.incX();
    e.incX();
    e.incX();
    e.cmpXImm(0x18);
    e.bcc(voice);
    e.writeDspImm(DspRegister::EchoVolumeLeft, 0x20);
    e.bra(wait);
}

void BM_ComputeBound(benchmark::State& state) {
    StartMachine(ComputeLoop, 0x00, 0);
    RunFrames(state);
}
BENCHMARK(BM_ComputeBound)->Unit(benchmark::kMicrosecond);

void BM_TimerPollingDriver(benchmark::State& state) {
    StartMachine(DriverLoop, 0x01, 16); // 500 increments per emulated second
    RunFrames(state);
}
BENCHMARK(BM_TimerPollingDriver)->Unit(benchmark::kMicrosecond);

// The timer-polling driver with its echo on over a buffer it reads (ESA
// $30, EDL 1; silent voices): one read of the buffer at every timer step
// (500 a second), or one on every pass of its waiting loop (the S-DSP then
// catches up at every sample), against BM_TimerPollingDriver, whose buffer
// (EDL 0 at $0000) it never touches.
void StartEchoReader(bool everyPass) {
    ResetGlobals();
    ResetEventLog();
    ResetCaptureState();
    ResetCpuState();
    SpcEmitter e(CaptureImage.ram, 0x0200);
    SpcLabel wait = e.Here();
    if (everyPass) e.movAAbs(0x3000);
    e.movADp(0xFD);
    e.beq(wait);
    e.movAAbs(0x3010);
    e.movDpA(0x20);
    e.writeDspImm(DspRegister::EchoVolumeLeft, 0x20);
    e.bra(wait);
    e.Finish();
    CaptureImage.ram[0xF1] = 0x01;
    CaptureImage.ram[0xFA] = 16;
    CaptureImage.dspRegisters[DspRegister::EchoStart] = 0x30;
    CaptureImage.dspRegisters[DspRegister::EchoDelay] = 1;
    ResetRegisters.pc = 0x0200;
    ResetCpu(CaptureImage, ResetRegisters);
}

void BM_EchoBufferReader(benchmark::State& state) {
    StartEchoReader(state.range(0) != 0);
    RunFrames(state);
}
BENCHMARK(BM_EchoBufferReader)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The frames of a driver: RunCycles with the play-control loop's budget.
void RunDriverFrames(benchmark::State& state) {
    uint64_t ticks = 0;
    for (auto _ : state) {
        uint32_t before = PlayClock.load(std::memory_order_relaxed);
        RunCycles(FrameCycles);
        ticks += PlayClock.load(std::memory_order_relaxed) - before;
    }
    state.counters["emulated_s_per_s"] =
        benchmark::Counter(static_cast<double>(ticks) / 64000.0, benchmark::Counter::kIsRate);
}

bool StartDriver(const std::string& name, bool exact) {
    ResetGlobals();
    ResetEventLog();
    ResetCaptureState();
    ResetCpuState();
    if (exact) SetFlags(GlobalFlags, GF::ExactTiming);
    if (name == "demo") {
        const std::string demo = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";
        if (!LoadCaptureFile(demo.c_str()).ok) return false;
    } else {
        CaptureBuilder capture;
        FindDriverFixture(name)->build(capture);
        capture.LoadIntoCaptureImage();
    }
    ResetSampleState();
    ResetCpu(CaptureImage, ResetRegisters);
    return true;
}

// (a)-(g) of the README's table.
void BM_Driver(benchmark::State& state, const char* name, bool exact) {
    if (!StartDriver(name, exact)) {
        state.SkipWithError((std::string("cannot load ") + name + " (the demo capture is built by demo_capture)").c_str());
        return;
    }
    RunDriverFrames(state);
    ResetGlobals();
}
BENCHMARK_CAPTURE(BM_Driver, a_timer_500hz, "timer-500hz", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Driver, b_tempo_div_mul, "tempo-div-mul", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Driver, c_envelope_12khz, "envelope-12khz", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Driver, d_port_polling, "port-polling", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Driver, e_demo, "demo", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Driver, f_busy_voices, "busy-voices", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Driver, g_unread_timer, "unread-timer", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Driver, a_timer_500hz_exact, "timer-500hz", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Driver, b_tempo_div_mul_exact, "tempo-div-mul", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Driver, c_envelope_12khz_exact, "envelope-12khz", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Driver, d_port_polling_exact, "port-polling", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Driver, e_demo_exact, "demo", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Driver, f_busy_voices_exact, "busy-voices", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Driver, g_unread_timer_exact, "unread-timer", true)->Unit(benchmark::kMicrosecond);

} // namespace
