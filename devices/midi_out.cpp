// The FM, MPU-port and General MIDI synthesizer outputs: finding a device by
// its technology, opening it, sending to it, and resetting and closing it.
#include "devices/midi_out.h"

#include <cstring>

#include "common/globals.h"
#include "devices/builtin_synth.h"
#include "devices/wave.h"
#include "platform/midi_out.h"
#include "common/console_output.h"

namespace {

// What tells the three outputs apart, by MidiOutputId.
struct MidiOutputInfo {
    uint8_t outputBit;      // OutputSet
    uint16_t technology;    // sought in the device capabilities
    const char* opening;    // printed without a line end
    const char* noDevice;
    const char* openFailure;
    const char* closing;
};

constexpr MidiOutputInfo Outputs[3] = {
    {OS::Fm, MOD_FMSYNTH, "Initializing FM synthesis...", "No FM audio device found !",
     "Could not open FM audio !", "Releasing FM audio device"},
    {OS::Mpu, MOD_MIDIPORT, "Initializing external MIDI port...", "No MIDI port device found !",
     "Could not open MIDI port !", "Releasing MIDI port device"},
    {OS::Gm, MOD_SYNTH, "Initializing internal synthesizer...", "No synthesizer device found !",
     "Could not open synthesizer !", "Releasing internal synthesizer device"},
};

// The device handles, 0 while closed. A handle is stored before the output's
// OutputSet bit is set (release), and the render pass reads it only while
// that bit is set (acquire).
HMIDIOUT Handles[3] = {};

// The capabilities record of the last device query.
MIDIOUTCAPSA DeviceCaps = {};

// The General MIDI output plays the built-in synthesizer (no handle). Written
// before the OutputSet bit is set, like the handles.
bool GmIsBuiltIn = false;

// The built-in synthesizer as the General MIDI device. It sounds through the
// wave device, which it opens when that is closed: a user who asks for the
// synthesizer (even with noda) expects to hear it.
void OpenBuiltInGmDevice() {
    const Result opened = OpenBuiltInGm();
    if (!opened.ok) {
        PrintLine(opened.message);
        return;
    }
    GmIsBuiltIn = true;
    PrintLine(BuiltInSynthName);
    SetOutputs(OS::Gm);
    if (!HasOutputs(OS::Wave)) OpenWaveDevice();
}

} // namespace

void OpenMidiOutput(MidiOutputId output) {
    if (output > MidiGm || !HasOutputs(Outputs[output].outputBit)) return;
    OpenMidiOutputDevice(output);
}

void OpenMidiOutputDevice(MidiOutputId output) {
    if (output > MidiGm) return;
    const MidiOutputInfo& info = Outputs[output];
    ClearOutputs(info.outputBit);
    PrintText(info.opening);
    uint32_t id = 0;
    for (;; ++id) {
        if (midiOutGetDevCapsA(id, &DeviceCaps, sizeof DeviceCaps) != MMSYSERR_NOERROR) {
            PrintLine(info.noDevice);
            return;
        }
        if (DeviceCaps.wTechnology == info.technology) break;
    }
    if (output == MidiGm && midiOutIsBuiltIn(id)) {
        OpenBuiltInGmDevice();
        return;
    }
    HMIDIOUT handle = 0;
    if (midiOutOpen(&handle, id, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR || handle == 0) {
        PrintLine(info.openFailure);
        return;
    }
    Handles[output] = handle;
    char name[MAXPNAMELEN + 1];
    std::memcpy(name, DeviceCaps.szPname, MAXPNAMELEN);
    name[MAXPNAMELEN] = '\0';
    PrintLine(name);
    SetOutputs(info.outputBit);
}

void CloseMidiOutput(MidiOutputId output) {
    if (output > MidiGm) return;
    const MidiOutputInfo& info = Outputs[output];
    if (!HasOutputs(info.outputBit)) return;
    ClearOutputs(info.outputBit);
    PrintLine(info.closing);
    if (output == MidiGm && GmIsBuiltIn) {
        CloseBuiltInSynth(BuiltInGm);
        GmIsBuiltIn = false;
        return;
    }
    midiOutReset(Handles[output]);
    midiOutClose(Handles[output]);
    Handles[output] = 0;
}

void SendMidiMessage(MidiOutputId output, uint8_t status, uint8_t data1, uint8_t data2) {
    const uint32_t message = status + 256u * data1 + 65536u * data2;
    if (output == MidiDls) {
        SendBuiltInSynth(BuiltInDls, message);
        return;
    }
    if (output > MidiGm) return;
    if (output == MidiGm && GmIsBuiltIn) {
        SendBuiltInSynth(BuiltInGm, message);
        return;
    }
    midiOutShortMsg(Handles[output], message);
}

void ResetMidiOutputs() {
    for (HMIDIOUT& handle : Handles) {
        if (handle != 0) midiOutClose(handle);
        handle = 0;
    }
    ClearOutputs(OS::Fm | OS::Mpu | OS::Gm);
    ResetBuiltInSynths();
    GmIsBuiltIn = false;
    DeviceCaps = {};
    ResetMidiPlatform();
}
