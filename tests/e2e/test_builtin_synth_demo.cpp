// The demo capture played by the built-in synthesizer, as the only sound,
// into the WAV-file device: through the General MIDI output with the system's
// General MIDI SoundFont, and through the DLS output with a SoundFont image
// in memory. The recording is not silent and its note onsets fall on the
// demo's note starts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/loader.h"
#include "common/globals.h"
#include "devices/builtin_synth.h"
#include "devices/midi_out.h"
#include "devices/wave.h"
#include "dsp/instruments.h"
#include "dsp/samples.h"
#include "render/render.h"
#include "render/midi/sound_font.h"
#include "shell/play_loop.h"
#include "spc700/cpu.h"
#include "tests/support/audio_onsets.h"
#include "tests/support/program_state.h"
#include "tests/support/sound_font_reader.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wave_wait.h"

namespace {

const std::string DemoDir = VARNOTEL_DEMO_DIR;
const std::string DemoSpc = DemoDir + "/demo.spc";
const std::string DemoNotes = DemoDir + "/demo_notes.txt";

bool Readable(const std::string& path) { return std::ifstream(path).good(); }

// The demo's one-shot drum: through the DLS output it sounds as the capture's
// own noise burst, which has no pitch whose level could rise at its start.
constexpr uint32_t DemoDrumSample = 2;

std::vector<DemoNote> NotesWithPitch(std::vector<DemoNote> notes) {
    std::erase_if(notes, [](const DemoNote& note) { return note.sample == DemoDrumSample; });
    return notes;
}

// Loads the demo and emulates it well past the rendered span, as the main
// thread runs ahead of play; every sample heard gets its instrument.
void LoadDemo(uint32_t ticks) {
    testing::internal::CaptureStdout();
    const Result loaded = LoadCaptureFile(DemoSpc.c_str());
    ResetSampleState();
    ResetCpu(CaptureImage, ResetRegisters);
    ScanSamples();
    IdentifyUniqueSamples();
    while (PlayClock.load() < ticks) {
        RunCycles(83200);
        IdentifyNewSamples();
    }
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded.ok) << (loaded.message ? loaded.message : "");
}

// When the wave device's queue of blocks has filled, in the demo's time.
constexpr double QueueSettledSeconds = 1.0;

void ExpectNotesStartOnTheirOnsets(const OnsetAgreement& agreement) {
    SCOPED_TRACE(testing::Message() << "at an offset of " << agreement.offset << " s");
    ASSERT_GT(agreement.measured, 10u);
    EXPECT_GE(agreement.rising, agreement.measured * 3 / 4)
        << "of " << agreement.measured << " notes only " << agreement.rising << " rise at their start";
    EXPECT_LE(agreement.risingOffGrid, agreement.measured / 4)
        << agreement.risingOffGrid << " of " << agreement.measured << " notes rise where no note starts";
}

enum class Output { GeneralMidi, Dls };

struct RenderedPass {
    uint32_t from;    // ticks
    uint32_t samples; // in the recording
};

class BuiltInSynthDemo : public testing::TestWithParam<Output> {
protected:
    void SetUp() override {
        if (!Readable(DemoSpc) || !Readable(DemoNotes))
            GTEST_SKIP() << "the demo capture " << DemoSpc << " (or its notes file) is missing: build the demo_capture target";
        soundFont_ = SystemSoundFont();
        if (soundFont_.empty())
            GTEST_SKIP() << "no General MIDI SoundFont (" << DefaultSoundFonts[0] << " or " << DefaultSoundFonts[1]
                         << "): install timgm6mb-soundfont";
        ASSERT_TRUE(temp_.ok());
        ResetProgramState();
        setenv("VARNOTEL_WAVE_FILE", wavPath_.c_str(), 1);
        setenv("VARNOTEL_MIDI_DEVICES", "builtin", 1);
    }
    void TearDown() override {
        ResetProgramState();
        unsetenv("VARNOTEL_WAVE_FILE");
        unsetenv("VARNOTEL_MIDI_DEVICES");
    }
    TempDir temp_{"builtin_synth_demo_"};
    const std::string wavPath_ = temp_.File("out.wav");
    std::string soundFont_;
};

// The render passes of the render thread, one frame each, with the built-in
// synthesizer as the only sound. The DLS output gets the SoundFont image of
// the demo's own instruments, as the play-control loop gives it.
TEST_P(BuiltInSynthDemo, RenderPassesSoundTheNotesWhereTheyStart) {
    constexpr uint32_t RenderedTicks = 4 * 64000;
    LoadDemo(RenderedTicks + 64000);
    testing::internal::CaptureStdout();
    OpenWaveDevice();
    std::vector<uint8_t> image;
    if (GetParam() == Output::GeneralMidi) {
        SetOutputs(OS::Gm);
        SetFlags(GlobalFlags, GF::Gm);
        OpenMidiOutput(MidiGm);
    } else {
        SetFlags(GlobalFlags, GF::Dls);
        OpenDlsSynth();
        image.resize(8u << 20);
        CaptureNewInstruments();
        image.resize(BuildSoundFontImage(image.data(), static_cast<uint32_t>(image.size())));
        ASSERT_FALSE(image.empty());
        EXPECT_TRUE(LoadDlsSoundFontImage(image.data(), static_cast<uint32_t>(image.size())));
    }
    const std::string opened = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(HasOutputs(OS::Wave)) << opened;
    ASSERT_TRUE(BuiltInSynthOpen(GetParam() == Output::GeneralMidi ? BuiltInGm : BuiltInDls)) << opened;
    RenderInit();
    ASSERT_FALSE(HasFlags(GlobalFlags, GF::Audio)) << "the synthesizer is the only sound";

    std::vector<RenderedPass> passes;
    while (PlayPosition.load() < RenderedTicks) {
        ASSERT_TRUE(WaitWaveBlockDone(WriteOffset / WaveBufferBytes));
        const uint32_t from = PlayPosition.load();
        PlayPosition.store(from + NormalTempo);
        RenderPass();
        passes.push_back({from, PassSamples});
    }
    for (uint32_t i = 0; i < WaveBufferCount; ++i) ASSERT_TRUE(WaitWaveBlockDone(i));
    const uint32_t primed = PrimedSamples; // the silence ahead of the first pass
    testing::internal::CaptureStdout();
    CloseWave();
    testing::internal::GetCapturedStdout();

    MonoRecording recording;
    std::string problem;
    ASSERT_TRUE(ReadMonoWav(wavPath_, recording, problem)) << problem;
    EXPECT_GT(PeakLevel(recording), 2000) << "the recording is (nearly) silent";

    // The recording's time of each note: the synthesizer starts a note at the
    // beginning of the block of the pass whose interval holds its key-on.
    std::vector<DemoNote> notes = ReadDemoNotes(DemoNotes, RenderedTicks / 64000.0 - 0.2);
    if (GetParam() == Output::Dls) notes = NotesWithPitch(notes);
    ASSERT_FALSE(notes.empty());
    for (DemoNote& note : notes) {
        const auto tick = static_cast<uint32_t>(note.start * 64000);
        uint32_t before = primed;
        for (const RenderedPass& pass : passes) {
            if (tick < pass.from + NormalTempo) break;
            before += pass.samples;
        }
        note.start = double(before) / recording.rate;
    }
    const OnsetAgreement agreement = BestAgreement(recording, notes, -0.01, 0.03);
    ExpectNotesStartOnTheirOnsets(agreement);
}

// Start-up as the program runs it: the DLS instance opens before anything has
// been emulated, and the render thread may play the key-on that the first
// emulation step has run before the play-control loop has captured its
// instrument and loaded it. The demo's first note then waits for its preset
// rather than reaching the instance before it and being lost.
class DlsStartUp : public BuiltInSynthDemo {};

TEST_F(DlsStartUp, AKeyOnPlayedBeforeItsInstrumentIsLoadedWaitsForIt) {
    testing::internal::CaptureStdout();
    const Result loaded = LoadCaptureFile(DemoSpc.c_str());
    ResetSampleState();
    ResetCpu(CaptureImage, ResetRegisters);
    ScanSamples();
    IdentifyUniqueSamples();
    OpenWaveDevice();
    SetFlags(GlobalFlags, GF::Dls);
    OpenDlsSynth();
    RenderInit();
    const std::string opened = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded.ok) << (loaded.message ? loaded.message : "");
    ASSERT_TRUE(BuiltInSynthOpen(BuiltInDls)) << opened;

    const auto renderUpToTheClock = [] {
        while (PlayPosition.load() + NormalTempo <= PlayClock.load()) {
            ASSERT_TRUE(WaitWaveBlockDone(WriteOffset / WaveBufferBytes));
            PlayPosition.store(PlayPosition.load() + NormalTempo);
            RenderPass();
        }
    };
    // The first emulation step runs the first key-on; the render thread
    // plays it before the loop captures the instrument.
    testing::internal::CaptureStdout();
    RunCycles(EmulationBudget);
    IdentifyNewSamples();
    renderUpToTheClock();
    ASSERT_GE(PlayPosition.load(), NormalTempo) << "the first key-on at tick 0 was due";
    // The loop's next steps: capture, refresh, emulate on; the first note
    // (the next starts 8,000 ticks in) sounds once its preset is loaded.
    for (uint32_t step = 0; step < 2; ++step) {
        CaptureNewInstruments();
        RefreshDlsSoundFont();
        renderUpToTheClock();
        RunCycles(EmulationBudget);
        IdentifyNewSamples();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_LT(PlayPosition.load(), 8000u);
    EXPECT_GE(BuiltInSynthVoices(BuiltInDls), 1u) << "the demo's first note does not sound";
    for (uint32_t i = 0; i < WaveBufferCount; ++i) ASSERT_TRUE(WaitWaveBlockDone(i));
    testing::internal::CaptureStdout();
    CloseWave();
    testing::internal::GetCapturedStdout();
}

// The program itself, as a user runs it: VARNOTEL_WAVE_FILE=out.wav varnotel
// -gm demo.spc (or -dls), played for a few seconds, then Esc. The option
// selects its output, so the sampled audio is not selected by default.
TEST_P(BuiltInSynthDemo, TheProgramRecordsTheOutputAsTheOnlySound) {
    if (GetParam() == Output::Dls) {
        LoadDemo(3 * 64000);
        std::vector<uint8_t> image(8u << 20);
        if (BuildSoundFontImage(image.data(), static_cast<uint32_t>(image.size())) == 0)
            GTEST_SKIP() << "the SoundFont writer (render/midi/sound_font.cpp) builds no image of the demo's instruments yet, "
                            "so the DLS output has nothing to play";
    }
    ProgramRunOptions options;
    options.workDir = temp_.path();
    options.timeoutMs = 60000;
    options.input = {{5500, "\x1b"}};
    options.env = {{"VARNOTEL_WAVE_FILE", wavPath_}};
    // Where the system has a sequencer its synthesizer would be chosen.
    if (access("/dev/snd/seq", F_OK) == 0) options.env.push_back({"VARNOTEL_MIDI_DEVICES", "builtin"});
    const ProgramRun run = RunVarnotel({GetParam() == Output::GeneralMidi ? "-gm" : "-dls", DemoSpc}, options);
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    const std::string opening = GetParam() == Output::GeneralMidi ? "Initializing internal synthesizer...FluidSynth (built in)\r\n"
                                                                  : "Initializing DLS synthesizer...FluidSynth (built in)\r\n";
    EXPECT_NE(run.output.find(opening), std::string::npos) << run.output;

    MonoRecording recording;
    std::string problem;
    ASSERT_TRUE(ReadMonoWav(wavPath_, recording, problem)) << problem << "\n" << run.output;
    EXPECT_GT(PeakLevel(recording), 2000) << "the recording is (nearly) silent";
    // Play starts a little after the recording does (two frames of silence
    // ahead of the first block, and the emulation's first frame), and the
    // recording runs by blocks rather than by the clock: the offset is
    // searched, over the notes from the first second on.
    std::vector<DemoNote> notes = ReadDemoNotes(DemoNotes, 4.5);
    std::erase_if(notes, [](const DemoNote& note) { return note.start < QueueSettledSeconds; });
    if (GetParam() == Output::Dls) notes = NotesWithPitch(notes);
    ASSERT_FALSE(notes.empty());
    ExpectNotesStartOnTheirOnsets(BestAgreement(recording, notes, -0.1, 0.5));
}

INSTANTIATE_TEST_SUITE_P(Outputs, BuiltInSynthDemo, testing::Values(Output::GeneralMidi, Output::Dls),
                         [](const testing::TestParamInfo<Output>& output) {
                             return std::string(output.param == Output::GeneralMidi ? "GeneralMidi" : "Dls");
                         });

} // namespace
