// End to end: a small driver that writes a voice's pitch right after its
// key-on (as some real drivers do for every note), converted in batch mode.
// With auto each note takes the pitch written after its key-on; without it,
// the pitch standing at the key-on, as always. And one that writes each
// pitch just before its key-on, which bend leaves to the new note.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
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

// The keys of the note-ons in a MIDI file as this program writes it.
std::vector<int> NoteOnKeys(const std::string& path) {
    bool readable = false;
    std::vector<int> keys;
    for (const MidiEvent& event : ReadMidiEvents(ReadFileBytes(path), readable))
        if ((event.bytes[0] & 0xF0) == 0x90 && event.bytes[2] != 0) keys.push_back(event.bytes[1]);
    return keys;
}

// Voice 0 plays a looped sine that sounds at 440 Hz at pitch 0x1000. The
// driver keys it on at pitch 0x1000 and writes pitch 0x2000 (an octave up)
// with its next instruction; then it waits, keys off, puts the pitch back and
// does the same again; then it idles.
void WriteDriver(const std::string& path) {
    CaptureBuilder capture;
    capture.SetDirectory(0x04);
    std::vector<int16_t> pcm;
    for (int n = 0; n < 800; ++n)
        pcm.push_back(static_cast<int16_t>(std::lround(12000.0 * std::sin(2.0 * std::numbers::pi * 11.0 * n / 800.0))));
    const BrrEncoding brr = EncodeBrr(pcm, {.loop = true, .loopBlock = 0});
    capture.PutSample(0, 0x1000, brr.bytes, 0x1000);
    capture.SetVoice(0, 100, 100, 0x1000, 0);
    SpcEmitter code(capture.Ram(), 0x0200);
    const auto wait = [&code] { code.busyWait(); };
    for (int note = 0; note < 2; ++note) {
        code.writeDspImm(DspRegister::KeyOn, 0x01); // KON voice 0
        code.writeDspImm(VoiceRegister(0, DspRegister::VoicePitchHigh), 0x20); // P(H): pitch 0x2000, 12 cycles later
        wait();
        code.writeDspImm(DspRegister::KeyOff, 0x01); // KOF
        code.writeDspImm(VoiceRegister(0, DspRegister::VoicePitchHigh), 0x10); // back to 0x1000 for the next key-on
        wait();
    }
    const SpcLabel idle = code.Here();
    code.bra(idle);
    code.Finish();
    capture.regs.pc = 0x0200;
    ASSERT_TRUE(capture.WriteSpc(path));
}

TEST(SettledNotes, DriverWritingPitchAfterKeyOn) {
    struct Case {
        std::vector<std::string> options;
        std::vector<int> keys;
    };
    const Case cases[] = {
        {{"-auto"}, {81, 81}},
        {{}, {69, 69}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "without auto" : "with auto");
        const TempDir dir("settled_notes_");
        ASSERT_TRUE(dir.ok());
        WriteDriver(dir.File("driver.spc"));
        std::vector<std::string> args = {"-midi", "-fast", "-noda"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir.File("driver.spc"));
        ProgramRunOptions options;
        options.workDir = dir.path();
        options.timeoutMs = 120000;
        options.env = {{"VARNOTEL_MIDI_DEVICES", ""}};
        const ProgramRun run = RunVarnotel(args, options);
        ASSERT_FALSE(run.timedOut) << run.output;
        EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
        EXPECT_EQ(NoteOnKeys(dir.File("driver.mid")), c.keys) << run.output;
    }
}

// The driver retriggers voice 0 every 0.3 s or so at pitches $0800, $0980,
// $1300 and $0800, writing each pitch a few microseconds before the key-on
// while the last note still sounds. With bend those writes are the new
// notes' pitches: no bend, and each note keyed once.
TEST(SettledNotes, PitchWrittenJustBeforeEachKeyOnIsNoBend) {
    const TempDir dir("settled_notes_");
    ASSERT_TRUE(dir.ok());
    {
        CaptureBuilder capture;
        capture.SetDirectory(0x04);
        std::vector<int16_t> pcm;
        for (int n = 0; n < 800; ++n)
            pcm.push_back(
                static_cast<int16_t>(std::lround(12000.0 * std::sin(2.0 * std::numbers::pi * 11.0 * n / 800.0))));
        capture.PutSample(0, 0x1000, EncodeBrr(pcm, {.loop = true, .loopBlock = 0}).bytes, 0x1000);
        capture.SetVoice(0, 100, 100, 0x1000, 0);
        SpcEmitter code(capture.Ram(), 0x0200);
        for (const uint16_t pitch : {uint16_t{0x0800}, uint16_t{0x0980}, uint16_t{0x1300}, uint16_t{0x0800}}) {
            code.writeDspImm(VoiceRegister(0, DspRegister::VoicePitchLow), static_cast<uint8_t>(pitch));
            code.writeDspImm(VoiceRegister(0, DspRegister::VoicePitchHigh), static_cast<uint8_t>(pitch >> 8));
            code.writeDspImm(DspRegister::KeyOn, 0x01); // KON voice 0
            for (int pass = 0; pass < 2; ++pass) {
                code.busyWait();
            }
        }
        code.writeDspImm(DspRegister::KeyOff, 0x01); // KOF
        const SpcLabel idle = code.Here();
        code.bra(idle);
        code.Finish();
        capture.regs.pc = 0x0200;
        ASSERT_TRUE(capture.WriteSpc(dir.File("driver.spc")));
    }
    ProgramRunOptions options;
    options.workDir = dir.path();
    options.timeoutMs = 120000;
    options.env = {{"VARNOTEL_MIDI_DEVICES", ""}};
    const ProgramRun run = RunVarnotel({"-midi", "-fast", "-noda", "-bend", dir.File("driver.spc")}, options);
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    bool readable = false;
    uint32_t bends = 0;
    for (const MidiEvent& event : ReadMidiEvents(ReadFileBytes(dir.File("driver.mid")), readable))
        if ((event.bytes[0] & 0xF0) == 0xE0) ++bends;
    EXPECT_TRUE(readable);
    EXPECT_EQ(bends, 0u);
    EXPECT_EQ(NoteOnKeys(dir.File("driver.mid")), (std::vector<int>{57, 60, 72, 57}));
}

} // namespace
