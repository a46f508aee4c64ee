/*
 * Converts one capture to a MIDI file on the calling thread, working through the program's global
 * state. That state is reset before the capture is loaded; then emulation and export take turns
 * until the song is written or the emulation ends.
 */
#include "tests/support/batch_conversion.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/samples.h"
#include "render/log_recycling.h"
#include "render/midi/midi_file.h"
#include "render/render.h"
#include "render/song_length.h"
#include "shell/play_loop.h"
#include "spc700/cpu.h"

QuietStdout::QuietStdout() : saved_(dup(1)) {
    // Text still buffered belongs to the old output, so it is flushed before descriptor 1 changes.
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        close(null);
    }
}

QuietStdout::~QuietStdout() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
}

namespace {

bool EmulationEnded() {
    return PlayClock.load() - LastEventTime.load() >= SilenceLimit || EventCount.load() >= EventLogSize;
}

} // namespace

double ConvertOnce(const std::string& capture, int32_t songLength, uint32_t extraFlags) {
    ResetGlobals();
    SongLengthOption = songLength;
    ResetCaptureState();
    ResetEventLog();
    ResetInstruments();
    ResetMidiFile();
    std::strncpy(FileName, capture.c_str(), FileNameSize - 1);
    SetFlags(GlobalFlags, GF::MidiFile | GF::Fast | extraFlags);
    ClearOutputs(OS::Wave);
    if (!LoadCapture().ok) return -1;
    ResetSampleState();
    ResetCpu(CaptureImage, ResetRegisters);
    ScanSamples();
    IdentifyUniqueSamples();
    RenderInit();
    OpenMidiFile();
    // The flag set above serves as the result of opening: if it is gone, the conversion has
    // failed.
    if (!HasFlags(GlobalFlags, GF::MidiFile)) return -1;
    while (!EmulationEnded() && !SongWritten()) {
        RecycleEventLog(false);
        RunCycles(EmulationBudget);
        if (TestAndClearFlags(ReplayFlags, RF::NewSample)) IdentifyNewSamples();
        const uint32_t last = FastPlayTarget(LastEventTime.load());
        // Exports only when the target has moved forward, so the play position never steps back in
        // this loop.
        if (PlayPosition.load() < last) {
            PlayPosition.store(last);
            ExportStep();
        }
    }
    if (SongWritten()) return PlayClock.load() / 64000.0;
    // The emulation ended first: export what remains up to the last event before closing.
    PlayPosition.store(LastEventTime.load());
    ExportStep();
    CloseMidiFile();
    return PlayClock.load() / 64000.0;
}
