// End to end: the demo converted with tempo (the song's own beat) and tracks
// (format 1, a named track per channel), against the file converted without
// them: the same messages, every one at its time there to within that
// file's 2 ms step (ticks equal with tracks alone); the demo's tempo found with a grid fit at least
// that of the exhaustive search; every exit path and a failed write leave a
// readable file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/dsp_registers.h"
#include "tests/support/beat_reference.h"
#include "tests/support/brr_encoder.h"
#include "tests/support/capture_builder.h"
#include "tests/support/spc_emitter.h"
#include "tests/support/demo_tune.h"
#include "tests/support/midi_events.h"
#include "tests/support/mido_reader.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// One run of the program with its output. The object owns the temporary directory, so it must
// outlive every use of the files in it. readable stays false until the MIDI file has been parsed.
struct Conversion {
    TempDir dir{"midi_tempo_"};
    ProgramRun run;
    std::string file;
    MidiFileTracks midi;
    bool readable = false;
};

ProgramRunOptions BatchOptions(const std::string& dir) {
    ProgramRunOptions options;
    options.workDir = dir;
    options.timeoutMs = 120000;
    // AFailedWriteIsReportedOnceAndLeavesAReadableFile replaces env.back(), so the fault entry has
    // to stay last.
    options.env = {{"VARNOTEL_MIDI_DEVICES", ""}, {"VARNOTEL_FILE_FAULT", ""}};
    return options;
}

// The demo converted in a fresh directory with the given options before its name.
void Convert(Conversion& c, std::vector<std::string> args, ProgramRunOptions options = {}, bool batch = true) {
    // A failed ASSERT here returns from this helper only and the caller goes on. Callers therefore
    // assert on readable, which is still false in that case.
    ASSERT_TRUE(c.dir.ok());
    fs::copy_file(DemoCapture, c.dir.File("demo.spc"));
    // A batch run replaces the caller's options as a whole, so input steps or a signal get through
    // only with batch false.
    if (batch) options = BatchOptions(c.dir.path());
    else options.workDir = c.dir.path();
    args.insert(args.begin(), "-midi");
    args.push_back("demo.spc");
    c.run = RunVarnotel(args, options);
    c.file = c.dir.File("demo.mid");
    c.midi = ReadMidiTracks(ReadFileBytes(c.file), c.readable);
}

// A channel message with its position both in ticks and in seconds; the seconds already take the
// file's tempo events into account.
struct TimedMessage {
    uint32_t tick;
    double seconds;
    std::vector<uint8_t> bytes;
};

bool IsLoopController(const MidiEvent& e) {
    return e.bytes.size() == 3 && (e.bytes[0] & 0xF0) == 0xB0 && e.bytes[1] == 111;
}

// The channel messages of every track, in file order, by channel; but the
// loop's controller 111, which a file written at its close has wherever the
// loop is known, and the single-track file only where it was known before its
// export passed the loop's start.
std::map<int, std::vector<TimedMessage>> ByChannel(const MidiFileTracks& midi) {
    std::map<int, std::vector<TimedMessage>> channels;
    for (const auto& track : midi.tracks)
        for (const MidiEvent& e : track)
            if (!e.bytes.empty() && e.bytes[0] < 0xF0 && !IsLoopController(e))
                channels[e.bytes[0] & 0x0F].push_back({e.tick, SecondsAtTick(midi, e.tick), e.bytes});
    return channels;
}

// A note-on with velocity 0 is a note-off in MIDI, so it does not count as a note.
bool HasNotes(const std::vector<TimedMessage>& messages) {
    return std::any_of(messages.begin(), messages.end(),
                       [](const TimedMessage& m) { return (m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] != 0; });
}

// Onset times in units of 1/64000 s, so 0.5 s becomes 32000. Channels are appended one after
// another, which leaves the times out of order until the sort.
std::vector<double> NoteOnsets(const std::map<int, std::vector<TimedMessage>>& channels) {
    std::vector<uint32_t> clock;
    for (const auto& [channel, messages] : channels)
        for (const TimedMessage& m : messages)
            if ((m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] != 0)
                clock.push_back(static_cast<uint32_t>(std::lround(m.seconds * 64000.0)));
    std::sort(clock.begin(), clock.end());
    return DistinctOnsets(clock);
}

// The tempo events of the first track: (tick, microseconds per beat).
std::vector<std::pair<uint32_t, uint32_t>> Tempos(const MidiFileTracks& midi) {
    std::vector<std::pair<uint32_t, uint32_t>> tempos;
    // The stored bytes leave out the event's length byte, so a tempo event has five: FF 51 and
    // three data bytes, high byte first. 07 A1 20 gives 500000 microseconds, which is 120 bpm.
    // at(0) throws when the file has no tracks.
    for (const MidiEvent& e : midi.tracks.at(0))
        if (e.bytes.size() == 5 && e.bytes[0] == 0xFF && e.bytes[1] == 0x51)
            tempos.push_back({e.tick, static_cast<uint32_t>(e.bytes[2] << 16 | e.bytes[3] << 8 | e.bytes[4])});
    return tempos;
}

// The fraction of onsets on the file's own grid: within min(10 ms, a sixth
// of the step) of a 32nd or 32nd triplet of the beat in force.
double FileGridFit(const MidiFileTracks& midi) {
    const auto tempos = Tempos(midi);
    std::vector<uint32_t> ticks;
    for (const auto& [channel, messages] : ByChannel(midi))
        for (const TimedMessage& m : messages)
            if ((m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] != 0) ticks.push_back(m.tick);
    std::sort(ticks.begin(), ticks.end());
    // Notes that start together count as one onset, so chords weigh no more than single notes.
    ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
    uint32_t on = 0;
    for (const uint32_t tick : ticks) {
        // Half a second per beat is the MIDI default of 120 bpm, used before the first tempo
        // event. The loop keeps the last event at or before the tick, which relies on the events
        // being in tick order.
        double beat = 0.5;
        for (const auto& [at, microseconds] : tempos)
            if (at <= tick) beat = microseconds / 1e6;
        // Beats are counted from tick 0 of the file, and a tempo change does not restart the grid.
        // With division 480 and a beat of 0.5 s, tick 65 lies 5 ticks past a 32nd at tick 60. That
        // is 5.2 ms off, within the 10 ms limit, so it counts as on the grid.
        const double x = static_cast<double>(tick) / midi.division;
        const double off8 = std::fabs(x * 8 - std::nearbyint(x * 8)) * beat / 8;
        const double off12 = std::fabs(x * 12 - std::nearbyint(x * 12)) * beat / 12;
        // A sixth of a 32nd is beat / 48 and a sixth of a 32nd triplet is beat / 72. At 120 bpm
        // these are 10.4 ms, capped to 10 ms, and 6.9 ms.
        if (off8 <= std::min(0.010, beat / 48) || off12 <= std::min(0.010, beat / 72)) ++on;
    }
    return ticks.empty() ? 0 : static_cast<double>(on) / static_cast<double>(ticks.size());
}

// The text of the first track name event (FF 03), or an empty string when there is none. The text
// starts at index 2 because the length byte is not stored.
std::string TrackName(const std::vector<MidiEvent>& track) {
    for (const MidiEvent& e : track)
        if (e.bytes.size() >= 2 && e.bytes[0] == 0xFF && e.bytes[1] == 0x03)
            return std::string(e.bytes.begin() + 2, e.bytes.end());
    return {};
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Every message of `timed` at its time in `plain` moved by the lead-in (the
// file starts with the bar of its first note); both hold the same messages. The plain file's
// 2 ms ticks put each message up to 2 ms before its key-on time, which the
// file with tempo keeps to half a millisecond: the lead-in is the smallest
// difference, and every other lies within 2.5 ms above it.
void ExpectSameMessagesWithin(const MidiFileTracks& plain, const MidiFileTracks& timed, double leadInLimit) {
    const auto before = ByChannel(plain);
    const auto after = ByChannel(timed);
    double leadIn = 1e9;
    std::vector<double> differences;
    for (const auto& [channel, messages] : before) {
        if (!HasNotes(messages)) continue;
        SCOPED_TRACE("channel " + std::to_string(channel + 1));
        ASSERT_TRUE(after.count(channel));
        const auto& other = after.at(channel);
        ASSERT_EQ(other.size(), messages.size());
        for (size_t i = 0; i < messages.size(); ++i) {
            ASSERT_EQ(other[i].bytes, messages[i].bytes) << i;
            differences.push_back(other[i].seconds - messages[i].seconds);
            leadIn = std::min(leadIn, differences.back());
        }
    }
    for (size_t i = 0; i < differences.size(); ++i)
        ASSERT_LE(differences[i] - leadIn, 0.0025) << "message " << i;
    // The file starts at the first downbeat at or just before the first note.
    const double firstNote = NoteOnsets(after).front();
    EXPECT_GE(firstNote, 0.0);
    EXPECT_LT(firstNote, leadInLimit);
}

// A driver that steps its pattern of 16ths on timer 0: four counter
// increments a step at target 250 (125 ms, 16ths of 120 bpm), voice 1 on
// every beat with voice 0, voice 0 on about half the other 16ths. After one
// pass of its 256 steps (32 s) it writes the target 219: 137 bpm.
constexpr double ChangeSeconds = 0.125 * 256 + 4 * 219 / 8000.0; // the first step at the new target
void BuildTargetChange(CaptureBuilder& capture) {
    constexpr uint16_t Code = 0x0400, Pattern = 0x0600, Sample = 0x3000;
    constexpr uint8_t Countdown = 0x30, Step = 0x31;
    capture.SetDirectory(0x20);
    std::vector<int16_t> pcm(32);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i < 16 ? 4000 : -4000);
    const BrrEncoding brr = EncodeBrr(pcm, {.loop = true});
    capture.PutSample(0, Sample, brr.bytes, Sample);
    capture.SetVoice(0, 0x40, 0x40, 0x1000, 0);
    capture.SetVoice(1, 0x40, 0x40, 0x0800, 0);
    uint32_t state = 5;
    for (unsigned step = 0; step < 256; ++step) {
        state = state * 1664525u + 1013904223u;
        const uint8_t voices = step % 4 == 0 ? 0x03 : (state >> 16) % 100 < 55 ? 0x01 : 0x00;
        capture.Poke(static_cast<uint16_t>(Pattern + step), voices);
    }
    capture.Ram()[Countdown] = 4;
    SpcEmitter e(capture.Ram(), Code);
    SpcLabel idle = e.Here();
    SpcLabel noKey = e.NewLabel();
    e.movYDp(0xFD);
    e.beq(idle);
    e.decDp(Countdown);
    e.bne(idle);
    e.movDpImm(Countdown, 4);
    e.movXDp(Step);
    e.movAAbsX(Pattern);
    e.beq(noKey);
    e.writeDspA(DspRegister::KeyOff); // the voices' notes end
    e.writeDspImm(DspRegister::KeyOff, 0x00);
    e.writeDspA(DspRegister::KeyOn); // and start again
    e.Bind(noKey);
    e.incDp(Step);
    e.bne(idle);
    e.movDpImm(0xFA, 219); // a pass is over: the new tempo
    e.bra(idle);
    e.Finish();
    capture.Poke(0xF1, 0x01);
    capture.Poke(0xFA, 250);
    capture.regs.pc = Code;
}

// Tests on this fixture convert the demo capture and are skipped without it.
class MidiTempoTracks : public testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_DEMO(); }
};

TEST_F(MidiTempoTracks, TempoFindsTheDemosBeatAndKeepsEveryMessagesTime) {
    Conversion plain, tempo;
    Convert(plain, {"-fast", "-noda"});
    Convert(tempo, {"-fast", "-noda", "-tempo"});
    ASSERT_TRUE(plain.readable && tempo.readable) << tempo.run.output;
    EXPECT_EQ(tempo.run.exitStatus, 0);
    EXPECT_EQ(tempo.midi.format, 0);
    EXPECT_EQ(tempo.midi.tracks.size(), 1u);
    EXPECT_GE(tempo.midi.division, 480);
    // The demo steps every 125 ms, a 16th of 120 bpm.
    const auto tempos = Tempos(tempo.midi);
    ASSERT_EQ(tempos.size(), 1u);
    const double bpm = 60e6 / tempos[0].second;
    EXPECT_TRUE(std::fabs(bpm / 120 - 1) < 0.01 || std::fabs(bpm / 240 - 1) < 0.01 || std::fabs(bpm / 60 - 1) < 0.01)
        << bpm;
    EXPECT_NE(tempo.run.output.find("Closing MIDI file\r\nTempo: 120.0 bpm, 4/4\r\n"), std::string::npos)
        << tempo.run.output;
    EXPECT_EQ(plain.run.output.find("Tempo:"), std::string::npos);
    bool signature = false;
    for (const MidiEvent& e : tempo.midi.tracks[0])
        signature |= e.tick == 0 && e.bytes.size() == 6 && e.bytes[0] == 0xFF && e.bytes[1] == 0x58 && e.bytes[2] == 4;
    EXPECT_TRUE(signature);
    ExpectSameMessagesWithin(plain.midi, tempo.midi, 4 * 60.0 / bpm);
    // The song's length and fade keep their times: the end of track is as far
    // after the first message as in the file without tempo.
    const auto first = [](const MidiFileTracks& m) { return SecondsAtTick(m, ByChannel(m).begin()->second.front().tick); };
    const auto last = [](const MidiFileTracks& m) { return SecondsAtTick(m, m.tracks[0].back().tick); };
    EXPECT_NEAR(last(tempo.midi) - first(tempo.midi), last(plain.midi) - first(plain.midi), 0.0005);
    const std::vector<double> onsets = NoteOnsets(ByChannel(plain.midi));
    const BeatSearchResult reference = ExhaustiveBeatSearch(onsets);
    EXPECT_GE(FileGridFit(tempo.midi), reference.fit - 1e-9) << "reference " << reference.bpm << " bpm";
}

TEST_F(MidiTempoTracks, TracksHoldEachChannelsMessagesAtTheSameTicksInNamedTracks) {
    Conversion plain, tracks, tempo, both;
    Convert(plain, {"-fast", "-noda"});
    Convert(tracks, {"-fast", "-noda", "-tracks"});
    Convert(tempo, {"-fast", "-noda", "-tempo"});
    Convert(both, {"-fast", "-noda", "-tempo", "-tracks"});
    ASSERT_TRUE(plain.readable && tracks.readable && tempo.readable && both.readable);
    struct Pair {
        const char* name;
        const MidiFileTracks& single;
        const MidiFileTracks& split;
    };
    for (const Pair& p : {Pair{"tracks", plain.midi, tracks.midi}, Pair{"tempo tracks", tempo.midi, both.midi}}) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(p.split.format, 1);
        EXPECT_EQ(p.split.division, p.single.division);
        const auto single = ByChannel(p.single);
        std::vector<int> withNotes;
        for (const auto& [channel, messages] : single)
            if (HasNotes(messages)) withNotes.push_back(channel);
        ASSERT_EQ(p.split.tracks.size(), 1 + withNotes.size());
        // The first track: tempo, no channel messages.
        EXPECT_FALSE(Tempos(p.split).empty());
        for (const MidiEvent& e : p.split.tracks[0]) EXPECT_GE(e.bytes.at(0), 0xF0);
        EXPECT_EQ(Tempos(p.split), Tempos(p.single));
        for (size_t t = 1; t < p.split.tracks.size(); ++t) {
            const int channel = withNotes[t - 1];
            SCOPED_TRACE("track " + std::to_string(t));
            const std::string name = TrackName(p.split.tracks[t]);
            EXPECT_EQ(name.rfind("Ch " + std::to_string(channel + 1) + ": ", 0), 0u) << name;
            EXPECT_NE(name.find("(source "), std::string::npos) << name;
            std::vector<std::pair<uint32_t, std::vector<uint8_t>>> got, want;
            for (const MidiEvent& e : p.split.tracks[t])
                if (e.bytes[0] < 0xF0 && !IsLoopController(e)) {
                    EXPECT_EQ(e.bytes[0] & 0x0F, channel);
                    got.push_back({e.tick, e.bytes});
                }
            for (const TimedMessage& m : single.at(channel)) want.push_back({m.tick, m.bytes});
            EXPECT_EQ(got, want);
        }
    }
    EXPECT_EQ(tracks.run.output.find("Tempo:"), std::string::npos);
    MidoReadout readout;
    READ_WITH_MIDO(both.file, readout);
    EXPECT_EQ(readout.type, 1);
    EXPECT_EQ(readout.tracks, static_cast<int>(both.midi.tracks.size()));
}

TEST_F(MidiTempoTracks, WithTheOtherOptionsTheTimesStayAndSoundFontPresetsNameTheTracks) {
    const std::vector<std::string> others = {"-fast", "-noda", "-auto", "-bend", "-exact", "-sf2"};
    Conversion plain, timed;
    Convert(plain, others);
    std::vector<std::string> withBoth = others;
    withBoth.insert(withBoth.end(), {"-tempo", "-tracks"});
    Convert(timed, withBoth);
    ASSERT_TRUE(plain.readable && timed.readable) << timed.run.output;
    EXPECT_EQ(timed.run.exitStatus, 0);
    EXPECT_TRUE(fs::exists(timed.dir.File("demo.sf2")));
    // Four beats of 1.5 s, a bar at 40 bpm: a wide limit, as the tempo found is not looked at
    // here.
    ExpectSameMessagesWithin(plain.midi, timed.midi, 4.0 * 1.5);
    for (size_t t = 1; t < timed.midi.tracks.size(); ++t) {
        const std::string name = TrackName(timed.midi.tracks[t]);
        EXPECT_TRUE(name.find(": Instrument ") != std::string::npos || name.find(": Drums") != std::string::npos)
            << name;
    }
}

TEST_F(MidiTempoTracks, TheInstrumentMapsChannelsAndProgramsNameTheTracks) {
    // The map: source 0 (the melody) a cowbell on channel 10, source 1 a violin.
    Conversion c;
    ASSERT_TRUE(c.dir.ok());
    fs::copy_file(DemoCapture, c.dir.File("demo.spc"));
    const ProgramRun info = RunVarnotel({"-info", "demo.spc"}, BatchOptions(c.dir.path()));
    std::string identities[2];
    size_t from = 0;
    // Splits the listing at each newline; from is the start of the current line and end its
    // newline.
    for (size_t end = info.output.find('\n'); end != std::string::npos; from = end + 1, end = info.output.find('\n', from)) {
        const std::string line = info.output.substr(from, end - from);
        // The space after the number keeps source 1 from matching source 10. The identity takes 21
        // characters from column 24, so a line needs at least 45 for it to be whole.
        for (int source = 0; source < 2; ++source)
            if (line.rfind("  " + std::to_string(source) + " ", 0) == 0 && line.size() >= 45) identities[source] = line.substr(24, 21);
    }
    ASSERT_FALSE(identities[0].empty() || identities[1].empty()) << info.output;
    // The temporary stream closes at the end of this statement, so the map is complete on disk
    // before the program starts. No argument names the file; it sits beside demo.spc with the same
    // base name.
    std::ofstream(c.dir.File("demo.instruments")) << identities[0] << " drum=56\n" << identities[1] << " program=41\n";
    c.run = RunVarnotel({"-midi", "-fast", "-noda", "-tempo", "-tracks", "demo.spc"}, BatchOptions(c.dir.path()));
    c.midi = ReadMidiTracks(ReadFileBytes(c.dir.File("demo.mid")), c.readable);
    ASSERT_TRUE(c.readable) << c.run.output;
    std::vector<std::string> names;
    for (size_t t = 1; t < c.midi.tracks.size(); ++t) names.push_back(TrackName(c.midi.tracks[t]));
    EXPECT_NE(std::find(names.begin(), names.end(), "Ch 10: Drums (source 0)"), names.end());
    EXPECT_NE(std::find_if(names.begin(), names.end(),
                           [](const std::string& n) { return n.find(": Violin (source 1)") != std::string::npos; }),
              names.end());
    EXPECT_EQ(names.back(), "Ch 10: Drums (source 0)") << "tracks in channel order";
}

TEST_F(MidiTempoTracks, EveryWayOfEndingPlayWritesTheWholeFile) {
    struct Ending {
        const char* name;
        std::vector<InputStep> input;
        bool closeInput;
        int signalNumber;
    };
    // Esc is sent as the byte 0x1b after 2.5 s; the second case sends nothing and closes the
    // input; the third uses a signal alone.
    const Ending endings[] = {
        {"Esc", {{2500, "\x1b"}}, false, 0},
        {"end of input", {{2500, ""}}, true, 0},
        {"SIGTERM", {}, false, SIGTERM},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.name);
        Conversion c;
        ProgramRunOptions options;
        options.input = e.input;
        options.closeInput = e.closeInput;
        options.signalNumber = e.signalNumber;
        options.signalAfterMs = 2500;
        options.timeoutMs = 30000;
        options.env = {{"VARNOTEL_MIDI_DEVICES", ""}, {"VARNOTEL_FILE_FAULT", ""}};
        // Without -fast the song plays in real time and is still running when the ending arrives.
        // The final false keeps Convert from replacing the input and signal options set above.
        Convert(c, {"-noda", "-tempo", "-tracks"}, options, false);
        // Running into the 30 s timeout would mean that the ending did not stop the program.
        ASSERT_FALSE(c.run.timedOut);
        ASSERT_TRUE(c.readable) << c.run.output;
        EXPECT_EQ(c.midi.format, 1);
        EXPECT_GE(c.midi.tracks.size(), 2u);
        EXPECT_NE(c.run.output.find("Tempo: "), std::string::npos);
    }
}

TEST_F(MidiTempoTracks, AFailedWriteIsReportedOnceAndLeavesAReadableFile) {
    // Where the write fails, and whether a file should remain. A failure at the first write leaves
    // no header, so no file is expected.
    struct Fault {
        const char* point;
        bool fileLeft;
    };
    for (const Fault& f : {Fault{"1", false}, Fault{"3", true}, Fault{"patch", true}, Fault{"close", true}}) {
        SCOPED_TRACE(f.point);
        Conversion c;
        ProgramRunOptions options = BatchOptions(c.dir.path());
        options.env.back() = {"VARNOTEL_FILE_FAULT", std::string("demo.mid:") + f.point + ":ENOSPC"};
        ASSERT_TRUE(c.dir.ok());
        fs::copy_file(DemoCapture, c.dir.File("demo.spc"));
        c.run = RunVarnotel({"-midi", "-fast", "-noda", "-tempo", "-tracks", "demo.spc"}, options);
        EXPECT_EQ(c.run.exitStatus, 1) << c.run.output;
        EXPECT_EQ(Count(c.run.output, "! Could not write demo.mid: No space left on device\r\n"), 1u) << c.run.output;
        // Together with the exact line above, this rules out a second report with another name or
        // reason.
        EXPECT_EQ(Count(c.run.output, "Could not write"), 1u);
        const std::string file = c.dir.File("demo.mid");
        if (!f.fileLeft) {
            EXPECT_FALSE(fs::exists(file));
            continue;
        }
        bool ok = false;
        const MidiFileTracks midi = ReadMidiTracks(ReadFileBytes(file), ok);
        EXPECT_TRUE(ok);
        EXPECT_GE(midi.tracks.size(), 1u);
        MidoReadout readout;
        READ_WITH_MIDO(file, readout);
        // The header has to say format 1 even when the write failed partway.
        EXPECT_EQ(readout.type, 1);
    }
}

} // namespace

namespace {

// Builds its own capture, so it does not use the fixture and runs without the demo.
TEST(MidiTempoMap, ADriverChangingItsTimerTargetGetsATempoMapWithTheChangeWithinABeat) {
    TempDir dir("midi_tempo_map_");
    ASSERT_TRUE(dir.ok());
    CaptureBuilder capture;
    BuildTargetChange(capture);
    // Both runs write song.mid beside their input, so each needs its own directory.
    const std::string plainDir = dir.File("plain"), tempoDir = dir.File("tempo");
    fs::create_directories(plainDir);
    fs::create_directories(tempoDir);
    ASSERT_TRUE(capture.WriteSpc(plainDir + "/song.spc") && capture.WriteSpc(tempoDir + "/song.spc"));
    const ProgramRun plainRun = RunVarnotel({"-midi", "-fast", "-noda", "-len64", "song.spc"}, BatchOptions(plainDir));
    const ProgramRun tempoRun =
        RunVarnotel({"-midi", "-fast", "-noda", "-len64", "-tempo", "song.spc"}, BatchOptions(tempoDir));
    bool plainOk = false, tempoOk = false;
    const MidiFileTracks plain = ReadMidiTracks(ReadFileBytes(plainDir + "/song.mid"), plainOk);
    const MidiFileTracks tempo = ReadMidiTracks(ReadFileBytes(tempoDir + "/song.mid"), tempoOk);
    ASSERT_TRUE(plainOk && tempoOk) << plainRun.output << tempoRun.output;
    const auto tempos = Tempos(tempo);
    ASSERT_GE(tempos.size(), 2u);
    EXPECT_NEAR(60e6 / tempos.front().second, 120.0, 1.2);
    // The tolerances here and above are one percent of the expected tempo, 120 * 250 / 219 being
    // 136.99 bpm.
    EXPECT_NEAR(60e6 / tempos.back().second, 120.0 * 250 / 219, 1.37);
    // Allows one change per 8 s on average: nine tempo events pass, ten would give 72 and fail.
    // This keeps the map from following small timing jitter with many events.
    EXPECT_LE(static_cast<double>(tempos.size() - 1) * 8.0, 64.0);
    EXPECT_NE(tempoRun.output.find("Tempo: 120.0-137.0 bpm, 4/4\r\n"), std::string::npos) << tempoRun.output;
    // Where the new tempo starts, in the capture's time: within a beat of the change.
    const double leadIn = ByChannel(tempo).begin()->second.front().seconds - ByChannel(plain).begin()->second.front().seconds;
    // The lead-in is taken off to get back to the capture's time, where the change is due at
    // 32.1095 s. One beat at 137 bpm is 0.438 s.
    EXPECT_NEAR(SecondsAtTick(tempo, tempos.back().first) - leadIn, ChangeSeconds, 60.0 / 137.0);
    ExpectSameMessagesWithin(plain, tempo, 4 * 0.5);
    const BeatSearchResult reference = ExhaustiveBeatSearch(NoteOnsets(ByChannel(plain)));
    // Strictly greater, because the reference is the best single tempo for the whole song and the
    // map has to do better than that.
    EXPECT_GT(FileGridFit(tempo), reference.fit) << "reference " << reference.bpm << " bpm";
    // Without tempo the file's own 120 bpm grid misses the notes after the change.
    EXPECT_LT(FileGridFit(plain), FileGridFit(tempo) - 0.1);
}

} // namespace
