// End to end: drivers whose samples are set up after start-up, and the
// loudness of notes against the samples the song really keys on.
//
// The late-directory driver is captured before it has set up: DIR is $00,
// a page of zeros, so the start-up scan finds every source at the same
// invalid chain. The driver then sets DIR to $02 (a page that already holds
// source 0's entry), writes the entries of sources 1 and 2, and keys the
// three sources on one after another, each on its own voice and at the same
// pitch $1000: source 0 a pure tone at 400 Hz, source 1 a rich tone whose
// fundamental is 200 Hz, source 2 a noise hit.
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
#include "tests/support/sound_font_reader.h"
#include "tests/support/spc_emitter.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int DrumChannel = 9;

struct FileNote {
    int channel;
    int key;
    int velocity;
};

std::vector<FileNote> NoteOns(const std::string& path) {
    bool readable = false;
    std::vector<FileNote> notes;
    for (const MidiEvent& event : ReadMidiEvents(ReadFileBytes(path), readable))
        if (event.bytes.size() == 3 && (event.bytes[0] & 0xF0) == 0x90 && event.bytes[2] != 0)
            notes.push_back({event.bytes[0] & 0x0F, event.bytes[1], event.bytes[2]});
    return notes;
}

// A loop of 800 points at 32 kHz holding whole periods: periods / 800 * 32000 Hz.
std::vector<uint8_t> ToneLoop(int periods, int harmonics, double amplitude) {
    std::vector<int16_t> pcm;
    for (int n = 0; n < 800; ++n) {
        double value = 0.0;
        for (int h = 1; h <= harmonics; ++h)
            value += std::sin(2.0 * std::numbers::pi * periods * h * n / 800.0) / h;
        pcm.push_back(static_cast<int16_t>(std::lround(amplitude * value)));
    }
    return EncodeBrr(pcm, {.loop = true, .loopBlock = 0}).bytes;
}

std::vector<uint8_t> NoiseHit() {
    std::vector<int16_t> pcm;
    uint32_t state = 12345;
    for (int n = 0; n < 2400; ++n) {
        state = state * 1103515245u + 12345u;
        const double noise = static_cast<double>(static_cast<int32_t>(state >> 8 & 0xFFFF) - 32768) / 32768.0;
        pcm.push_back(static_cast<int16_t>(std::lround(14000.0 * noise * std::exp(-n / 500.0))));
    }
    return EncodeBrr(pcm).bytes;
}

// About 0.16 s of emulated time.
void Wait(SpcEmitter& code) { code.busyWait(); }

// Voice v keyed on with source at pitch $1000 and volumes 100, then off.
void PlayNote(SpcEmitter& code, uint8_t voice, uint8_t source) {
    const auto base = static_cast<uint8_t>(voice << 4);
    code.writeDspImm(base + 0, 100);
    code.writeDspImm(base + 1, 100);
    code.writeDspImm(base + 2, 0x00);
    code.writeDspImm(base + 3, 0x10);
    code.writeDspImm(base + 4, source);
    code.writeDspImm(DspRegister::KeyOn, static_cast<uint8_t>(1u << voice));
    Wait(code);
    code.writeDspImm(DspRegister::KeyOff, static_cast<uint8_t>(1u << voice));
}

void WriteLateDirectoryDriver(const std::string& path) {
    CaptureBuilder capture;
    capture.SetDirectory(0x00);
    const std::vector<uint8_t> pure = ToneLoop(10, 1, 12000.0);
    const std::vector<uint8_t> rich = ToneLoop(5, 4, 9000.0);
    const std::vector<uint8_t> noise = NoiseHit();
    capture.Poke(0x3000, pure);
    capture.Poke(0x2000, rich);
    capture.Poke(0x1000, noise);
    capture.PokeWord(0x0200, 0x3000); // source 0 of page $02, there at load
    capture.PokeWord(0x0202, 0x3000);

    SpcEmitter code(capture.Ram(), 0x0800);
    code.writeDspImm(DspRegister::SourceDirectory, 0x02); // DIR
    const uint16_t entries[][2] = {{0x0204, 0x2000}, {0x0206, 0x2000}, {0x0208, 0x1000}, {0x020A, 0x1000}};
    for (const auto& [address, value] : entries) {
        code.movAImm(static_cast<uint8_t>(value & 0xFF));
        code.movAbsA(address);
        code.movAImm(static_cast<uint8_t>(value >> 8));
        code.movAbsA(static_cast<uint16_t>(address + 1));
    }
    PlayNote(code, 0, 0);
    PlayNote(code, 1, 1);
    PlayNote(code, 2, 2);
    const SpcLabel idle = code.Here();
    code.bra(idle);
    code.Finish();
    capture.regs.pc = 0x0800;
    ASSERT_TRUE(capture.WriteSpc(path));
}

ProgramRun Convert(const TempDir& dir, std::vector<std::string> args) {
    args.push_back("driver.spc");
    ProgramRunOptions options;
    options.workDir = dir.path();
    options.timeoutMs = 120000;
    options.env = {{"VARNOTEL_MIDI_DEVICES", ""}};
    return RunVarnotel(args, options);
}

TEST(LateDirectory, EachSourcePlaysItsOwnSampleAtItsOwnKey) {
    const TempDir dir("late_directory_");
    ASSERT_TRUE(dir.ok());
    WriteLateDirectoryDriver(dir.File("driver.spc"));
    const ProgramRun run = Convert(dir, {"-midi", "-sf2", "-fast", "-noda", "-auto"});
    ASSERT_FALSE(run.timedOut) << run.output;
    ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;

    // 400 Hz is G4 (67), 200 Hz an octave below (55); the noise on channel 10.
    const std::vector<FileNote> notes = NoteOns(dir.File("driver.mid"));
    ASSERT_EQ(notes.size(), 3u) << run.output;
    EXPECT_EQ(notes[0].channel, 0);
    EXPECT_EQ(notes[0].key, 67) << "the pure tone";
    EXPECT_EQ(notes[1].channel, 1);
    EXPECT_EQ(notes[1].key, 55) << "the rich tone, an octave below";
    EXPECT_EQ(notes[2].channel, DrumChannel) << "the noise hit is a drum";

    // Three instruments, each with its own sample data.
    ParsedSoundFont font;
    std::string error;
    ASSERT_TRUE(ParseSoundFontFile(dir.File("driver.sf2"), font, error)) << error;
    ASSERT_EQ(font.samples.size(), 3u);
    std::vector<uint32_t> lengths;
    for (const SoundFontSampleInfo& sample : font.samples) lengths.push_back(sample.end - sample.start);
    EXPECT_NE(lengths[0], lengths[2]) << "the noise hit is not a tone's loop";
}

TEST(LateDirectory, WithoutAutoTheSourcesStillGetInstrumentsOfTheirOwn) {
    const TempDir dir("late_directory_");
    ASSERT_TRUE(dir.ok());
    WriteLateDirectoryDriver(dir.File("driver.spc"));
    const ProgramRun run = Convert(dir, {"-midi", "-sf2", "-fast", "-noda"});
    ASSERT_FALSE(run.timedOut) << run.output;
    ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
    ParsedSoundFont font;
    std::string error;
    ASSERT_TRUE(ParseSoundFontFile(dir.File("driver.sf2"), font, error)) << error;
    EXPECT_EQ(font.samples.size(), 3u);
    EXPECT_EQ(font.presets.size(), 3u);
}

TEST(LateDirectory, InfoAutoListsTheSamplesTheKeyOnsPlay) {
    const TempDir dir("late_directory_");
    ASSERT_TRUE(dir.ok());
    WriteLateDirectoryDriver(dir.File("driver.spc"));
    const ProgramRun plain = Convert(dir, {"-info"});
    ASSERT_EQ(plain.exitStatus, 0) << plain.output;
    const ProgramRun run = Convert(dir, {"-info", "-auto"});
    ASSERT_FALSE(run.timedOut) << run.output;
    ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
    // The start-up listing is printed as without auto.
    const std::string table = plain.output.substr(plain.output.find("Sample    Offset"));
    EXPECT_NE(run.output.find(table), std::string::npos) << run.output;
    const size_t heading = run.output.find("Source  Frequency");
    ASSERT_NE(heading, std::string::npos) << run.output;
    const std::string analysis = run.output.substr(heading);
    // The pure tone's entry is also source 128's at start-up ($0200 in page
    // $00): one sample and one row, by the source its notes are keyed with
    // (as the tracks and the SoundFont name it). Source 0's own start-up
    // sample (the invalid chain at $0000) is never played.
    const std::string rows[] = {"\n     0     400.00  G4 +35c", "\n     1     200.00  G3 +35c",
                                "\n     2          -  -         drum"};
    for (const std::string& row : rows) EXPECT_NE(analysis.find(row), std::string::npos) << row << analysis;
    EXPECT_EQ(analysis.find("\n   128 "), std::string::npos) << analysis;
    const std::vector<uint8_t> map = ReadFileBytes(dir.File("driver.instruments"));
    const std::string mapText(map.begin(), map.end());
    for (const char* source : {"# source 0\n", "# source 1\n", "# source 2\n"})
        EXPECT_NE(mapText.find(source), std::string::npos) << mapText;
    EXPECT_EQ(mapText.find("# source 128\n"), std::string::npos) << mapText;
}

// A driver captured with DIR $00 whose start-up scan reads page $02's
// entries 0-127 as its sources 128-255: source 128 is the noise hit and 129
// the tone there, while page $02's own entry 128 (at $0400) holds the tone.
// The driver sets DIR $02 and keys source 1 (the tone), then source 0 (the hit).
void WriteOverlappingPageDriver(const std::string& path) {
    CaptureBuilder capture;
    capture.SetDirectory(0x00);
    capture.Poke(0x3000, NoiseHit());
    capture.Poke(0x4000, ToneLoop(10, 1, 12000.0));
    const uint16_t entries[][2] = {{0x0200, 0x3000}, {0x0202, 0x3000}, {0x0204, 0x4000},
                                   {0x0206, 0x4000}, {0x0400, 0x4000}, {0x0402, 0x4000}};
    for (const auto& [address, value] : entries) capture.PokeWord(address, value);
    SpcEmitter code(capture.Ram(), 0x0800);
    code.writeDspImm(DspRegister::SourceDirectory, 0x02); // DIR
    PlayNote(code, 0, 1);
    Wait(code);
    PlayNote(code, 1, 0);
    const SpcLabel idle = code.Here();
    code.bra(idle);
    code.Finish();
    capture.regs.pc = 0x0800;
    ASSERT_TRUE(capture.WriteSpc(path));
}

// The hit's instrument is made from start-up source 128, whose record is the
// hit's: its analysis is the hit's too, not that of whatever page $02's entry
// 128 holds now. The later key-on of source 0 finds that instrument by its
// record, and the analysis table shows what the notes use, by the sources
// that key them.
TEST(LateDirectory, AStartUpSampleIsAnalysedThroughTheEntryItWasScannedFrom) {
    const TempDir dir("late_directory_");
    ASSERT_TRUE(dir.ok());
    WriteOverlappingPageDriver(dir.File("driver.spc"));
    const ProgramRun run = Convert(dir, {"-midi", "-fast", "-noda", "-auto"});
    ASSERT_FALSE(run.timedOut) << run.output;
    ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
    const std::vector<FileNote> notes = NoteOns(dir.File("driver.mid"));
    ASSERT_EQ(notes.size(), 2u) << run.output;
    EXPECT_EQ(notes[0].channel, 0);
    EXPECT_EQ(notes[0].key, 67) << "the 400 Hz tone";
    EXPECT_EQ(notes[1].channel, DrumChannel) << "the noise hit is a drum, key " << notes[1].key;

    // The SoundFont names its samples by the same sources as the table below.
    const ProgramRun withFont = Convert(dir, {"-midi", "-sf2", "-fast", "-noda", "-auto"});
    ASSERT_EQ(withFont.exitStatus, 0) << withFont.output << withFont.errors;
    ParsedSoundFont font;
    std::string error;
    ASSERT_TRUE(ParseSoundFontFile(dir.File("driver.sf2"), font, error)) << error;
    std::vector<std::string> names;
    for (const SoundFontSampleInfo& sample : font.samples) names.push_back(sample.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Source 1", "Source 0"}));

    const ProgramRun info = Convert(dir, {"-info", "-auto"});
    ASSERT_EQ(info.exitStatus, 0) << info.output << info.errors;
    const size_t heading = info.output.find("Source  Frequency");
    ASSERT_NE(heading, std::string::npos) << info.output;
    const std::string analysis = info.output.substr(heading);
    EXPECT_NE(analysis.find("\n     0          -  -         drum"), std::string::npos) << analysis;
    EXPECT_NE(analysis.find("\n     1     400.00  G4 +35c   tonal"), std::string::npos) << analysis;
    EXPECT_EQ(analysis.find("\n   128 "), std::string::npos) << "no note is keyed with source 128\n" << analysis;
}

// A driver that changes DIR mid-song: source 0 is the rich tone in the
// start-up page $04 and the pure tone in page $05, keyed once in each.
void WriteDirectorySwitchDriver(const std::string& path) {
    CaptureBuilder capture;
    capture.SetDirectory(0x04);
    capture.PutSample(0, 0x2000, ToneLoop(5, 4, 9000.0), 0x2000);
    capture.Poke(0x3000, ToneLoop(10, 1, 12000.0));
    capture.PokeWord(0x0500, 0x3000);
    capture.PokeWord(0x0502, 0x3000);
    SpcEmitter code(capture.Ram(), 0x0800);
    PlayNote(code, 0, 0);
    code.writeDspImm(DspRegister::SourceDirectory, 0x05);
    PlayNote(code, 0, 0);
    const SpcLabel idle = code.Here();
    code.bra(idle);
    code.Finish();
    capture.regs.pc = 0x0800;
    ASSERT_TRUE(capture.WriteSpc(path));
}

TEST(LateDirectory, ASourceMovedToAnotherSampleKeepsItsEarlierNotes) {
    const TempDir dir("late_directory_");
    ASSERT_TRUE(dir.ok());
    WriteDirectorySwitchDriver(dir.File("driver.spc"));
    // Untagged: the export waits for the loop search, so both notes are
    // written after the second sample has been identified.
    const ProgramRun run = Convert(dir, {"-midi", "-fast", "-noda", "-auto"});
    ASSERT_FALSE(run.timedOut) << run.output;
    ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
    const std::vector<FileNote> notes = NoteOns(dir.File("driver.mid"));
    ASSERT_EQ(notes.size(), 2u) << run.output;
    EXPECT_EQ(notes[0].key, 55) << "the rich tone of the start-up page";
    EXPECT_EQ(notes[1].key, 67) << "the pure tone of page $05";
}

// The loudness driver: source 1 is a full-scale square that no key-on plays
// (junk after the real entries); the song keys source 0 (a tone), then
// source 2 (the same tone twice as loud), then source 0 again.
void WriteLoudnessDriver(const std::string& path) {
    CaptureBuilder capture;
    capture.SetDirectory(0x04);
    capture.PutSample(0, 0x1000, ToneLoop(10, 1, 6000.0), 0x1000);
    std::vector<int16_t> square;
    for (int n = 0; n < 800; ++n) square.push_back(static_cast<int16_t>((n / 40) % 2 == 0 ? 30000 : -30000));
    capture.PutSample(1, 0x2000, EncodeBrr(square, {.loop = true, .loopBlock = 0}).bytes, 0x2000);
    capture.PutSample(2, 0x3000, ToneLoop(10, 1, 12000.0), 0x3000);
    SpcEmitter code(capture.Ram(), 0x0200);
    PlayNote(code, 0, 0);
    PlayNote(code, 0, 2);
    PlayNote(code, 0, 0);
    const SpcLabel idle = code.Here();
    code.bra(idle);
    code.Finish();
    capture.regs.pc = 0x0200;
    ASSERT_TRUE(capture.WriteSpc(path));
}

TEST(KeyedLoudness, VelocitiesAreWeighedAgainstTheLoudestSampleKeyedOnSoFar) {
    const TempDir dir("keyed_loudness_");
    ASSERT_TRUE(dir.ok());
    WriteLoudnessDriver(dir.File("driver.spc"));
    const ProgramRun run = Convert(dir, {"-midi", "-fast", "-noda", "-auto"});
    ASSERT_FALSE(run.timedOut) << run.output;
    ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
    const std::vector<FileNote> notes = NoteOns(dir.File("driver.mid"));
    ASSERT_EQ(notes.size(), 3u) << run.output;
    // All three notes have the song's loudest volumes, which give 127 for
    // the loudest sample; the first note's sample is the loudest keyed on so
    // far, and so is the second's. The third weighs half the amplitude of the
    // second's sample: 127 * sqrt(1/2).
    EXPECT_EQ(notes[0].velocity, 127);
    EXPECT_EQ(notes[1].velocity, 127);
    EXPECT_NEAR(notes[2].velocity, 90, 2);
}

} // namespace
