#include "tests/support/program_state.h"

#include "capture/loader.h"
#include "common/globals.h"
#include "devices/midi_out.h"
#include "devices/wave.h"
#include "dsp/dsp_writes.h"
#include "dsp/event_log.h"
#include "dsp/samples.h"
#include "platform/console_input.h"
#include "platform/files.h"
#include "platform/midi_out.h"
#include "platform/terminal.h"
#include "platform/wave_out.h"
#include "render/midi/midi_file.h"
#include "render/midi/midi_translate.h"
#include "render/render.h"
#include "render/song_length.h"
#include "render/midi/sound_font.h"
#include "shell/play_loop.h"
#include "spc700/cpu.h"
#include "spc700/trace.h"

void ResetProgramState() {
    // The globals first: the device resets then clear their own OutputSet bits.
    ResetGlobals();
    ResetMidiFile();
    ResetSongLength(); // with the loop search
    ResetSoundFont();
    ResetWave();
    ResetWaveOutPlatform();
    ResetMidiOutputs(); // with the platform's devices
    ResetNoteStates();
    ResetRenderState();
    ResetPlayControl();
    ResetSampleState(); // with the instruments
    ResetEventLog();
    ResetDspWriteLog();
    ResetCpuState(); // with the SPC700 memory
    ResetCaptureState();
    ResetTrace();
    ResetTerminalState();
    ResetConsoleInput();
    ResetFileFaults();
}
