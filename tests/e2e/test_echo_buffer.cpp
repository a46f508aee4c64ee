// End to end: a driver that keeps a byte in its echo buffer and later plays
// a note chosen by it. With echo writes on, the chip's echo (silent: no
// voice sends to it) has replaced the byte with 0 by then, and the MIDI file
// holds the note of that branch; with echo writes off the byte is kept.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "common/dsp_registers.h"
#include "tests/support/brr_encoder.h"
#include "tests/support/capture_builder.h"
#include "tests/support/midi_events.h"
#include "tests/support/run_program.h"
#include "tests/support/spc_emitter.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace DspRegister;

std::vector<int> NoteOnKeys(const std::string& path) {
    bool readable = false;
    std::vector<int> keys;
    for (const MidiEvent& event : ReadMidiEvents(ReadFileBytes(path), readable))
        if (event.bytes.size() == 3 && (event.bytes[0] & 0xF0) == 0x90 && event.bytes[2] != 0) keys.push_back(event.bytes[1]);
    return keys;
}

// A loop of 800 points holding 10 periods: 400 Hz at pitch $1000.
std::vector<uint8_t> PureTone() {
    std::vector<int16_t> pcm;
    for (int n = 0; n < 800; ++n) pcm.push_back(static_cast<int16_t>(std::lround(12000.0 * std::sin(2.0 * std::numbers::pi * 10 * n / 800.0))));
    return EncodeBrr(pcm, {.loop = true, .loopBlock = 0}).bytes;
}

// The byte at $4000 (in the echo buffer at ESA $40, EDL 1) is $10; the
// driver switches echo writes on or leaves them off, waits 0.16 s, and
// plays pitch $1000 (G4) if it still reads $10 there, else pitch $0800 (G3).
void WriteDriver(const std::string& path, bool echoOn) {
    CaptureBuilder capture;
    capture.SetDirectory(0x02);
    capture.PutSample(0, 0x3000, PureTone(), 0x3000);
    capture.SetDsp(Flags, FlagEchoWriteDisable);
    capture.SetDsp(EchoStart, 0x40);
    capture.SetDsp(EchoDelay, 0x01);
    capture.SetDsp(EchoEnable, 0x00); // no voice into the echo
    capture.SetDsp(MainVolumeLeft, 0x7F);
    capture.SetDsp(MainVolumeRight, 0x7F);
    capture.Poke(0x4000, 0x10);

    SpcEmitter code(capture.Ram(), 0x0800);
    if (echoOn) code.writeDspImm(Flags, 0x00);
    code.busyWait();
    code.writeDspImm(VoiceVolumeLeft, 100);
    code.writeDspImm(VoiceVolumeRight, 100);
    code.writeDspImm(VoicePitchLow, 0x00);
    code.writeDspImm(VoiceSource, 0x00);
    code.writeDspImm(VoiceGain, 0x7F);
    code.movAAbs(0x4000);
    code.cmpAImm(0x10);
    const SpcLabel lower = code.NewLabel(), play = code.NewLabel();
    code.bne(lower);
    code.writeDspImm(VoicePitchHigh, 0x10);
    code.bra(play);
    code.Bind(lower);
    code.writeDspImm(VoicePitchHigh, 0x08);
    code.Bind(play);
    code.writeDspImm(KeyOn, 0x01);
    code.busyWait();
    code.writeDspImm(KeyOff, 0x01);
    const SpcLabel idle = code.Here();
    code.bra(idle);
    code.Finish();
    capture.regs.pc = 0x0800;
    ASSERT_TRUE(capture.WriteSpc(path));
}

// The note's key, in the MIDI file of a conversion of the driver.
int ConvertedKey(bool echoOn, bool exact) {
    const TempDir dir("echo_buffer_");
    EXPECT_TRUE(dir.ok());
    WriteDriver(dir.File("driver.spc"), echoOn);
    std::vector<std::string> args = {"-midi", "-fast", "-noda"};
    if (exact) args.push_back("-exact");
    args.push_back("driver.spc");
    ProgramRunOptions options;
    options.workDir = dir.path();
    options.timeoutMs = 120000;
    options.env = {{"VARNOTEL_MIDI_DEVICES", ""}};
    const ProgramRun run = RunVarnotel(args, options);
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    const std::vector<int> keys = NoteOnKeys(dir.File("driver.mid"));
    EXPECT_EQ(keys.size(), 1u) << run.output;
    return keys.empty() ? -1 : keys[0];
}

TEST(EchoBuffer, TheMidiFileShowsWhatTheDriverReadThere) {
    for (bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "exact" : "default timing");
        const int kept = ConvertedKey(false, exact);
        const int replaced = ConvertedKey(true, exact);
        EXPECT_GT(kept, 0);
        EXPECT_EQ(replaced, kept - 12) << "an octave lower: the echo wrote 0 over the byte";
    }
}

} // namespace
