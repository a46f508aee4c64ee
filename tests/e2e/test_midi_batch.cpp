// End to end: the demo capture converted to a MIDI file in batch mode, read
// back by an independent reader (mido, through tests/e2e/midi_notes.py), and
// the same notes sent to three capture MIDI devices at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/support/demo_tune.h"
#include "tests/support/mido_reader.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t ClockUnitsPerTick = 128; // PlayClock ticks per MIDI tick

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

using Note = MidoNote;

// Copies the demo capture into a fresh directory (the MIDI file is written
// beside it); its path is empty when that fails.
TempDir FreshDemoCopy() {
    TempDir dir("midi_batch_");
    if (dir.ok()) fs::copy_file(DemoCapture, dir.File("demo.spc"));
    return dir;
}

TEST(MidiBatch, WholeDemoConvertedBesideTheCaptureMatchesItsNotes) {
    SKIP_WITHOUT_DEMO();
    const DemoTune tune = ReadDemoTune(DemoNotes);
    ASSERT_TRUE(tune.period > 0 && !tune.notes.empty()) << "unreadable " << DemoNotes;
    const TempDir capture = FreshDemoCopy();
    const TempDir work("midi_batch_");
    const std::string& captureDir = capture.path();
    const std::string& workDir = work.path();
    ASSERT_FALSE(captureDir.empty());
    ASSERT_FALSE(workDir.empty());

    ProgramRunOptions options;
    options.workDir = workDir; // the file goes beside the capture, not into the working directory
    options.timeoutMs = 400000;
    options.env = {{"VARNOTEL_MIDI_DEVICES", ""}};
    // len0: no song length, so the whole log is converted.
    const ProgramRun run = RunVarnotel({"-midi", "-fast", "-noda", "-len0", captureDir + "/demo.spc"}, options);
    ASSERT_FALSE(run.timedOut) << "batch conversion did not end by itself\n" << run.output;
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_NE(run.output.find("Opening MIDI file...Opened\r\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Closing MIDI file\r\n"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(workDir + "/demo.mid"));
    const std::string midiFile = captureDir + "/demo.mid";
    ASSERT_TRUE(fs::exists(midiFile));

    MidoReadout readout;
    READ_WITH_MIDO(midiFile, readout);
    EXPECT_EQ(readout.type, 0);
    EXPECT_EQ(readout.tracks, 1);
    EXPECT_EQ(readout.ticksPerBeat, 250);
    EXPECT_EQ(readout.tempo, 500000);
    ASSERT_FALSE(readout.notes.empty());

    // Every note of every pass that the file covers, in MIDI ticks; the notes
    // of the pass in which the log ended may be cut short by the closing.
    const int64_t lastStart = readout.notes.back().start;
    const int64_t passes = lastStart * ClockUnitsPerTick / tune.period + 1;
    ASSERT_GE(passes, 2) << "the file covers less than one pass of the demo";
    std::vector<Note> expected;
    std::vector<bool> lastPass;
    for (int64_t pass = 0; pass < passes; ++pass) {
        for (const DemoTuneNote& n : tune.notes) {
            const int64_t start = n.start + pass * tune.period;
            const int64_t startTick = start / ClockUnitsPerTick;
            if (startTick > lastStart + 1) continue;
            expected.push_back({n.voice, n.key, startTick, (start + n.length) / ClockUnitsPerTick - startTick});
            lastPass.push_back(pass == passes - 1);
        }
    }

    std::vector<bool> used(readout.notes.size(), false);
    size_t missing = 0;
    for (size_t e = 0; e < expected.size(); ++e) {
        const Note& want = expected[e];
        bool found = false;
        // The reader's notes are sorted by start: look only from one tick earlier.
        const auto from = std::lower_bound(readout.notes.begin(), readout.notes.end(), want.start - 1,
                                           [](const Note& n, int64_t start) { return n.start < start; });
        for (size_t i = static_cast<size_t>(from - readout.notes.begin());
             i < readout.notes.size() && readout.notes[i].start <= want.start + 1 && !found; ++i) {
            const Note& got = readout.notes[i];
            if (used[i] || got.channel != want.channel || got.key != want.key) continue;
            if (std::llabs(got.start - want.start) > 1) continue;
            const bool lengthOk = lastPass[e] ? got.length <= want.length + 1
                                              : std::llabs(got.length - want.length) <= 1;
            if (!lengthOk) continue;
            used[i] = found = true;
        }
        if (!found && !lastPass[e] && ++missing <= 10) ADD_FAILURE() << "expected note not in the file: " << want;
    }
    EXPECT_EQ(missing, 0u);
    size_t extra = 0;
    for (size_t i = 0; i < readout.notes.size(); ++i)
        if (!used[i] && ++extra <= 10) ADD_FAILURE() << "unexpected note in the file: " << readout.notes[i];
    EXPECT_EQ(extra, 0u);
}

// A stop signal during play ends it as Esc does: the whole shut-down runs and
// the file is complete (its track length filled in, the end of track last).
TEST(MidiBatch, StopSignalDuringPlayCompletesTheFile) {
    SKIP_WITHOUT_DEMO();
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(testing::Message() << "signal " << signalNumber);
        const TempDir copy = FreshDemoCopy();
        ASSERT_FALSE(copy.path().empty());
        ProgramRunOptions options;
        options.workDir = copy.path();
        options.timeoutMs = 30000;
        options.closeInput = false; // no key and no end of input: only the signal ends play
        options.signalNumber = signalNumber;
        options.signalAfterMs = 1500;
        options.env = {{"VARNOTEL_MIDI_DEVICES", ""}};
        const ProgramRun run = RunVarnotel({"-midi", "-noda", "demo.spc"}, options);
        ASSERT_FALSE(run.timedOut) << run.output;
        EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
        EXPECT_NE(run.output.find("Stopping play\r\nClosing MIDI file\r\n"), std::string::npos) << run.output;

        const std::string midiFile = copy.File("demo.mid");
        std::ifstream in(midiFile, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_GE(bytes.size(), 33u);
        const uint32_t trackLength = static_cast<uint32_t>(static_cast<uint8_t>(bytes[18])) << 24 |
                                     static_cast<uint32_t>(static_cast<uint8_t>(bytes[19])) << 16 |
                                     static_cast<uint32_t>(static_cast<uint8_t>(bytes[20])) << 8 |
                                     static_cast<uint8_t>(bytes[21]);
        EXPECT_EQ(trackLength + 22, bytes.size());
        EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\x00\xFF\x2F\x00", 4));
        MidoReadout readout;
        READ_WITH_MIDO(midiFile, readout);
        EXPECT_EQ(readout.type, 0);
        EXPECT_FALSE(readout.notes.empty()) << "a second and a half of the tune was exported";
    }
}

// The lines of a capture device without the millisecond column, and without
// the reset that closing sends (note-offs of velocity 0, all-notes-off).
std::vector<std::string> DeviceMessages(const std::string& path, bool withReset) {
    std::vector<std::string> messages;
    for (const std::string& line : ReadLines(path)) messages.push_back(line.substr(line.find(' ') + 1));
    while (!withReset && !messages.empty()) {
        const std::string& last = messages.back();
        const bool resetLine = (last[0] == '8' && last.size() == 8 && last.substr(6) == "00") ||
                               (last[0] == 'B' && last.substr(3) == "7B 00");
        if (!resetLine) break;
        messages.pop_back();
    }
    return messages;
}

// Messages grouped by their channel, in order.
std::map<int, std::vector<std::string>> ByChannel(const std::vector<std::string>& messages) {
    std::map<int, std::vector<std::string>> channels;
    for (const std::string& m : messages) channels[std::stoi(m.substr(1, 1), nullptr, 16)].push_back(m);
    return channels;
}

TEST(MidiBatch, ThreeDevicesReceiveTheFilesMessages) {
    SKIP_WITHOUT_DEMO();
    const TempDir copy = FreshDemoCopy();
    const std::string& dir = copy.path();
    ASSERT_FALSE(dir.empty());
    ProgramRunOptions options;
    options.workDir = dir;
    options.timeoutMs = 120000;
    options.env = {{"VARNOTEL_MIDI_DEVICES", "4:Capture FM:" + dir + "/fm.txt,1:Capture Port:" + dir +
                                                 "/mpu.txt,2:Capture Synth:" + dir + "/gm.txt"}};
    // Played in real time for a few seconds, then paused; a key that does
    // nothing wakes the loop (the emulation has ended by then, so the loop
    // waits for input) and the export catches up with the paused play
    // position; then Esc.
    options.input = {{4000, " "}, {400, "z"}, {300, "\x1b"}};
    const ProgramRun run = RunVarnotel({"-midi", "-noda", "-fm", "-gm", "-mpu", "demo.spc"}, options);
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    for (const char* line : {"Initializing FM synthesis...Capture FM\r\n", "Initializing external MIDI port...Capture Port\r\n",
                             "Initializing internal synthesizer...Capture Synth\r\n", "Releasing internal synthesizer device\r\n",
                             "Releasing MIDI port device\r\n", "Releasing FM audio device\r\n"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;

    const std::vector<std::string> fm = DeviceMessages(dir + "/fm.txt", true);
    EXPECT_EQ(DeviceMessages(dir + "/mpu.txt", true), fm);
    EXPECT_EQ(DeviceMessages(dir + "/gm.txt", true), fm);

    MidoReadout readout;
    READ_WITH_MIDO(dir + "/demo.mid", readout);
    const std::vector<std::string> sent = DeviceMessages(dir + "/fm.txt", false);
    size_t noteOns = 0;
    for (const std::string& m : sent) noteOns += m[0] == '9' ? 1 : 0;
    ASSERT_GE(noteOns, 10u) << "too few notes were played to compare";

    // Both followed the play position to the same place. Per channel the file
    // holds the device's messages, plus the closing note-off of a voice still
    // sounding. (The order across channels may differ where one render pass
    // covered more than one step of the tune.)
    const auto device = ByChannel(sent);
    const auto file = ByChannel(readout.messages);
    for (const auto& [channel, messages] : file) {
        SCOPED_TRACE(testing::Message() << "channel " << channel);
        const auto found = device.find(channel);
        const std::vector<std::string> none;
        const std::vector<std::string>& played = found == device.end() ? none : found->second;
        ASSERT_GE(messages.size(), played.size());
        EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + static_cast<long>(played.size())), played);
        ASSERT_LE(messages.size(), played.size() + 1);
        if (messages.size() == played.size() + 1) {
            EXPECT_EQ(messages.back()[0], '8') << messages.back();
            ASSERT_FALSE(played.empty());
            EXPECT_EQ(played.back()[0], '9') << "the closing note-off ends the last note";
            EXPECT_EQ(messages.back().substr(3, 2), played.back().substr(3, 2));
        }
    }
    for (const auto& [channel, messages] : device)
        EXPECT_TRUE(file.count(channel)) << "channel " << channel << " played but not in the file";
}

} // namespace
