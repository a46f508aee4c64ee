// End to end: the demo capture converted with sf2 gives song.mid and its
// song.sf2 on every way out of play, the MIDI file selects the SoundFont's
// presets, and FluidSynth playing the pair sounds like our own sampled-audio
// rendering of the same run: the same onsets, and every note's pitch within
// 10 cents.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture/loader.h"
#include "common/globals.h"
#include "devices/wave.h"
#include "dsp/dsp_writes.h"
#include "dsp/samples.h"
#include "render/render.h"
#include "spc700/cpu.h"
#include "tests/support/audio_analysis.h"
#include "tests/support/mido_reader.h"
#include "tests/support/program_state.h"
#include "tests/support/wave_wait.h"
#include "tests/support/run_program.h"
#include "tests/support/sound_font_reader.h"
#include "tests/support/temp_dir.h"
#include "tools/demo_tune.h"

namespace {

namespace fs = std::filesystem;

const std::string DemoCapture = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";
const std::string FluidSynth = "/usr/bin/fluidsynth";
constexpr double ClockUnitsPerTick = 128;   // PlayClock ticks per MIDI tick
constexpr double TicksPerSecond = 64000;    // PlayClock

using MidiNote = MidoNote;
using MidiReadout = MidoReadout;

#define SKIP_WITHOUT(condition, what)                                \
    do {                                                             \
        if (!(condition)) GTEST_SKIP() << what << " is missing";     \
    } while (0)

// The presets the MIDI file selects, as (bank, program): a bank select on a
// channel applies to its next program changes; channel 10 is percussion (128).
std::set<std::pair<int, int>> SelectedPresets(const MidiReadout& readout) {
    std::set<std::pair<int, int>> presets;
    int bank[16] = {};
    for (const std::string& m : readout.messages) {
        const int status = std::stoi(m.substr(0, 2), nullptr, 16);
        const int channel = status & 0x0F;
        if ((status & 0xF0) == 0xB0 && m.substr(3, 2) == "00") bank[channel] = std::stoi(m.substr(6, 2), nullptr, 16);
        if ((status & 0xF0) == 0xC0)
            presets.insert({channel == 9 ? 128 : bank[channel], std::stoi(m.substr(3, 2), nullptr, 16)});
    }
    return presets;
}

TempDir DemoCopy() {
    TempDir dir("sound_font_demo_");
    if (dir.ok()) fs::copy_file(DemoCapture, dir.File("demo.spc"));
    return dir;
}

// ----- Every way out of play leaves the pair complete.

TEST(SoundFontDemo, EveryWayOutOfPlayLeavesTheMidiFileAndItsSoundFont) {
    SKIP_WITHOUT(fs::exists(DemoCapture), "the demo capture " + DemoCapture + " (built by the demo_capture target)");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<InputStep> input;
        bool closeInput;
        int signalNumber;
    };
    const Case cases[] = {
        {"Esc", {"-midi", "-sf2", "-noda", "demo.spc"}, {{1500, "\x1b"}}, true, 0},
        {"end of input after a full log", {"-midi", "-sf2", "-fast", "-noda", "demo.spc"}, {}, true, 0},
        {"stop signal", {"-midi", "-sf2", "-noda", "demo.spc"}, {}, false, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir = DemoCopy();
        ASSERT_TRUE(dir.ok());
        ProgramRunOptions options;
        options.workDir = dir.path();
        options.timeoutMs = 60000;
        options.input = c.input;
        options.closeInput = c.closeInput;
        options.signalNumber = c.signalNumber;
        options.signalAfterMs = 1500;
        options.env = {{"VARNOTEL_MIDI_DEVICES", ""}};
        const ProgramRun run = RunVarnotel(c.args, options);
        ASSERT_FALSE(run.timedOut) << run.output;
        EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
        EXPECT_NE(run.output.find("Closing MIDI file\r\nWriting SoundFont file...Written\r\n"), std::string::npos)
            << run.output;

        std::ifstream in(dir.File("demo.mid"), std::ios::binary);
        const std::string midi{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_GE(midi.size(), 33u);
        uint32_t trackLength = 0;
        for (int i = 18; i < 22; ++i) trackLength = trackLength << 8 | static_cast<uint8_t>(midi[static_cast<size_t>(i)]);
        EXPECT_EQ(trackLength + 22, midi.size());

        ParsedSoundFont font;
        std::string error;
        ASSERT_TRUE(ParseSoundFontFile(dir.File("demo.sf2"), font, error)) << error;
        EXPECT_EQ(font.name, "demo");
        // The demo's three samples are instruments 1-3: bank 0, programs 1-3.
        std::set<std::pair<int, int>> inFont;
        for (const SoundFontPresetInfo& p : font.presets) inFont.insert({p.bank, p.program});
        EXPECT_EQ(inFont, (std::set<std::pair<int, int>>{{0, 1}, {0, 2}, {0, 3}}));

        MidiReadout readout;
        READ_WITH_MIDO(dir.File("demo.mid"), readout);
        const std::set<std::pair<int, int>> selected = SelectedPresets(readout);
        EXPECT_FALSE(selected.empty());
        for (const auto& preset : selected)
            EXPECT_TRUE(inFont.count(preset)) << "the file selects bank " << preset.first << " program " << preset.second
                                              << ", which the SoundFont lacks";
        // Every channel selects its preset before its first note.
        std::set<int> selectedChannels;
        for (const std::string& m : readout.messages) {
            const int status = std::stoi(m.substr(0, 2), nullptr, 16);
            if ((status & 0xF0) == 0xC0) selectedChannels.insert(status & 0x0F);
            if ((status & 0xF0) == 0x90) {
                EXPECT_TRUE(selectedChannels.count(status & 0x0F)) << m;
            }
        }
    }
}

// ----- FluidSynth plays the pair like our own rendering.

// The demo note a MIDI note comes from: its voice and start step in the loop.
const demo::Note* TuneNote(const MidiNote& n) {
    const int64_t clock = n.start * 128;
    const int64_t inLoop = clock % demo::TicksPerLoop;
    for (const demo::Note& note : demo::Tune)
        if (note.voice == n.channel && std::llabs(static_cast<int64_t>(note.start) * demo::TicksPerStep - inLoop) < 256)
            return &note;
    return nullptr;
}

double KeyHz(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

// The onset of a note in pcm near start: the first moment, from 60 ms
// before, at which its fundamental reaches half the strength it has 60 ms
// after start (10 ms windows, 1 ms apart); -1 when it never does.
double OnsetSeconds(const std::vector<int16_t>& pcm, uint32_t rate, double start, double hz) {
    const auto window = static_cast<size_t>(std::max(rate / 100.0, 3 * rate / hz));
    auto strength = [&](double t) {
        const double from = t * rate - static_cast<double>(window) / 2;
        return from < 0 ? 0.0 : PartialAmplitude(pcm, static_cast<size_t>(from), window, rate, hz);
    };
    const double settled = strength(start + 0.06);
    for (double t = start - 0.06; t < start + 0.06; t += 0.001)
        if (strength(t) >= settled / 2) return t;
    return -1;
}

// Where our rendering's samples are: each render pass renders the play
// positions (from, to] into its block, whose size follows the device.
struct OursTimeline {
    struct Pass {
        double from, to;    // PlayClock
        double first, count; // samples of the file
    };
    std::vector<Pass> passes;
    double SampleOfClock(double clock) const {
        for (const Pass& p : passes)
            if (clock <= p.to) return p.first + std::max(0.0, clock - p.from) / (p.to - p.from) * p.count;
        return passes.empty() ? 0 : passes.back().first + passes.back().count;
    }
    double ClockOfSample(double sample) const {
        for (const Pass& p : passes)
            if (sample < p.first + p.count) return p.from + (sample - p.first) / p.count * (p.to - p.from);
        return passes.empty() ? 0 : passes.back().to;
    }
};

// Our own sampled-audio rendering of the demo's first seconds, offline:
// render passes of the normal step through the WAV-file device.
bool RenderOurs(const std::string& wavPath, uint32_t ticks, OursTimeline& timeline, std::string& error) {
    setenv("VARNOTEL_WAVE_FILE", wavPath.c_str(), 1);
    ResetProgramState();
    testing::internal::CaptureStdout();
    const Result loaded = LoadCaptureFile(DemoCapture.c_str());
    bool ok = loaded.ok;
    if (ok) {
        ResetSampleState();
        KeepDspWrites(true); // the sampled audio is the S-DSP's, played from the writes
        ResetCpu(CaptureImage, ResetRegisters);
        ScanSamples();
        while (PlayClock.load() < ticks + 64000) RunCycles(83200);
        OpenWaveDevice();
        RenderInit();
        ok = HasOutputs(OS::Wave) && HasFlags(GlobalFlags, GF::Audio);
    }
    double first = 0;
    while (ok && PlayPosition.load() < ticks) {
        ok = WaitWaveBlockDone(WriteOffset / WaveBufferBytes);
        const uint32_t from = PlayPosition.load();
        PlayPosition.store(from + NormalTempo);
        RenderPass();
        if (timeline.passes.empty()) first = PrimedSamples; // the silence ahead of the first pass
        timeline.passes.push_back({static_cast<double>(from), static_cast<double>(from + NormalTempo), first,
                                   static_cast<double>(PassSamples)});
        first += PassSamples;
    }
    for (uint32_t i = 0; ok && i < WaveBufferCount; ++i) ok = WaitWaveBlockDone(i);
    CloseWave();
    error = testing::internal::GetCapturedStdout();
    ResetProgramState();
    unsetenv("VARNOTEL_WAVE_FILE");
    return ok;
}

TEST(SoundFontDemo, FluidSynthPlayingThePairSoundsLikeOurOwnRendering) {
    SKIP_WITHOUT(fs::exists(DemoCapture), "the demo capture " + DemoCapture + " (built by the demo_capture target)");
    SKIP_WITHOUT(access(FluidSynth.c_str(), X_OK) == 0, "fluidsynth (" + FluidSynth + "; scripts/install-deps installs it)");
    const TempDir dir = DemoCopy();
    ASSERT_TRUE(dir.ok());
    // Converted in real time, then Esc.
    ProgramRunOptions options;
    options.workDir = dir.path();
    options.timeoutMs = 60000;
    options.input = {{4500, "\x1b"}};
    options.env = {{"VARNOTEL_MIDI_DEVICES", ""}};
    const ProgramRun run = RunVarnotel({"-midi", "-sf2", "-noda", "demo.spc"}, options);
    ASSERT_FALSE(run.timedOut) << run.output;
    ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
    ASSERT_NE(run.output.find("Writing SoundFont file...Written\r\n"), std::string::npos) << run.output;

    std::string rendered;
    const int code = RunShell("timeout 120 " + FluidSynth + " -ni -q -R 0 -C 0 -r 32000 -g 1 -F '" + dir.File("theirs.wav") +
                                  "' '" + dir.File("demo.sf2") + "' '" + dir.File("demo.mid") + "'",
                              rendered);
    ASSERT_EQ(code, 0) << rendered;
    EXPECT_EQ(rendered.find("rror"), std::string::npos) << rendered;

    std::string rendering;
    OursTimeline timeline;
    ASSERT_TRUE(RenderOurs(dir.File("ours.wav"), 5 * 64000, timeline, rendering)) << rendering;
    uint32_t oursRate = 0, theirsRate = 0;
    const std::vector<int16_t> ours = ReadWavMono(dir.File("ours.wav"), oursRate);
    const std::vector<int16_t> theirs = ReadWavMono(dir.File("theirs.wav"), theirsRate);
    ASSERT_GT(ours.size(), 2u * oursRate) << "our rendering is shorter than two seconds";
    ASSERT_GT(theirs.size(), 2u * theirsRate) << "FluidSynth's rendering is shorter than two seconds";

    MidiReadout readout;
    READ_WITH_MIDO(dir.File("demo.mid"), readout);
    // Our file's seconds of a time in seconds of play, and back.
    const auto oursTime = [&](double seconds) { return timeline.SampleOfClock(seconds * TicksPerSecond) / oursRate; };
    const auto playTime = [&](double oursSeconds) { return timeline.ClockOfSample(oursSeconds * oursRate) / TicksPerSecond; };
    const double oursSeconds = playTime(static_cast<double>(ours.size()) / oursRate);
    size_t pitched = 0, timed = 0;
    double worstCents = 0, worstOnset = 0;
    for (size_t i = 0; i < readout.notes.size(); ++i) {
        const MidiNote& n = readout.notes[i];
        const double start = static_cast<double>(n.start) * ClockUnitsPerTick / TicksPerSecond;
        const double length = static_cast<double>(n.length) * ClockUnitsPerTick / TicksPerSecond;
        if (n.length <= 0 || start + length > oursSeconds - 0.1) continue; // cut short by the end of play
        const demo::Note* note = TuneNote(n);
        ASSERT_NE(note, nullptr) << "a note at tick " << n.start << " on channel " << n.channel << " is not the tune's";
        if (note->sample == demo::Drum) continue;
        SCOPED_TRACE(testing::Message() << "channel " << n.channel << " key " << n.key << " at " << start << " s");
        const double hz = KeyHz(n.key);

        // Pitch, where it is steady: notes without a slide.
        if (note->slide == 0) {
            const double span = std::min(length - 0.06, 0.25);
            const auto from = [&](double seconds, uint32_t rate) { return static_cast<size_t>((seconds + 0.04) * rate); };
            const double oursHz =
                PeakFrequency(ours, from(oursTime(start), oursRate), static_cast<size_t>(span * oursRate), oursRate, hz);
            const double theirsHz =
                PeakFrequency(theirs, from(start, theirsRate), static_cast<size_t>(span * theirsRate), theirsRate, hz);
            worstCents = std::max(worstCents, std::abs(1200 * std::log2(theirsHz / oursHz)));
            EXPECT_NEAR(1200 * std::log2(theirsHz / oursHz), 0.0, 10.0) << theirsHz << " Hz against our " << oursHz << " Hz";
            EXPECT_NEAR(1200 * std::log2(oursHz / hz), 0.0, 10.0) << "ours " << oursHz << " Hz against the key's " << hz;
            ++pitched;
        }

        // Onset, where the note starts from silence at its pitch: no note of
        // the same key ends where it starts (and the capture's first note is
        // already sounding at its start).
        bool fromSilence = start > 0.1;
        for (const MidiNote& m : readout.notes)
            if (&m != &n && m.key == n.key && m.start < n.start && m.start + m.length + 20 >= n.start) fromSilence = false;
        if (!fromSilence) continue;
        const double oursOnset = playTime(OnsetSeconds(ours, oursRate, oursTime(start), hz));
        const double theirsOnset = OnsetSeconds(theirs, theirsRate, start, hz);
        worstOnset = std::max(worstOnset, std::abs(theirsOnset - oursOnset));
        EXPECT_NEAR(theirsOnset, oursOnset, 0.015);
        EXPECT_NEAR(theirsOnset, start, 0.015);
        ++timed;
    }
    std::printf("compared %zu pitches (largest difference %.2f cents) and %zu onsets (largest difference %.1f ms)\n",
                pitched, worstCents, timed, 1000 * worstOnset);
    EXPECT_GE(pitched, 10u) << "too few notes were compared";
    EXPECT_GE(timed, 6u) << "too few onsets were compared";
}

} // namespace
