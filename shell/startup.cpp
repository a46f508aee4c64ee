#include "shell/startup.h"

#include "capture/loader.h"
#include "common/globals.h"
#include "devices/builtin_synth.h"
#include "devices/midi_out.h"
#include "devices/wave.h"
#include "dsp/dsp_writes.h"
#include "dsp/event_log.h"
#include "dsp/instrument_map.h"
#include "dsp/instruments.h"
#include "dsp/listing.h"
#include "dsp/sample_analysis.h"
#include "dsp/samples.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/console_input.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "render/audio_file.h"
#include "render/midi/midi_file.h"
#include "render/midi/midi_tracks.h"
#include "render/midi/tempo_map.h"
#include "render/render.h"
#include "render/song_length.h"
#include "common/console_output.h"
#include "shell/batch.h"
#include "shell/options.h"
#include "shell/play_loop.h"
#include "shell/render_thread.h"
#include "spc700/cpu.h"

const char BannerText[] =
    "Varnotel .121 - (incomplete) DSP to MIDI converter\r\n"
    "Windows console version ported to Linux terminals\r\n"
    "\n";

namespace {

constexpr char Title[] = "Varnotel .121";

// Exit statuses: a normal end, and an end before play for an error or a
// missing file name. A run in which an output file failed (a write, a header
// patch or a close of the MIDI file, BRROUT.WAV or the WAV-file device) also
// ends with the second, as does one whose MIDI file ends before the song's
// end because the event log was full, or whose MIDI file could not be
// created.
constexpr int NormalEnd = 0;
constexpr int EarlyEnd = 1;

int EndStatus() { return AnyOutputFailed() || SongCutShort() || MidiFileCreationFailed() ? EarlyEnd : NormalEnd; }

// -info -auto: the song's tempo, from the key-ons the driver has played
void PrintSongTempo() {
    TempoMap map;
    DetectLoggedTempo(map);
    char text[64];
    FormatTempo(map, text, sizeof text);
    PrintLine(text);
}

// The early ends: print the text, wait for one key, end.
int EndAfterKey(const char* text, int status) {
    PrintText(text);
    WaitForKey();
    TerminalRestore();
    return status;
}

// The capture's processor state, samples and instruments, from the memory
// as loaded.
void TakeCaptureSamples() {
    ResetSampleState();
    ResetCpu(CaptureImage, ResetRegisters);
    ScanSamples();
    IdentifyUniqueSamples();
    LoadInstrumentMap();
}

// -info and -dbrr: the listing and the dump, in place of play.
void ListCapture(uint32_t flags) {
    if ((flags & GF::Info) != 0) ListSamples();
    if ((flags & (GF::Info | GF::AutoInstruments)) == (GF::Info | GF::AutoInstruments)) {
        // The dump is of the start-up memory, before the driver runs.
        if ((flags & GF::Dbrr) != 0) DumpSamples();
        // The samples that the key-ons really play: the driver runs for
        // the song's length, ten minutes at most.
        ChooseSongLength();
        const bool timed = CurrentSongEndRule() == SongEndRule::Length && SongEndTime() < UnloopedSongLimit;
        RunDriverAhead(timed ? SongEndTime() : UnloopedSongLimit);
        ListSampleAnalysis();
        WriteInstrumentMap();
        PrintSongTempo();
    } else if ((flags & GF::Dbrr) != 0) {
        DumpSamples();
    }
}

// Play's outputs and the render pass, opened once each before the render
// thread starts and closed after it stops.
void OpenPlayOutputs() {
    OpenWave();
    // The sampled audio plays the S-DSP from the log of the DSP writes: kept
    // in every run that may play it (an audio file keeps it too).
    KeepDspWrites(HasOutputs(OS::Wave) || !HasFlags(GlobalFlags, GF::Fast));
    OpenMidiOutput(MidiFm);
    OpenMidiOutput(MidiMpu);
    OpenMidiOutput(MidiGm);
    OpenDlsSynth();
    RenderInit();
    OpenMidiFile();
    OpenAudioFile();
}

void ClosePlayOutputs() {
    CloseMidiFile();
    CloseAudioFile();
    CloseDlsSynth();
    CloseMidiOutput(MidiGm);
    CloseMidiOutput(MidiMpu);
    CloseMidiOutput(MidiFm);
    CloseWave();
}

// The end of a run, listed or played.
int EndRun() {
    ReleaseSampleAnalysis();
    TerminalRestore();
    return EndStatus();
}

} // namespace

int RunProgram(int argc, char** argv) {
    // Without a valid standard handle nothing can be shown: end at once.
    if (!ConsoleOutputValid() || !ConsoleInputValid()) return EarlyEnd;
    SetCommandLineArguments(argc, argv);
    IgnoreFileSizeSignal(); // a file-size limit is a failed write, reported
    TerminalSetUp(Title);
    PrintText(BannerText);

    const Result options = ParseCommandLine();
    // Nothing to play once the file is complete: no key is waited for.
    if (SilentConversion()) EndConsoleInput();
    if (!options.ok) return EndAfterKey(options.message, options.message == UsageText || options.message == LongUsageText ? NormalEnd : EarlyEnd);
    if (!HasFlags(GlobalFlags, GF::HaveFileName)) return EndAfterKey(UsageText, EarlyEnd);
    if (IsBatchConversion()) return RunBatchConversion(RunCapture);
    return RunCapture(LoadCapture());
}

int RunCapture(Result loaded) {
    if (!loaded.ok) return EndAfterKey(loaded.message, EarlyEnd);

    TakeCaptureSamples();
    const uint32_t flags = GlobalFlags.load(std::memory_order_acquire);
    if ((flags & GF::AutoInstruments) != 0) AnalyseKnownSamples();
    if ((flags & (GF::Info | GF::Dbrr)) != 0) {
        ListCapture(flags);
        return EndRun();
    }

    // From here on a stop signal ends play as Esc does, so that everything
    // opened below is also closed.
    EnterPlaySignalMode();
    OpenPlayOutputs();
    StartRenderThread();
    RunPlayControlLoop();
    StopRenderThread();
    ClosePlayOutputs();
    LeavePlaySignalMode();
    return EndRun();
}
