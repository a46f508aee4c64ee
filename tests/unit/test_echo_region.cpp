// The echo buffer as the driver sees it: what the S-DSP's echo writes into
// the sound RAM is what the processor reads there, runs there, and stores
// over, in both timings.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture/loader.h"
#include "common/dsp_registers.h"
#include "common/globals.h"
#include "dsp/dsp_writes.h"
#include "dsp/samples.h"
#include "render/chip_audio.h"
#include "spc700/cpu.h"
#include "spc700/echo_region.h"
#include "spc700/io.h"
#include "tests/support/brr_encoder.h"
#include "tests/support/capture_builder.h"
#include "tests/support/program_state.h"
#include "tests/support/spc_emitter.h"

namespace {

using namespace DspRegister;

constexpr uint16_t Origin = 0x0200;
constexpr uint8_t EchoPage = 0x30; // the echo buffer at $3000
constexpr uint8_t EchoOff = FlagEchoWriteDisable;
constexpr uint8_t EchoOn = 0x00;
// Where the driver leaves what it read: the early probe, then the late ones.
constexpr uint16_t EarlyResult = 0x0020;
constexpr uint16_t LateResults = 0x0021;

// Silent voices, no FIR, no feedback: every echo write stores 0.
void SilentEcho(uint8_t flags, uint8_t delay) {
    uint8_t* dsp = CaptureImage.dspRegisters;
    dsp[Flags] = flags;
    dsp[EchoStart] = EchoPage;
    dsp[EchoDelay] = delay;
    dsp[EchoFeedback] = 0;
    dsp[EchoEnable] = 0;
}

// Runs the loaded driver for about 0.65 s of emulated time in the default
// timing (1.6 s with exact).
void RunDriver() {
    for (int frame = 0; frame < 20; ++frame) RunCycles(83200);
}

struct DataCase {
    const char* name;
    uint8_t flags; // FLG as captured
    uint8_t delay; // EDL as captured
    std::function<void(SpcEmitter&)> setup;
    uint16_t early;              // read right after the setup
    std::vector<uint16_t> late;  // read after a wait of 0.16 s
    std::vector<uint8_t> expected; // early, then late
};

void NoSetup(SpcEmitter&) {}

// A driver that keeps bytes in and beside its echo buffer, reads them back
// and copies what it read to memory, to a DSP register (what the event log
// sees) and branches on it.
TEST(EchoRegion, DriverReadsWhatTheEchoWrote) {
    const std::vector<DataCase> cases = {
        {"echo writes switched on over the bytes", EchoOff, 1, [](SpcEmitter& e) { e.writeDspImm(Flags, EchoOn); },
         0x3800, {0x3000, 0x37FF, 0x3800}, {0xC3, 0x00, 0x00, 0xC3}},
        {"echo writes on from the load", EchoOn, 1, NoSetup, 0x3800, {0x3000, 0x37FF, 0x3800}, {0xC3, 0x00, 0x00, 0xC3}},
        {"echo writes off (FLG bit 5) keep the bytes", EchoOff, 1, NoSetup, 0x3000, {0x3000, 0x37FF, 0x3800},
         {0x5A, 0x5A, 0xA5, 0xC3}},
        {"echo writes switched off again", EchoOn, 1, [](SpcEmitter& e) { e.writeDspImm(Flags, EchoOff); }, 0x3800,
         {0x37FF, 0x3800}, {0xC3, 0xA5, 0xC3}},
        {"EDL 0: one slot of four bytes", EchoOn, 0, NoSetup, 0x3004, {0x3000, 0x3003, 0x3004}, {0x11, 0x00, 0x00, 0x11}},
        // The slot of the first sample was taken from the old ESA.
        {"ESA moved at the start", EchoOn, 1, [](SpcEmitter& e) { e.writeDspImm(EchoStart, 0x40); }, 0x3004,
         {0x3000, 0x3004, 0x4000}, {0x11, 0x00, 0x11, 0x00}},
        // EDL is taken when the offset wraps: shrunk once the first pass of
        // 4 KB has begun, the buffer keeps its length for that pass.
        {"EDL shrunk: taken at the wrap", EchoOn, 2,
         [](SpcEmitter& e) {
             e.movXImm(40);
             const SpcLabel wait = e.Here();
             e.decX();
             e.bne(wait);
             e.writeDspImm(EchoDelay, 1);
         },
         0x3800, {0x3800, 0x4000}, {0xC3, 0x00, 0x22}},
        // A store stands until the echo passes over it again.
        {"a store into the buffer", EchoOn, 1,
         [](SpcEmitter& e) {
             e.movAImm(0x66);
             e.movAbsA(0x3100);
         },
         0x3100, {0x3100}, {0x66, 0x00}},
    };
    for (bool exact : {false, true}) {
        for (const DataCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (exact ? ", exact" : ""));
            ResetProgramState();
            if (exact) SetFlags(GlobalFlags, GF::ExactTiming);
            SilentEcho(c.flags, c.delay);
            uint8_t* ram = CaptureImage.ram;
            ram[0x3000] = 0x5A;
            ram[0x3003] = 0x33;
            ram[0x3004] = 0x11;
            ram[0x3100] = 0x44;
            ram[0x37FF] = 0xA5;
            ram[0x3800] = 0xC3;
            ram[0x4000] = 0x22;
            SpcEmitter e(ram, Origin);
            c.setup(e);
            e.movAAbs(c.early);
            e.movDpA(EarlyResult);
            e.busyWait();
            for (size_t k = 0; k < c.late.size(); ++k) {
                e.movAAbs(c.late[k]);
                e.movDpA(static_cast<uint8_t>(LateResults + k));
            }
            // The first late value to a DSP register, and a branch on it.
            e.movADp(LateResults);
            e.writeDspA(VoicePitchLow);
            SpcLabel zero = e.NewLabel(), done = e.NewLabel();
            e.beq(zero);
            e.movDpImm(0x30, 0x01);
            e.bra(done);
            e.Bind(zero);
            e.movDpImm(0x30, 0x02);
            e.Bind(done);
            const SpcLabel stay = e.Here();
            e.bra(stay);
            e.Finish();
            ResetRegisters.pc = Origin;
            ResetCpu(CaptureImage, ResetRegisters);
            RunDriver();
            EXPECT_EQ(SpcRam[EarlyResult], c.expected[0]) << "early read";
            for (size_t k = 0; k < c.late.size(); ++k)
                EXPECT_EQ(SpcRam[LateResults + k], c.expected[k + 1]) << "late read " << k;
            EXPECT_EQ(DspRegisters[VoicePitchLow], c.expected[1]) << "the value written to the DSP";
            EXPECT_EQ(SpcRam[0x30], c.expected[1] == 0 ? 0x02 : 0x01) << "the branch taken";
        }
    }
}

// A routine in the echo buffer, run before the echo is switched on and
// after: the echo's zeros (NOPs) lead on to the routine after the buffer.
TEST(EchoRegion, CodeInTheBufferRunsAsTheEchoLeftIt) {
    for (bool echo : {false, true}) {
        for (bool exact : {false, true}) {
            SCOPED_TRACE(std::string(echo ? "echo on" : "echo off") + (exact ? ", exact" : ""));
            ResetProgramState();
            if (exact) SetFlags(GlobalFlags, GF::ExactTiming);
            SilentEcho(EchoOff, 1);
            SpcEmitter e(CaptureImage.ram, Origin);
            e.call(0x3000);
            e.movADp(0x23);
            e.movDpA(0x24);
            if (echo) e.writeDspImm(Flags, EchoOn);
            e.busyWait();
            e.call(0x3000);
            const SpcLabel stay = e.Here();
            e.bra(stay);
            e.Org(0x3000);
            e.movAImm(0x77);
            e.movDpA(0x23);
            e.ret();
            e.Org(0x3800);
            e.movAImm(0x99);
            e.movDpA(0x23);
            e.ret();
            e.Finish();
            ResetRegisters.pc = Origin;
            ResetCpu(CaptureImage, ResetRegisters);
            RunDriver();
            EXPECT_EQ(SpcRam[0x24], 0x77) << "the first call";
            EXPECT_EQ(SpcRam[0x23], echo ? 0x99 : 0x77) << "the second call";
        }
    }
}

// A driver with its echo on that never touches the buffer: the S-DSP never
// runs, and the marks cover the buffer alone; switched off, nothing is
// marked once the echo is past its last write.
TEST(EchoRegion, UntouchedBufferCostsNoRuns) {
    for (bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "exact" : "default timing");
        ResetProgramState();
        if (exact) SetFlags(GlobalFlags, GF::ExactTiming);
        SilentEcho(EchoOn, 3);
        CaptureImage.ram[0x3000] = 0x5A;
        SpcEmitter e(CaptureImage.ram, Origin);
        const SpcLabel loop = e.Here();
        e.busyWait();
        e.incDp(0x20);
        e.movADp(0x20);
        e.writeDspA(VoiceVolumeLeft); // a register change each pass
        e.bra(loop);
        e.Finish();
        ResetRegisters.pc = Origin;
        ResetCpu(CaptureImage, ResetRegisters);
        RunDriver();
        const EchoRegionState state = CurrentEchoRegion();
        EXPECT_EQ(state.runs, 0u);
        ASSERT_EQ(state.spanCount, 1u);
        EXPECT_EQ(state.spans[0].start, 0x3000);
        EXPECT_EQ(state.spans[0].length, 3u * 2048u);
        EXPECT_EQ(SpcRam[0x3000], 0x5A) << "not brought up to date until read";
    }
}

// A driver that changes a register on every pass until the follower's
// queue is full: having read its echo buffer once, the S-DSP runs and goes
// on following; never having touched it, the follower stops instead.
TEST(EchoRegion, FullQueueRunsOnlyForADriverThatTouchedItsBuffer) {
    for (bool touches : {false, true}) {
        SCOPED_TRACE(touches ? "touched once" : "never touched");
        ResetProgramState();
        SilentEcho(EchoOn, 1);
        CaptureImage.ram[0x3000] = 0x5A;
        SpcEmitter e(CaptureImage.ram, Origin);
        if (touches) e.movAAbs(0x3000);
        e.movDpImm(0xF2, VoiceVolumeLeft);
        const SpcLabel loop = e.Here();
        e.incA();
        e.movDpA(0xF3);
        e.bra(loop);
        e.Finish();
        ResetRegisters.pc = Origin;
        ResetCpu(CaptureImage, ResetRegisters);
        // 10 cycles a pass: 8.4 emulated seconds fill the queue.
        for (int frame = 0; frame < 300; ++frame) RunCycles(83200);
        const EchoRegionState state = CurrentEchoRegion();
        EXPECT_EQ(state.following, touches);
        EXPECT_EQ(state.runs > 0, touches);
        EXPECT_EQ(SpcRam[0x3000] == 0, touches) << "the echo's zeros, brought in by the run";
    }
}

// A buffer across the top of memory ($FF00 for 2 KB, on to $06FF): the
// echo reaches $FFC0-$FFFF (RAM, no boot ROM is mapped) and the direct page,
// and the I/O registers keep their own values.
TEST(EchoRegion, BufferAcrossTheTopOfMemory) {
    for (bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "exact" : "default timing");
        ResetProgramState();
        if (exact) SetFlags(GlobalFlags, GF::ExactTiming);
        SilentEcho(EchoOn, 1);
        CaptureImage.dspRegisters[EchoStart] = 0xFF;
        CaptureImage.highRam[0] = 0x5A; // $FFC0
        CaptureImage.ram[0x0010] = 0x44;
        CaptureImage.ram[0x00F8] = 0x77; // a general-purpose I/O register
        CaptureImage.ram[0x0700] = 0x22; // past the buffer
        constexpr uint16_t Code = 0x0800, Results = 0x0900;
        SpcEmitter e(CaptureImage.ram, Code);
        e.busyWait();
        const uint16_t probes[] = {0xFFC0, 0x0010, 0x00F8, 0x0700};
        for (size_t k = 0; k < std::size(probes); ++k) {
            e.movAAbs(probes[k]);
            e.movAbsA(static_cast<uint16_t>(Results + k));
        }
        const SpcLabel stay = e.Here();
        e.bra(stay);
        e.Finish();
        ResetRegisters.pc = Code;
        ResetCpu(CaptureImage, ResetRegisters);
        RunDriver();
        EXPECT_EQ(SpcRam[Results + 0], 0x00) << "$FFC0";
        EXPECT_EQ(SpcRam[Results + 1], 0x00) << "the direct page";
        EXPECT_EQ(SpcRam[Results + 2], 0x77) << "an I/O register";
        EXPECT_EQ(SpcRam[Results + 3], 0x22) << "past the buffer";
    }
}

// A voice sounding into the echo with feedback, its volume and the feedback
// changed at every timer step at varying times: the echo the driver finds in its buffer is
// the one the sampled audio's S-DSP makes from the logged writes, byte for
// byte, in both timings (the two take their writes' times alike).
TEST(EchoRegion, DriverSeesTheEchoTheAudioMakes) {
    static ChipAudio audio;
    for (bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "exact" : "default timing");
        ResetProgramState();
        if (exact) SetFlags(GlobalFlags, GF::ExactTiming);
        CaptureBuilder capture;
        capture.SetDirectory(0x20);
        std::vector<int16_t> pcm(64);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i / 8) % 2 == 0 ? 12000 : -9000);
        capture.PutSample(0, 0x2400, EncodeBrr(pcm, {.loop = true}).bytes, 0x2400);
        capture.SetVoice(0, 0x50, -0x30, 0x0C00, 0);
        capture.SetDsp(VoiceGain, 0x7F);
        capture.SetDsp(KeyOn, 0x01);
        capture.SetDsp(EchoEnable, 0x01);
        capture.SetDsp(EchoFeedback, 0x50);
        capture.SetDsp(FirCoefficientRegister(0), 0x40);
        capture.SetDsp(FirCoefficientRegister(7), 0x30);
        capture.SetDsp(EchoStart, 0x60);
        capture.SetDsp(EchoDelay, 1);
        capture.SetDsp(Flags, EchoOn);
        SpcEmitter e(capture.Ram(), Origin);
        const SpcLabel idle = e.Here();
        e.movADp(0xFD);
        e.beq(idle);
        e.incDp(0x20);
        e.movADp(0x20);
        // A wait of 0 to 15 passes, so that the writes fall at every clock
        // of the sample period.
        e.andAImm(0x0F);
        e.movXA();
        const SpcLabel wait = e.Here();
        e.decX();
        e.bpl(wait);
        e.movADp(0x20);
        e.writeDspA(VoiceVolumeLeft);
        e.eorAImm(0x3F);
        e.writeDspA(EchoFeedback);
        e.bra(idle);
        e.Finish();
        capture.Poke(0xFA, 40);
        capture.Poke(0xF1, 0x01);
        capture.regs.pc = Origin;
        capture.LoadIntoCaptureImage();
        ResetSampleState();
        KeepDspWrites(true);
        ResetCpu(CaptureImage, ResetRegisters);
        StartChipAudio(audio);
        RunDriver();
        ReadByte(0x6000); // a read of the buffer brings the echo up to date
        const uint64_t clock = CurrentEchoRegion().clock;
        ASSERT_GT(clock, 10000u);
        RunChipAudio(audio, clock, nullptr);
        int differing = 0, nonZero = 0;
        for (uint32_t a = 0x6000; a < 0x6800; ++a) {
            differing += SpcRam[a] != audio.ram[a];
            nonZero += SpcRam[a] != 0;
        }
        EXPECT_EQ(differing, 0);
        EXPECT_GT(nonZero, 1000) << "the echo holds sound";
    }
}

} // namespace
