// End to end: with auto each tonal instrument gets the GM program of its
// sound's family, and a channel that switches instruments gets a program
// change before the first note of each. The driver plays voice 0 with a short
// looped square wave as a lead line, then a long looped sawtooth low down as
// a bass line, then the lead again. A second driver plays one sawtooth as a
// bass line and as a pad at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <set>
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

constexpr uint8_t Lead = 0, Bass = 1;    // source numbers
constexpr uint16_t LeadPitch = 0x0860;   // the 1,000 Hz square at about C5
constexpr uint16_t BassPitch = 0x0300;   // the 440 Hz sawtooth at about E2

void WriteDriver(const std::string& path) {
    CaptureBuilder capture;
    capture.SetDirectory(0x04);
    std::vector<int16_t> square, saw;
    for (int n = 0; n < 32; ++n) square.push_back(n < 16 ? 9000 : -9000);
    for (int n = 0; n < 800; ++n) {
        double v = 0; // band-limited: the first 12 partials
        for (int k = 1; k <= 12; ++k) v += std::sin(2.0 * std::numbers::pi * 11.0 * k * n / 800.0) / k;
        saw.push_back(static_cast<int16_t>(std::lround(6000.0 * v)));
    }
    capture.PutSample(Lead, 0x1000, EncodeBrr(square, {.loop = true, .loopBlock = 0}).bytes, 0x1000);
    capture.PutSample(Bass, 0x2000, EncodeBrr(saw, {.loop = true, .loopBlock = 0}).bytes, 0x2000);
    capture.SetVoice(0, 100, 100, LeadPitch, Lead);
    capture.SetDsp(VoiceRegister(0, DspRegister::VoiceAdsr1), 0x8F); // ADSR: instant attack
    capture.SetDsp(VoiceRegister(0, DspRegister::VoiceAdsr2), 0xE0); // held at full
    SpcEmitter code(capture.Ram(), 0x0200);
    const auto wait = [&code] { code.busyWait(); };
    const auto play = [&](uint8_t source, uint16_t pitch, int notes) {
        code.writeDspImm(VoiceRegister(0, DspRegister::VoiceSource), source);
        for (int note = 0; note < notes; ++note) {
            code.writeDspImm(VoiceRegister(0, DspRegister::VoicePitchLow), static_cast<uint8_t>(pitch + 0x40 * note));
            code.writeDspImm(VoiceRegister(0, DspRegister::VoicePitchHigh), static_cast<uint8_t>((pitch + 0x40 * note) >> 8));
            code.writeDspImm(DspRegister::KeyOn, 0x01); // KON voice 0
            wait();
            code.writeDspImm(DspRegister::KeyOff, 0x01); // KOF
            wait();
        }
    };
    play(Lead, LeadPitch, 4);
    play(Bass, BassPitch, 4);
    play(Lead, LeadPitch, 2);
    const SpcLabel idle = code.Here();
    code.bra(idle);
    code.Finish();
    capture.regs.pc = 0x0200;
    ASSERT_TRUE(capture.WriteSpc(path));
}

struct Converted {
    std::string output;
    std::vector<MidiEvent> events;
};

// Where a GM SoundFont is installed the program is chosen within its family by
// the SoundFont's renders (their cache in a folder of the test's own); a
// SoundFont variable naming a missing file leaves the family rules alone.
enum class Font { System, None };

Converted Convert(const TempDir& dir, const std::vector<std::string>& options, Font font = Font::None) {
    std::vector<std::string> args = {"-midi", "-fast", "-noda"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir.File("driver.spc"));
    ProgramRunOptions run;
    run.workDir = dir.path();
    run.timeoutMs = 120000;
    run.env = {{"VARNOTEL_MIDI_DEVICES", ""}, {"XDG_CACHE_HOME", dir.path()}};
    if (font == Font::None) run.env.push_back({"VARNOTEL_SOUNDFONT", dir.File("missing.sf2")});
    const ProgramRun result = RunVarnotel(args, run);
    EXPECT_FALSE(result.timedOut) << result.output;
    EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
    bool readable = false;
    return {result.output, ReadMidiEvents(ReadFileBytes(dir.File("driver.mid")), readable)};
}

// Channel 1's programs, each with the number of notes played before the next change.
std::vector<std::pair<int, int>> ProgramRuns(const std::vector<MidiEvent>& events) {
    std::vector<std::pair<int, int>> runs;
    for (const MidiEvent& e : events) {
        if (e.bytes[0] == 0xC0) runs.emplace_back(e.bytes[1], 0);
        if (e.bytes[0] == 0x90 && e.bytes[2] != 0 && !runs.empty()) ++runs.back().second;
    }
    return runs;
}

void ExpectFamiliesAndChanges(Font font) {
    const TempDir dir("gm_programs_");
    ASSERT_TRUE(dir.ok());
    WriteDriver(dir.File("driver.spc"));
    const Converted automatic = Convert(dir, {"-auto"}, font);
    const auto runs = ProgramRuns(automatic.events);
    std::string seen;
    for (const auto& [program, notes] : runs) seen += std::to_string(program) + " x" + std::to_string(notes) + "; ";
    ASSERT_EQ(runs.size(), 3u) << "a program change at each switch of instrument: " << seen;
    EXPECT_GE(runs[0].first, 80) << "a synth lead";
    EXPECT_LE(runs[0].first, 87);
    EXPECT_GE(runs[1].first, 32) << "a bass";
    EXPECT_LE(runs[1].first, 39);
    EXPECT_EQ(runs[2].first, runs[0].first);
    EXPECT_EQ(runs[0].second, 4);
    EXPECT_EQ(runs[1].second, 4);
    EXPECT_EQ(runs[2].second, 2);

    // Without auto the default patch plays everything, as always: one change.
    const auto plain = ProgramRuns(Convert(dir, {}, font).events);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0], (std::pair<int, int>{46, 10}));
}

TEST(GmPrograms, EachInstrumentGetsItsFamilysProgramAndTheChannelChangesWithIt) { ExpectFamiliesAndChanges(Font::None); }

TEST(GmPrograms, WithTheGmSoundFontTheProgramsStayInTheirFamilies) {
    const char* font = nullptr;
    for (const char* path : {"/usr/share/sounds/sf2/default-GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2"})
        if (font == nullptr && std::filesystem::exists(path)) font = path;
    if (font == nullptr) GTEST_SKIP() << "no General MIDI SoundFont (/usr/share/sounds/sf2/default-GM.sf2 or TimGM6mb.sf2)";
    ExpectFamiliesAndChanges(Font::System);
}

TEST(GmPrograms, TrackNameAndTheAnalysisTableNameTheProgram) {
    const TempDir dir("gm_programs_");
    ASSERT_TRUE(dir.ok());
    WriteDriver(dir.File("driver.spc"));
    const auto runs = ProgramRuns(Convert(dir, {"-auto"}).events);
    ASSERT_FALSE(runs.empty());
    const Converted tracks = Convert(dir, {"-auto", "-tracks"});
    bool ok = false;
    const MidiFileTracks midi = ReadMidiTracks(ReadFileBytes(dir.File("driver.mid")), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(midi.tracks.size(), 2u);
    std::string name;
    for (const MidiEvent& e : midi.tracks[1])
        if (e.bytes.size() >= 2 && e.bytes[0] == 0xFF && e.bytes[1] == 0x03) name.assign(e.bytes.begin() + 2, e.bytes.end());
    // The lead plays six of the ten notes.
    EXPECT_EQ(name.rfind("Ch 1: Lead ", 0), 0u) << name;
    EXPECT_NE(name.find("(source 0)"), std::string::npos) << name;

    ProgramRunOptions options;
    options.workDir = dir.path();
    options.timeoutMs = 120000;
    options.env = {{"XDG_CACHE_HOME", dir.path()}, {"VARNOTEL_SOUNDFONT", dir.File("missing.sf2")}};
    const ProgramRun info = RunVarnotel({"-info", "-auto", dir.File("driver.spc")}, options);
    EXPECT_NE(info.output.find("  Lead "), std::string::npos) << info.output;
    EXPECT_NE(info.output.find(" Bass"), std::string::npos) << info.output;
}

// One looped sawtooth (440 Hz at pitch $1000) played two ways: on voice 0 a
// bass line (keys 40-47, short notes, instant attack), on voice 1 a pad over
// it (keys 64 and 67, an ADSR attack of about 280 ms, notes held 2.5 s); at
// the end voice 0 plays a pad note, then a bass note again.
void WriteBassAndPadDriver(const std::string& path) {
    CaptureBuilder capture;
    capture.SetDirectory(0x20); // above the driver's code
    std::vector<int16_t> saw;
    for (int n = 0; n < 800; ++n) {
        double v = 0;
        for (int k = 1; k <= 12; ++k) v += std::sin(2.0 * std::numbers::pi * 11.0 * k * n / 800.0) / k;
        saw.push_back(static_cast<int16_t>(std::lround(6000.0 * v)));
    }
    capture.PutSample(0, 0x1000, EncodeBrr(saw, {.loop = true, .loopBlock = 0}).bytes, 0x1000);
    capture.SetVoice(0, 100, 100, 0x0300, 0);
    capture.SetVoice(1, 60, 60, 0x0C00, 0);
    capture.SetDsp(0x05, 0x8F); // voice 0: instant attack, held
    capture.SetDsp(0x06, 0xE0);
    capture.SetDsp(0x15, 0x85); // voice 1: attack rate 5 (about 280 ms to full), held
    capture.SetDsp(0x16, 0xE0);
    SpcEmitter code(capture.Ram(), 0x0200);
    constexpr uint16_t BassPitches[4] = {0x0300, 0x0330, 0x0390, 0x0400}; // E2, F2, G2, A#2
    constexpr uint16_t PadPitches[3] = {0x0C00, 0x0E40, 0x0C00};          // E4, G4, E4
    for (const uint16_t pad : PadPitches) {
        code.writeDspImm(0x12, static_cast<uint8_t>(pad));
        code.writeDspImm(0x13, static_cast<uint8_t>(pad >> 8));
        code.writeDspImm(0x4C, 0x02); // KON voice 1
        for (int note = 0; note < 8; ++note) {
            const uint16_t bass = BassPitches[note % 4];
            code.writeDspImm(0x02, static_cast<uint8_t>(bass));
            code.writeDspImm(0x03, static_cast<uint8_t>(bass >> 8));
            code.writeDspImm(0x4C, 0x01); // KON voice 0
            code.busyWait();
            code.writeDspImm(0x5C, 0x01); // KOF
            code.busyWait();
        }
        code.writeDspImm(0x5C, 0x02);
    }
    const auto voice0 = [&](uint8_t adsr1, uint16_t pitch, int waits) {
        code.writeDspImm(0x05, adsr1);
        code.writeDspImm(0x02, static_cast<uint8_t>(pitch));
        code.writeDspImm(0x03, static_cast<uint8_t>(pitch >> 8));
        code.writeDspImm(0x4C, 0x01);
        for (int wait = 0; wait < waits; ++wait) code.busyWait();
        code.writeDspImm(0x5C, 0x01);
        code.busyWait();
    };
    voice0(0x85, 0x0C00, 8);
    voice0(0x8F, 0x0300, 1);
    const SpcLabel idle = code.Here();
    code.bra(idle);
    code.Finish();
    capture.regs.pc = 0x0200;
    ASSERT_TRUE(capture.WriteSpc(path));
}

// The programs channel's notes were played with.
std::set<int> ProgramsOfNotes(const std::vector<MidiEvent>& events, uint8_t channel) {
    std::set<int> programs;
    int program = -1;
    for (const MidiEvent& e : events) {
        if (e.bytes[0] == 0xC0 + channel) program = e.bytes[1];
        if (e.bytes[0] == 0x90 + channel && e.bytes[2] != 0) programs.insert(program);
    }
    return programs;
}

bool InRange(int program, int from, int to) { return program >= from && program <= to; }

void ExpectBassAndPadPrograms(Font font) {
    const TempDir dir("gm_uses_");
    ASSERT_TRUE(dir.ok());
    WriteBassAndPadDriver(dir.File("driver.spc"));
    const Converted automatic = Convert(dir, {"-auto"}, font);
    const auto bassVoice = ProgramRuns(automatic.events); // channel 1
    const std::set<int> pad = ProgramsOfNotes(automatic.events, 1);
    std::string seen;
    for (const auto& [program, notes] : bassVoice) seen += std::to_string(program) + " x" + std::to_string(notes) + "; ";
    ASSERT_EQ(bassVoice.size(), 3u) << "a program change where voice 0 changes use: " << seen;
    ASSERT_EQ(pad.size(), 1u) << automatic.output;
    // GM programs 33-40 (bass), 41-56 (strings, ensembles) and 89-96 (pads), counted from 0 here.
    EXPECT_TRUE(InRange(bassVoice[0].first, 32, 39)) << "the bass line a bass: " << seen;
    EXPECT_EQ(bassVoice[0].second, 24);
    EXPECT_TRUE(InRange(*pad.begin(), 40, 55) || InRange(*pad.begin(), 88, 95)) << "the pad strings or a pad: " << *pad.begin();
    EXPECT_EQ(bassVoice[1], (std::pair<int, int>{*pad.begin(), 1})) << "voice 0's pad note plays the pad's program";
    EXPECT_EQ(bassVoice[2], (std::pair<int, int>{bassVoice[0].first, 1}));
}

TEST(GmPrograms, OneSamplePlayedAsBassAndAsPadGetsAProgramForEach) { ExpectBassAndPadPrograms(Font::None); }

TEST(GmPrograms, OneSamplePlayedAsBassAndAsPadByTheGmSoundFont) {
    const char* font = nullptr;
    for (const char* path : {"/usr/share/sounds/sf2/default-GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2"})
        if (font == nullptr && std::filesystem::exists(path)) font = path;
    if (font == nullptr) GTEST_SKIP() << "no General MIDI SoundFont (/usr/share/sounds/sf2/default-GM.sf2 or TimGM6mb.sf2)";
    ExpectBassAndPadPrograms(Font::System);
}

TEST(GmPrograms, TheAnalysisTableListsEachUsesProgram) {
    const TempDir dir("gm_uses_");
    ASSERT_TRUE(dir.ok());
    WriteBassAndPadDriver(dir.File("driver.spc"));
    ProgramRunOptions options;
    options.workDir = dir.path();
    options.timeoutMs = 120000;
    options.env = {{"XDG_CACHE_HOME", dir.path()}, {"VARNOTEL_SOUNDFONT", dir.File("missing.sf2")}};
    const ProgramRun info = RunVarnotel({"-info", "-auto", dir.File("driver.spc")}, options);
    EXPECT_NE(info.output.find("(fast attack); "), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("(slow attack)"), std::string::npos) << info.output;
    const std::string map = [&] {
        const auto bytes = ReadFileBytes(dir.File("driver.instruments"));
        return std::string(bytes.begin(), bytes.end());
    }();
    EXPECT_NE(map.find("; auto plays it as "), std::string::npos) << map;
}

} // namespace
