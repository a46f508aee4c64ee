// End to end: the song's length in the MIDI file. The demo capture with an
// ID666 tag (text or binary layout) converts in batch mode to a file that ends
// at length + fade with the expression ramp over the fade and the tag's texts
// as meta events, and the program ends by itself; untagged (or as a ZST
// savestate), its loop is found and the file holds two loops and a fade; in
// interactive play the file is completed at the song's end while play goes on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/dsp_registers.h"
#include "tests/support/capture_builder.h"
#include "tests/support/demo_tune.h"
#include "tests/support/midi_events.h"
#include "tests/support/mido_reader.h"
#include "tests/support/run_program.h"
#include "tests/support/spc_emitter.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr double SecondsPerTick = 0.002;

// mido reads the file (exit 0), or is missing (2).
int MidoReads(const std::string& midiFile) {
    MidoReadout readout;
    std::string errors;
    return ReadWithMido(midiFile, readout, errors);
}

struct TagBytes {
    bool binary;
    uint32_t seconds;
    uint32_t fadeMs;
};

void Put(Bytes& file, size_t offset, const std::string& text) { std::memcpy(file.data() + offset, text.data(), text.size()); }

// A capture with an ID666 tag: title, game, artist, comment and the play
// length and fade in the chosen layout.
Bytes Tagged(Bytes file, const TagBytes& tag) {
    if (file.size() < 0x100) return file;
    file[0x23] = 26;
    std::memset(file.data() + 0x2E, 0, 0x100 - 0x2E);
    Put(file, 0x2E, "Demo Tune");
    Put(file, 0x4E, "Varnotel");
    Put(file, 0x7E, "tagged\x01 copy");
    if (tag.binary) {
        const uint8_t date[] = {22, 12, 0xEA, 0x07};
        std::memcpy(file.data() + 0x9E, date, sizeof date);
        for (int i = 0; i < 3; ++i) file[0xA9 + i] = static_cast<uint8_t>(tag.seconds >> (8 * i));
        for (int i = 0; i < 4; ++i) file[0xAC + i] = static_cast<uint8_t>(tag.fadeMs >> (8 * i));
        Put(file, 0xB0, "Composer");
    } else {
        Put(file, 0x9E, "12/22/2026");
        Put(file, 0xA9, std::to_string(tag.seconds));
        Put(file, 0xAC, std::to_string(tag.fadeMs));
        Put(file, 0xB1, "Composer");
    }
    return file;
}

Bytes TaggedDemo(const TagBytes& tag) {
    std::ifstream in(DemoCapture, std::ios::binary);
    return Tagged(Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}, tag);
}

// Drivers that key voice 0 on at every step of timer 0 (8000 / target Hz),
// each time at a new pitch: the low byte counts the steps. Every step logs a
// stamp, the pitch, the retrigger key-off and the key-on: four entries.
// `looping`: the high byte counts the low byte's wraps (the pitches repeat
// every 16,384 steps), and three more writes of the low byte before the
// counted one log three more entries a step.
Bytes BusyDriver(uint8_t target, bool looping = false) {
    CaptureBuilder capture;
    SpcEmitter code(capture.Ram(), 0x0200);
    const SpcLabel step = code.Here();
    const SpcLabel sameHigh = code.NewLabel();
    code.movYDp(0xFD);
    code.beq(step);
    code.incDp(0x20);
    code.bne(sameHigh);
    code.incDp(0x21);
    code.Bind(sameHigh);
    code.movDpImm(0xF2, VoiceRegister(0, DspRegister::VoicePitchLow));
    if (looping) {
        for (const uint8_t passing : {uint8_t{0x55}, uint8_t{0xAA}, uint8_t{0x55}}) code.movDpImm(0xF3, passing);
    }
    code.movDpDp(0xF3, 0x20); // voice 0 P(L)
    if (looping) {
        code.movDpImm(0xF2, VoiceRegister(0, DspRegister::VoicePitchHigh));
        code.movADp(0x21);
        code.andAImm(0x3F);
        code.movDpA(0xF3); // voice 0 P(H)
    }
    code.movDpImm(0xF2, DspRegister::KeyOn);
    code.movDpImm(0xF3, 0x01); // KON voice 0
    code.bra(step);
    code.Finish();
    capture.regs.pc = 0x0200;
    capture.SetVoice(0, 0x40, 0x40, 0x1000, 0);
    capture.Poke(0xF1, 0x01);
    capture.Poke(0xFA, target);
    return capture.SpcFile();
}

struct Converted {
    ProgramRun run;
    std::vector<MidiEvent> events;
    bool readable = false;
};

// devices: VARNOTEL_MIDI_DEVICES (none by default).
Converted Convert(const TempDir& dir, const Bytes& capture, std::vector<std::string> args,
                  const std::string& name = "demo.spc", const std::string& devices = "") {
    Converted result;
    if (!WriteFileBytes(dir.File(name), capture)) return result;
    ProgramRunOptions options;
    options.workDir = dir.path();
    options.timeoutMs = 60000;
    options.env = {{"VARNOTEL_MIDI_DEVICES", devices}};
    args.push_back(name);
    result.run = RunVarnotel(args, options);
    result.events = ReadMidiEvents(ReadFileBytes(dir.File("demo.mid")), result.readable);
    return result;
}

double Seconds(uint32_t tick) { return tick * SecondsPerTick; }

// The file's end: end of track at `end` seconds (±0.1), the expression ramp
// on every channel from 127 at the fade's start down to 0 at the end (before
// it, expression at full only), no note
// started at the end or after it, all notes off at the end.
void ExpectEndsAt(const std::vector<MidiEvent>& events, double fadeStart, double end) {
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().bytes, (Bytes{0xFF, 0x2F}));
    EXPECT_NEAR(Seconds(events.back().tick), end, 0.1);
    std::vector<std::pair<double, int>> ramp;
    uint32_t channels = 0;
    for (const MidiEvent& e : events) {
        const uint8_t kind = e.bytes[0] & 0xF0;
        if (kind == 0x90) {
            EXPECT_LT(Seconds(e.tick), end) << "note-on at the end or after it";
        }
        if (kind == 0xB0 && e.bytes[1] == 11) {
            channels |= 1u << (e.bytes[0] & 0x0F);
            // Before the fade a channel's expression is only the notes' own
            // (auto sets it to full at a note-on): the ramp is what follows.
            if ((e.bytes[0] & 0x0F) == 0 && Seconds(e.tick) < fadeStart - 0.1)
                EXPECT_EQ(e.bytes[2], 127) << "expression below full before the fade, at " << Seconds(e.tick);
            else if ((e.bytes[0] & 0x0F) == 0)
                ramp.emplace_back(Seconds(e.tick), e.bytes[2]);
        }
        if (kind == 0xB0 && e.bytes[1] == 123) {
            EXPECT_NEAR(Seconds(e.tick), end, 0.1);
        }
    }
    EXPECT_EQ(channels, 0xFFFFu) << "every channel fades";
    ASSERT_GE(ramp.size(), 2u);
    EXPECT_NEAR(ramp.front().first, fadeStart, 0.1);
    EXPECT_EQ(ramp.front().second, 127);
    EXPECT_NEAR(ramp.back().first, end, 0.1);
    EXPECT_EQ(ramp.back().second, 0);
    EXPECT_GE(static_cast<double>(ramp.size()), (end - fadeStart) * 2) << "a few steps a second";
    for (size_t i = 1; i < ramp.size(); ++i) EXPECT_LT(ramp[i].second, ramp[i - 1].second);
}

std::vector<std::string> MetaTexts(const std::vector<MidiEvent>& events, uint8_t type) {
    std::vector<std::string> texts;
    for (const MidiEvent& e : events)
        if (e.bytes.size() >= 2 && e.bytes[0] == 0xFF && e.bytes[1] == type)
            texts.emplace_back(e.bytes.begin() + 2, e.bytes.end());
    return texts;
}

TEST(SongLengthBatch, TaggedCaptureEndsAtLengthPlusFadeAndTheProgramEnds) {
    SKIP_WITHOUT_DEMO();
    struct Case {
        const char* name;
        TagBytes tag;
        std::vector<std::string> options;
        double fadeStart, end;
    };
    const Case cases[] = {
        {"text tag 30 s + 5 s", {false, 30, 5000}, {}, 30.0, 35.0},
        {"binary tag 30 s + 5 s", {true, 30, 5000}, {}, 30.0, 35.0},
        {"len12 overrides the tag", {false, 30, 5000}, {"-len12"}, 12.0, 17.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir("song_length_");
        ASSERT_TRUE(dir.ok());
        std::vector<std::string> args = {"-midi", "-fast", "-noda"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Converted converted = Convert(dir, TaggedDemo(c.tag), args);
        ASSERT_FALSE(converted.run.timedOut) << "the conversion did not end by itself\n" << converted.run.output;
        EXPECT_EQ(converted.run.exitStatus, 0) << converted.run.output << converted.run.errors;
        EXPECT_NE(converted.run.output.find("Opening MIDI file...Opened\r\n"), std::string::npos);
        EXPECT_NE(converted.run.output.find("Closing MIDI file\r\n"), std::string::npos);
        ASSERT_TRUE(converted.readable) << "a malformed MIDI file";
        ExpectEndsAt(converted.events, c.fadeStart, c.end);
        EXPECT_EQ(MetaTexts(converted.events, 0x03), std::vector<std::string>{"Demo Tune"});
        EXPECT_EQ(MetaTexts(converted.events, 0x01), (std::vector<std::string>{"Varnotel", "Composer", "tagged copy"}));
        const int mido = MidoReads(dir.File("demo.mid"));
        if (mido != 2) {
            EXPECT_EQ(mido, 0) << "mido cannot read the file";
        }
    }
}

// The demo's sound-module state as a ZST savestate, which has no tag.
Bytes DemoAsZst(const Bytes& spc) {
    namespace cl = capture_layout;
    Bytes zst(cl::ZstFileSize, 0);
    if (spc.size() < cl::SpcFileSize) return zst;
    zst[cl::ZstStateFlags] = 1;
    std::memcpy(zst.data() + cl::ZstRam, spc.data() + cl::SpcRam, 0x10000);
    std::memcpy(zst.data() + cl::ZstDsp, spc.data() + cl::SpcDsp, 128);
    std::memcpy(zst.data() + cl::ZstHighRam, spc.data() + cl::SpcHighRam, 64);
    uint8_t* regs = zst.data() + cl::ZstRegisters;
    regs[cl::ZstRegPc] = spc[cl::SpcPc];
    regs[cl::ZstRegPc + 1] = spc[cl::SpcPc + 1];
    regs[cl::ZstRegA] = spc[cl::SpcA];
    regs[cl::ZstRegX] = spc[cl::SpcX];
    regs[cl::ZstRegY] = spc[cl::SpcY];
    regs[cl::ZstRegPsw] = spc[cl::SpcPsw];
    const uint8_t psw = spc[cl::SpcPsw];
    regs[cl::ZstRegResult] = (psw & 0x02) != 0 ? 0 : (psw & 0x80) != 0 ? 0x80 : 1;
    regs[cl::ZstRegSp] = spc[cl::SpcSp];
    return zst;
}

// The demo carries no tag, and a ZST savestate has none: the loop is found in
// the event log. The demo loops from its first note on, so the file holds two
// loops and the 10-second fade.
TEST(SongLengthBatch, UntaggedLoopingDemoGivesTwoLoopsAndAFade) {
    SKIP_WITHOUT_DEMO();
    const int64_t period = ReadDemoTune(DemoNotes).period;
    ASSERT_GT(period, 0) << "no period in " << DemoNotes;
    std::ifstream in(DemoCapture, std::ios::binary);
    const Bytes demo{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const bool savestate : {false, true}) {
        SCOPED_TRACE(savestate ? "ZST savestate" : "SPC capture without a tag");
        const TempDir dir("song_length_");
        ASSERT_TRUE(dir.ok());
        const Converted converted = savestate ? Convert(dir, DemoAsZst(demo), {"-midi", "-fast", "-noda"}, "demo.zst")
                                              : Convert(dir, demo, {"-midi", "-fast", "-noda"});
        ASSERT_FALSE(converted.run.timedOut) << converted.run.output;
        EXPECT_EQ(converted.run.exitStatus, 0) << converted.run.output << converted.run.errors;
        ASSERT_TRUE(converted.readable);
        const double loops = 2.0 * static_cast<double>(period) / 64000.0;
        ExpectEndsAt(converted.events, loops, loops + 10.0);
        EXPECT_TRUE(MetaTexts(converted.events, 0x03).empty()) << "no tag, no track name";

        // The notes of the second loop are those of the first, one period later.
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> first, second;
        const uint32_t periodTicks = static_cast<uint32_t>(period / 128);
        for (const MidiEvent& e : converted.events) {
            if ((e.bytes[0] & 0xF0) != 0x90) continue;
            if (e.tick < periodTicks) first.emplace_back(e.tick, e.bytes);
            else if (e.tick < 2 * periodTicks) second.emplace_back(e.tick - periodTicks, e.bytes);
        }
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first, second);
    }
}

// A song that ends (one note keyed on in the capture, then a driver that only
// waits) has no loop: its file is byte for byte the one len0 gives.
TEST(SongLengthBatch, SongWithoutALoopConvertsAsWithLen0) {
    CaptureBuilder capture;
    SpcEmitter code(capture.Ram(), 0x0200);
    const SpcLabel wait = code.Here();
    code.bra(wait);
    code.Finish();
    capture.regs.pc = 0x0200;
    capture.SetVoice(0, 0x40, 0x40, 0x1000, 0);
    capture.SetDsp(DspRegister::KeyOn, 0x01); // voice 0 keyed on in the capture
    const Bytes file = capture.SpcFile();
    Bytes converted[2];
    const char* const lengths[2] = {nullptr, "-len0"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(lengths[i] != nullptr ? lengths[i] : "no option");
        const TempDir dir("song_length_");
        ASSERT_TRUE(dir.ok());
        std::vector<std::string> args = {"-midi", "-fast", "-noda"};
        if (lengths[i] != nullptr) args.push_back(lengths[i]);
        const Converted result = Convert(dir, file, args);
        ASSERT_FALSE(result.run.timedOut) << result.run.output;
        EXPECT_EQ(result.run.exitStatus, 0) << result.run.output << result.run.errors;
        ASSERT_TRUE(result.readable);
        converted[i] = ReadFileBytes(dir.File("demo.mid"));
    }
    EXPECT_EQ(converted[0], converted[1]);
    bool readable = false;
    const std::vector<MidiEvent> events = ReadMidiEvents(converted[0], readable);
    size_t noteOns = 0;
    for (const MidiEvent& e : events) noteOns += (e.bytes[0] & 0xF0) == 0x90 ? 1 : 0;
    EXPECT_EQ(noteOns, 1u);
}

// A driver that keys a note at every one of its 500 steps a second logs 2,000
// entries a second: the event log holds about 131 s of it. A batch conversion
// still holds the whole song, from its tag or from len#, every step's note
// with it, and says nothing; also while a MIDI device plays along, whose
// render pass reads the log too.
TEST(SongLengthBatch, BusyDriverConvertsToTheSongsEnd) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        double fadeStart, end;
        bool device;
    };
    const Case cases[] = {
        {"tag 200 s + 10 s", {}, 200.0, 210.0, false},
        {"len300 with the tag's fade", {"-len300"}, 300.0, 310.0, false},
        {"tag 200 s + 10 s, a MIDI device playing", {"-gm"}, 200.0, 210.0, true},
    };
    const Bytes capture = Tagged(BusyDriver(0x10), {false, 200, 10000});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir("song_length_");
        ASSERT_TRUE(dir.ok());
        std::vector<std::string> args = {"-midi", "-fast", "-noda"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::string devices = c.device ? "2:Capture Synth:" + dir.File("gm.txt") : "";
        const Converted converted = Convert(dir, capture, args, "demo.spc", devices);
        ASSERT_FALSE(converted.run.timedOut) << converted.run.output;
        EXPECT_EQ(converted.run.exitStatus, 0) << converted.run.output << converted.run.errors;
        EXPECT_EQ(converted.run.output.find("! "), std::string::npos) << converted.run.output;
        if (c.device) {
            EXPECT_NE(converted.run.output.find("Capture Synth"), std::string::npos) << converted.run.output;
            EXPECT_FALSE(ReadFileBytes(dir.File("gm.txt")).empty()) << "the device was sent nothing";
        }
        ASSERT_TRUE(converted.readable) << "a malformed MIDI file";
        ExpectEndsAt(converted.events, c.fadeStart, c.end);
        // A note every step (2 ms, one MIDI tick) from start to end.
        uint32_t noteOns = 0, previous = 0, longestGap = 0;
        for (const MidiEvent& e : converted.events) {
            if ((e.bytes[0] & 0xF0) != 0x90) continue;
            longestGap = std::max(longestGap, e.tick - previous);
            previous = e.tick;
            ++noteOns;
        }
        EXPECT_LE(longestGap, 2u);
        EXPECT_NEAR(noteOns, c.end / SecondsPerTick, c.end / SecondsPerTick / 100);
    }
}

// Without a tag the loop is looked for: here its period is 16,384 steps of
// 2 ms, so it is found after 2 x 32.8 s + 10 s, while a log that is not
// reused fills at about 65 s. The file holds the two loops and the fade.
TEST(SongLengthBatch, BusyDriversLoopIsFoundAfterTheLogWasReused) {
    const TempDir dir("song_length_");
    ASSERT_TRUE(dir.ok());
    const Converted converted = Convert(dir, BusyDriver(0x10, true), {"-midi", "-fast", "-noda", "-auto"});
    ASSERT_FALSE(converted.run.timedOut) << converted.run.output;
    EXPECT_EQ(converted.run.exitStatus, 0) << converted.run.output << converted.run.errors;
    EXPECT_EQ(converted.run.output.find("! "), std::string::npos) << converted.run.output;
    ASSERT_TRUE(converted.readable) << "a malformed MIDI file";
    // The first loop begins at the first key-on, one timer step in.
    const double fadeStart = SecondsPerTick + 2 * 16384 * SecondsPerTick;
    ExpectEndsAt(converted.events, fadeStart, fadeStart + 10.0);
}

// Where the log still cannot hold the song, the file ends early, stays
// readable, and the program says so and ends with status 1: here the loop
// search holds the export 10 s behind the emulation, and a driver keying a
// note 8,000 times a second fills the whole log in those 10 s. With len0 the
// file holds what the log holds, as it always did, and nothing is said.
TEST(SongLengthBatch, FullLogEndsTheFile) {
    struct Case {
        const char* name;
        uint8_t timerTarget;
        std::vector<std::string> options;
        int exitStatus;
        double latestEnd;
    };
    const Case cases[] = {
        {"loop search, 8 kHz notes", 0x01, {}, 1, 20.0},
        {"len0, 500 Hz notes", 0x10, {"-len0"}, 0, 132.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir("song_length_");
        ASSERT_TRUE(dir.ok());
        std::vector<std::string> args = {"-midi", "-fast", "-noda"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Converted converted = Convert(dir, BusyDriver(c.timerTarget), args);
        ASSERT_FALSE(converted.run.timedOut) << converted.run.output;
        EXPECT_EQ(converted.run.exitStatus, c.exitStatus) << converted.run.output;
        const bool said = converted.run.output.find("\r\n! The event log is full: the MIDI file ends at ") != std::string::npos;
        EXPECT_EQ(said, c.exitStatus != 0) << converted.run.output;
        ASSERT_TRUE(converted.readable) << "a malformed MIDI file";
        ASSERT_FALSE(converted.events.empty());
        EXPECT_EQ(converted.events.back().bytes, (Bytes{0xFF, 0x2F}));
        EXPECT_LT(Seconds(converted.events.back().tick), c.latestEnd);
    }
}

// Interactive play keeps the log as it fills: the 8 kHz driver tagged 20 s
// fills it at about 8 s. Played to the log's end (the End key), the file ends
// there and the program says so; left with Esc before that, it says nothing.
TEST(SongLengthBatch, InteractivePlaySaysWhenTheFullLogEndsTheFile) {
    struct Case {
        const char* name;
        std::vector<InputStep> input;
        int exitStatus;
    };
    const Case cases[] = {
        {"played to the log's end", {{500, "\x1b[F"}, {500, "\x1b"}}, 1},
        {"left before it", {{500, "\x1b"}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir("song_length_");
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(WriteFileBytes(dir.File("busy.spc"), Tagged(BusyDriver(0x01), {false, 20, 1000})));
        ProgramRunOptions options;
        options.workDir = dir.path();
        options.timeoutMs = 30000;
        options.env = {{"VARNOTEL_MIDI_DEVICES", ""}};
        options.input = c.input;
        const ProgramRun run = RunVarnotel({"-midi", "-noda", "busy.spc"}, options);
        ASSERT_FALSE(run.timedOut) << run.output;
        EXPECT_EQ(run.exitStatus, c.exitStatus) << run.output;
        const bool said = run.output.find("\r\n! The event log is full: the MIDI file ends at 8 s, before the song's end at 21 s\r\n") !=
                          std::string::npos;
        EXPECT_EQ(said, c.exitStatus != 0) << run.output;
        bool readable = false;
        ReadMidiEvents(ReadFileBytes(dir.File("busy.mid")), readable);
        EXPECT_TRUE(readable);
    }
}

// Interactive play: the file is complete at the song's end (1 s + 0.5 s
// here), and play goes on until Esc.
TEST(SongLengthBatch, InteractivePlayCompletesTheFileAtTheSongsEnd) {
    SKIP_WITHOUT_DEMO();
    const TempDir dir("song_length_");
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(WriteFileBytes(dir.File("demo.spc"), TaggedDemo({false, 1, 500})));
    ProgramRunOptions options;
    options.workDir = dir.path();
    options.timeoutMs = 30000;
    options.env = {{"VARNOTEL_MIDI_DEVICES", ""}};
    options.input = {{3500, "\x1b"}};
    const ProgramRun run = RunVarnotel({"-midi", "-noda", "demo.spc"}, options);
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    const size_t closing = run.output.find("Closing MIDI file\r\n");
    const size_t stopping = run.output.find("Stopping play\r\n");
    ASSERT_NE(closing, std::string::npos) << run.output;
    ASSERT_NE(stopping, std::string::npos) << run.output;
    EXPECT_LT(closing, stopping) << "the file was completed during play, before Esc";
    EXPECT_EQ(run.output.find("Closing MIDI file", closing + 1), std::string::npos) << "closed once";
    bool readable = false;
    const std::vector<MidiEvent> events = ReadMidiEvents(ReadFileBytes(dir.File("demo.mid")), readable);
    ASSERT_TRUE(readable);
    ExpectEndsAt(events, 1.0, 1.5);
}

} // namespace

namespace {

// The demo with an xid6 block after its memory giving intro and loop lengths.
Bytes WithXid6Loop(Bytes file, uint32_t introTicks, uint32_t loopTicks) {
    const Bytes chunks = {0x30, 4, 4, 0, static_cast<uint8_t>(introTicks), static_cast<uint8_t>(introTicks >> 8),
                          static_cast<uint8_t>(introTicks >> 16), static_cast<uint8_t>(introTicks >> 24),
                          0x31, 4, 4, 0, static_cast<uint8_t>(loopTicks), static_cast<uint8_t>(loopTicks >> 8),
                          static_cast<uint8_t>(loopTicks >> 16), static_cast<uint8_t>(loopTicks >> 24)};
    file.resize(0x10200);
    const Bytes header = {'x', 'i', 'd', '6', static_cast<uint8_t>(chunks.size()), 0, 0, 0};
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), chunks.begin(), chunks.end());
    return file;
}

struct LoopMarks {
    std::vector<double> markerSeconds[2]; // loopStart, loopEnd
    std::vector<double> controllerSeconds; // controller 111
};

LoopMarks MarksOf(const MidiFileTracks& midi) {
    LoopMarks marks;
    for (const auto& track : midi.tracks)
        for (const MidiEvent& e : track) {
            const std::string text = e.bytes.size() > 2 ? std::string(e.bytes.begin() + 2, e.bytes.end()) : "";
            if (e.bytes[0] == 0xFF && e.bytes[1] == 0x06 && (text == "loopStart" || text == "loopEnd"))
                marks.markerSeconds[text == "loopEnd"].push_back(SecondsAtTick(midi, e.tick));
            if ((e.bytes[0] & 0xF0) == 0xB0 && e.bytes[1] == 111) marks.controllerSeconds.push_back(SecondsAtTick(midi, e.tick));
        }
    return marks;
}

} // namespace

// Where the song's loop is known the file marks its first pass: the found
// loop of the untagged demo (from 0, one period long), the same loop found on
// a tagged copy (the search runs there too, for the marks alone), and the
// loop an xid6 tag gives. A single-track file is written as the export goes,
// so it marks a found loop only when the search has found it before the
// export passes its start (never for the demo, found after two periods); a
// file written at its close always can. Without a loop (len0) nothing is marked.
TEST(SongLengthBatch, KnownLoopIsMarkedAndPrinted) {
    SKIP_WITHOUT_DEMO();
    const int64_t period = ReadDemoTune(DemoNotes).period;
    ASSERT_GT(period, 0) << "no period in " << DemoNotes;
    const double loop = static_cast<double>(period) / 64000.0;
    std::ifstream in(DemoCapture, std::ios::binary);
    const Bytes demo{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    char found[64];
    std::snprintf(found, sizeof found, "Loop: 0:00.0 - 0:%04.1f\r\n", loop);
    const struct Case {
        const char* name;
        Bytes capture;
        std::vector<std::string> args;
        double start, end; // < 0: not marked
        std::string printed; // empty: no loop line
    } cases[] = {
        {"found, tracks", demo, {"-tracks"}, 0.0, loop, found},
        {"found, tempo", demo, {"-tempo"}, 0.0, loop, found},
        {"found on a tagged capture", TaggedDemo({false, 30, 5000}), {"-tracks"}, 0.0, loop, found},
        {"xid6 loop, single track", WithXid6Loop(demo, 2 * 64000, 8 * 64000), {}, 2.0, 10.0, "Loop: 0:02.0 - 0:10.0\r\n"},
        {"found, single track", demo, {}, -1, -1, ""},
        {"len0", demo, {"-len0", "-tracks"}, -1, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir("loop_marks_");
        ASSERT_TRUE(dir.ok());
        std::vector<std::string> args = {"-midi", "-fast", "-noda"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Converted converted = Convert(dir, c.capture, args);
        ASSERT_FALSE(converted.run.timedOut) << converted.run.output;
        EXPECT_EQ(converted.run.exitStatus, 0) << converted.run.output << converted.run.errors;
        bool ok = false;
        const MidiFileTracks midi = ReadMidiTracks(ReadFileBytes(dir.File("demo.mid")), ok);
        ASSERT_TRUE(ok);
        const LoopMarks marks = MarksOf(midi);
        if (c.start < 0) {
            EXPECT_TRUE(marks.markerSeconds[0].empty() && marks.markerSeconds[1].empty() &&
                        marks.controllerSeconds.empty());
            EXPECT_EQ(converted.run.output.find("Loop: "), std::string::npos) << converted.run.output;
            continue;
        }
        ASSERT_EQ(marks.markerSeconds[0].size(), 1u);
        ASSERT_EQ(marks.markerSeconds[1].size(), 1u);
        ASSERT_EQ(marks.controllerSeconds.size(), 1u);
        // With tempo the file may begin with a lead-in of less than a bar.
        const double leadIn = marks.markerSeconds[0][0] - c.start;
        EXPECT_GE(leadIn, -0.003);
        EXPECT_LT(leadIn, 2.5);
        EXPECT_NEAR(marks.markerSeconds[1][0] - leadIn, c.end, 0.003);
        EXPECT_NEAR(marks.controllerSeconds[0], marks.markerSeconds[0][0], 0.003);
        EXPECT_NE(converted.run.output.find(c.printed), std::string::npos) << converted.run.output;
    }
}
