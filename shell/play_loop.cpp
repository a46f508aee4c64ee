#include "shell/play_loop.h"

#include <mutex>

#include "common/globals.h"
#include "devices/builtin_synth.h"
#include "devices/midi_out.h"
#include "devices/wave.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/note_levels.h"
#include "dsp/program_choice.h"
#include "platform/console_input.h"
#include "platform/terminal.h"
#include "platform/timing.h"
#include "render/audio_file.h"
#include "render/log_recycling.h"
#include "render/midi/midi_file.h"
#include "render/midi/midi_translate.h"
#include "render/render.h"
#include "render/song_length.h"
#include "render/midi/sound_font.h"
#include "common/console_output.h"
#include "shell/render_thread.h"
#include "spc700/cpu.h"
#include "spc700/trace.h"

uint32_t SelectedSample = 0;

// Empty lines are a lone LF, all others end with CR LF. Plain ASCII: the
// arrow keys are named rather than drawn with the code page 437 arrow bytes,
// which are control characters in a redirected console.
const char KeyHelpText[] =
    "\n"
    "Play Control:                 Toggle Sound Output:\r\n"
    "  Space  Pause                  a      Audio samples\r\n"
    "  Home   Restart                s      Sine wave synth\r\n"
    "  End    End of emulation       d      DLS (own instruments)\r\n"
    "  BkSpc  Reverse play           f      FM\r\n"
    "  - +    Change tempo           g      General MIDI\r\n"
    "  <- ->  Seek one second        h      Hardware MIDI port\r\n"
    "\n"
    "Muting:                       Other:\r\n"
    "  1-8    Mute/Enable            Up Dn  Change sample\r\n"
    "  0      Mute all               Esc    Quit\r\n"
    "  9      Enable all\r\n"
    "  p      Disable pitch slide\r\n";

void ResetPlayControl() { SelectedSample = 0; }

int32_t RaisedTempo(int32_t tempo) {
    if (tempo < 0 && tempo > -TempoStep) return tempo;
    return static_cast<int32_t>(static_cast<uint32_t>(tempo) + static_cast<uint32_t>(TempoStep));
}

int32_t LoweredTempo(int32_t tempo) {
    if (tempo >= 0 && tempo < TempoStep) return tempo;
    return static_cast<int32_t>(static_cast<uint32_t>(tempo) - static_cast<uint32_t>(TempoStep));
}

namespace {

// Moves PlayPosition by a distance: forward seeks add (the position may go
// beyond PlayClock), backward seeks stop at 0. The render thread advances the
// position with a compare-and-exchange too, so neither move is lost.
void MovePlayPosition(int32_t distance) {
    uint32_t position = PlayPosition.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t sum = position + static_cast<uint32_t>(distance);
        const uint32_t next = distance < 0 && static_cast<int32_t>(sum) < 0 ? 0u : sum;
        if (PlayPosition.compare_exchange_weak(position, next, std::memory_order_acq_rel, std::memory_order_acquire))
            return;
    }
}

void SetTempo(int32_t tempo) {
    Tempo.store(tempo, std::memory_order_release);
    PlayStep.store(tempo, std::memory_order_release);
}

int32_t Negated(int32_t value) { return static_cast<int32_t>(0u - static_cast<uint32_t>(value)); }

void SelectSample(uint32_t source) {
    SelectedSample = source & 0xFF;
    ClearFlags(GlobalFlags, GF::Preview);
    if (SourceKnown.Has(SelectedSample)) StartPreview(SelectedSample);
}

void SetDefaultPatch(uint32_t patch) {
    DefaultPatch = patch & 0xFF;
    InstrumentTable[0].patch.store(DefaultPatch, std::memory_order_release);
}

bool WaveOpen() { return HasOutputs(OS::Wave); }

// a, s, d: toggle a wave renderer and, while the device is closed, try to open
// it on every press, whichever way the toggle went.
void ToggleWaveRenderer(uint32_t bit) {
    ToggleFlags(GlobalFlags, bit);
    if (!WaveOpen()) OpenWaveDevice();
}

// f, g, h. An open output is toggled, and silenced under RenderLock when it has
// been switched off; a closed one is switched on and opened (again on every
// press until the open succeeds).
void ToggleMidiOutput(uint32_t flag, uint8_t device, MidiOutputId output) {
    if (HasOutputs(device)) {
        if ((ToggleFlags(GlobalFlags, flag) & flag) == 0) {
            const std::lock_guard<std::mutex> lock(RenderLock);
            SilenceOutput(CursorOf(output), output);
        }
    } else {
        SetFlags(GlobalFlags, flag);
        OpenMidiOutputDevice(output);
    }
}

// d: as the other wave renderers; the DLS output's synthesizer opens when the
// output is switched on, and its notes stop when it is switched off.
void ToggleDls() {
    ToggleWaveRenderer(GF::Dls);
    if (HasFlags(GlobalFlags, GF::Dls)) {
        OpenDlsSynth();
    } else if (BuiltInSynthOpen(BuiltInDls)) {
        const std::lock_guard<std::mutex> lock(RenderLock);
        SilenceOutput(CursorOf(MidiDls), MidiDls);
    }
}

void TogglePause() {
    if ((ToggleFlags(GlobalFlags, GF::Paused) & GF::Paused) == 0) return;
    ClearFlags(GlobalFlags, GF::Preview);
    if (WaveOpen()) {
        const std::lock_guard<std::mutex> lock(RenderLock);
        ClearRing();
    }
}

void ToggleTune() {
    if ((ToggleFlags(GlobalFlags, GF::Tune) & GF::Tune) == 0) return;
    StartTune();
    if (!WaveOpen()) OpenWaveDevice();
}

// One row of the key table: a virtual-key code (matched with character 0), or
// a range of characters. The effect gets the character; it returns false only
// for the key that leaves the loop.
struct KeyRow {
    uint8_t virtualKey;
    char first;
    char last;
    bool (*effect)(char character);
};

constexpr KeyRow KeyTable[] = {
    {VK::Right, 0, 0, [](char) { MovePlayPosition(static_cast<int32_t>(SeekStep)); return true; }},
    {VK::Left, 0, 0, [](char) { MovePlayPosition(-static_cast<int32_t>(SeekStep)); return true; }},
    {0, ']', ']', [](char) { MovePlayPosition(static_cast<int32_t>(FineSeekStep)); return true; }},
    {0, '[', '[', [](char) { MovePlayPosition(-static_cast<int32_t>(FineSeekStep)); return true; }},
    {0, '9', '9', [](char) { MuteMask.store(0xFF, std::memory_order_release); return true; }},
    {0, '0', '0', [](char) { MuteMask.store(0, std::memory_order_release); return true; }},
    {0, '1', '8', [](char digit) {
         MuteMask.fetch_xor(static_cast<uint8_t>(1u << (digit - '1')), std::memory_order_acq_rel);
         return true;
     }},
    {VK::Up, 0, 0, [](char) { SelectSample(SelectedSample + 1); return true; }},
    {VK::Down, 0, 0, [](char) { SelectSample(SelectedSample - 1); return true; }},
    {0, ' ', ' ', [](char) { TogglePause(); return true; }},
    {0, '\b', '\b', [](char) {
         PlayStep.store(Negated(PlayStep.load(std::memory_order_acquire)), std::memory_order_release);
         Tempo.store(Negated(Tempo.load(std::memory_order_acquire)), std::memory_order_release);
         return true;
     }},
    {VK::Home, 0, 0, [](char) {
         PlayPosition.store(0, std::memory_order_release);
         RenderedPosition.store(0, std::memory_order_release);
         SetTempo(NormalTempo);
         return true;
     }},
    {VK::End, 0, 0, [](char) {
         PlayPosition.store(LastEventTime.load(std::memory_order_acquire), std::memory_order_release);
         return true;
     }},
    {0, ',', ',', [](char) { SetDefaultPatch(DefaultPatch - 1); return true; }},
    {0, '.', '.', [](char) { SetDefaultPatch(DefaultPatch + 1); return true; }},
    {0, 'p', 'p', [](char) { ToggleFlags(ReplayFlags, RF::PitchSlide); return true; }},
    {0, '+', '+', [](char) {
         const int32_t tempo = Tempo.load(std::memory_order_acquire);
         if (RaisedTempo(tempo) != tempo) SetTempo(RaisedTempo(tempo));
         return true;
     }},
    {0, '-', '-', [](char) {
         const int32_t tempo = Tempo.load(std::memory_order_acquire);
         if (LoweredTempo(tempo) != tempo) SetTempo(LoweredTempo(tempo));
         return true;
     }},
    {0, 'f', 'f', [](char) { ToggleMidiOutput(GF::Fm, OS::Fm, MidiFm); return true; }},
    {0, 'a', 'a', [](char) { ToggleWaveRenderer(GF::Audio); return true; }},
    {0, 'd', 'd', [](char) { ToggleDls(); return true; }},
    {0, 's', 's', [](char) { ToggleWaveRenderer(GF::Sine); return true; }},
    {0, 'g', 'g', [](char) { ToggleMidiOutput(GF::Gm, OS::Gm, MidiGm); return true; }},
    {0, 'h', 'h', [](char) { ToggleMidiOutput(GF::Mpu, OS::Mpu, MidiMpu); return true; }},
    {0, 't', 't', [](char) { ToggleTune(); return true; }},
    {0, '\x1b', '\x1b', [](char) { return false; }},
};

bool Matches(const KeyRow& row, const KeyEvent& key) {
    if (row.virtualKey != 0) return key.character == 0 && key.virtualKey == row.virtualKey;
    return key.character != 0 && key.character >= row.first && key.character <= row.last;
}

// A conversion (fast, no key to come): it ends by itself once its file is
// complete, and the event log is reused as it goes.
bool ConversionRun() { return HasFlags(GlobalFlags, GF::Fast) && InputHasEnded(); }

// Batch conversion: before each frame of emulation the event log makes room
// for it. Entries that only the render cursors still hold are waited for, one
// render pass at most; a render thread that has not passed them by then has
// its cursors carried past them.
constexpr uint32_t RenderPassWaitMs = 250;

void MakeLogRoomForEmulation() {
    if (!ConversionRun()) return;
    const bool renderPassesRun = RenderThreadRunning() && !HasFlags(GlobalFlags, GF::Paused);
    if (RecycleEventLog(renderPassesRun) == LogRoom::Enough) return;
    const uint32_t target = PlayPosition.load(std::memory_order_acquire);
    for (uint32_t waited = 0; waited < RenderPassWaitMs && !StopRequested() &&
                              static_cast<int32_t>(RenderedPosition.load(std::memory_order_acquire) - target) < 0;
         ++waited)
        SleepMilliseconds(1);
    RecycleEventLog(false);
}

// While the emulation has ended and no key comes, the export still follows
// play: the wait for input lasts at most about a frame.
constexpr int ExportWaitMs = 34;

bool PlayStopped = false; // the loop was left for a stop signal

// A stop signal ends play as Esc does, with what was played exported first.
void ExportWhatWasPlayed() {
    PlayStopped = true;
    if (HasFlags(GlobalFlags, GF::MidiFile)) ExportStep();
}

bool EmulationHasEnded() {
    return PlayClock.load(std::memory_order_acquire) - LastEventTime.load(std::memory_order_acquire) >= SilenceLimit ||
           EventCount.load(std::memory_order_acquire) >= EventLogSize || EventLogClosed();
}

} // namespace

bool HandleKey(const KeyEvent& key) {
    for (const KeyRow& row : KeyTable) {
        if (Matches(row, key)) return row.effect(key.character);
    }
    return true;
}

void RunDriverAhead(uint32_t until) {
    while (!EmulationHasEnded() && PlayClock.load(std::memory_order_acquire) < until && !StopRequested()) {
        RunCycles(EmulationBudget);
        if (TestAndClearFlags(ReplayFlags, RF::NewSample)) IdentifyNewSamples();
        WeighNewNoteLevels();
        ChooseDuePrograms(PlayClock.load(std::memory_order_acquire), false);
    }
    // What the run has heard of each instrument is all there is to judge.
    ChooseDuePrograms(PlayClock.load(std::memory_order_acquire), true);
}

bool PlayStoppedBySignal() { return PlayStopped; }

namespace {

// One budget of emulation and the main thread's work on what it logged:
// true while the emulation goes on, false once it has ended (or had), when
// the loop waits for input.
bool RunEmulationStep() {
    if (!HasFlags(GlobalFlags, GF::Emulating)) return false;
    MakeLogRoomForEmulation();
    if (HasFlags(GlobalFlags, GF::Asm))
        RunTraced(TraceBudget);
    else
        RunCycles(EmulationBudget);
    if (TestAndClearFlags(ReplayFlags, RF::NewSample)) {
        IdentifyNewSamples();
        CaptureNewInstruments(); // their samples as the voices play them now, for the SoundFont
    }
    WeighNewNoteLevels(); // the song's loudest sound, for the velocities (auto)
    ChooseDuePrograms(PlayClock.load(std::memory_order_acquire), EmulationHasEnded());
    RefreshDlsSoundFont();
    if (!EmulationHasEnded()) return true;
    ClearFlags(GlobalFlags, GF::Emulating);
    return false;
}

// The output files take a step: at once where play (fast, or while the
// emulation runs) is behind the newest event, which play then jumps to; else
// once a frame has elapsed.
bool FileStepDue() {
    const uint32_t lastEvent = FastPlayTarget(LastEventTime.load(std::memory_order_acquire));
    if (HasFlags(GlobalFlags, GF::Fast | GF::Emulating) && PlayPosition.load(std::memory_order_acquire) < lastEvent) {
        PlayPosition.store(lastEvent, std::memory_order_release);
        return true;
    }
    return TestAndClearFlags(GlobalFlags, GF::FrameElapsed);
}

// The keys pressed since the last look; false when one of them ends play.
bool HandleWaitingKeys() {
    while (InputEventWaiting()) {
        KeyEvent key{};
        if (ReadKeyEvent(key) && !HandleKey(key)) return false;
    }
    return true;
}

} // namespace

void RunPlayControlLoop() {
    PrintText(KeyHelpText);
    ClearFlags(GlobalFlags, GF::Paused);
    PlayStopped = false;
    // The MIDI file was asked for: a conversion whose file has stopped (it
    // failed, or could not be made) has nothing left to do.
    const bool midiFileWanted = HasFlags(GlobalFlags, GF::MidiFile) || MidiFileCreationFailed();
    for (;;) {
        // A stop signal leaves as Esc does, so the whole shut-down runs.
        if (StopRequested()) return ExportWhatWasPlayed();
        if (midiFileWanted && !HasFlags(GlobalFlags, GF::MidiFile) && ConversionRun()) return;

        if (!RunEmulationStep()) {
            WaitForInputEvent(HasFlags(GlobalFlags, GF::MidiFile) ? ExportWaitMs : -1);
            if (StopRequested()) return ExportWhatWasPlayed();
        }
        if (FileStepDue()) {
            if (HasFlags(GlobalFlags, GF::MidiFile)) ExportStep();
            if (HasFlags(GlobalFlags, GF::AudioFile)) AudioFileStep();
        }
        // Batch conversion ends once the file holds the song's length.
        if (SongWritten() && ConversionRun()) return;
        if (!HandleWaitingKeys()) return;
    }
}
