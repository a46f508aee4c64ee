// The built-in synthesizer: FluidSynth instances whose audio the render pass
// mixes into the wave block. One plays the General MIDI output with a General
// MIDI SoundFont where the system has no synthesizer of its own; the other
// plays the DLS output with the capture's own instruments as a SoundFont built
// in memory.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "platform/fluid_synth.h"

enum BuiltInSynthId : uint8_t { BuiltInGm = 0, BuiltInDls = 1 };

// The General MIDI SoundFont's variable and defaults: platform/fluid_synth.h.

// Opens the General MIDI instance with its SoundFont; the failure message
// names the synthesizer library when it is missing, else the file or files
// looked for. Prints nothing.
Result OpenBuiltInGm();

// The DLS instance. OpenDlsSynth does something only while the dls output is
// selected and the wave device is open (start-up, the d key); it prints its
// opening words and the outcome (naming the synthesizer library when it is
// missing).
void OpenDlsSynth();
void CloseDlsSynth(); // prints its closing line when it was open

bool BuiltInSynthOpen(BuiltInSynthId synth);
void CloseBuiltInSynth(BuiltInSynthId synth);
// Voices sounding now in an open instance.
uint32_t BuiltInSynthVoices(BuiltInSynthId synth);
// One short message (status + 256 * data1 + 65536 * data2) to an open instance.
void SendBuiltInSynth(BuiltInSynthId synth, uint32_t message);

// Main thread, after capturing the instruments keyed on so far: once
// instruments have been added since the DLS instance's SoundFont was built,
// builds it again and loads it in place of the old one; either way the
// SoundFont then holds every instrument keyed on up to the play clock.
void RefreshDlsSoundFont();
// The play clock up to which the DLS instance's SoundFont holds every
// instrument keyed on (opening and each refresh set it). The DLS output plays
// no further than this, so that no note reaches the instance before its
// instrument's preset: the render thread may otherwise play a key-on that the
// emulation has just run before the main thread has captured and loaded it.
uint32_t DlsSoundFontClock();
// Loads a SoundFont image into the open DLS instance (the refresh uses it;
// tests give it an image of their own). False when it is not open or the
// image does not load.
bool LoadDlsSoundFontImage(const uint8_t* image, uint32_t size);

// The render pass, with the wave device open: adds the next `samples` samples
// of every open instance to mix (mono, full scale 32767).
void MixBuiltInSynths(int32_t* mix, uint32_t samples);

// Closes both instances without printing: for tests.
void ResetBuiltInSynths();
