// The sounds of the General MIDI SoundFont's 128 programs, for choosing by
// synthesis: each program's note rendered through the built-in synthesizer
// (platform/fluid_synth.h) at a few keys for a second, as a print of its
// bands and envelope (dsp/timbre.h). Made once per SoundFont and kept in the
// user's cache folder, made again when the SoundFont changes. Main thread only.
#pragma once

#include <cstdint>

#include "dsp/timbre.h"

constexpr uint32_t GmRenderKeyCount = 5;
constexpr uint8_t GmRenderKeys[GmRenderKeyCount] = {36, 48, 60, 72, 84};
constexpr uint32_t GmRenderMs = 1000;

// The renders of the GM SoundFont the program plays with, from the cache or
// made now (the first call of a run decides; later calls give its outcome):
// false without a SoundFont or the synthesizer library.
bool GmRendersReady();
// Makes the renders of the SoundFont at path (and its cache file, when a
// cache folder can be had); false when it cannot be rendered. For tests and
// benchmarks, and GmRendersReady.
bool MakeGmRenders(const char* path);
const SoundPrint& GmRender(uint8_t program, uint32_t keyIndex);

// The program of the rules' family (that of rulesProgram) whose render at the
// render key nearest the sound's median key is nearest to the sound.
uint8_t NearestGmProgram(const SoundPrint& sound, uint8_t medianKey, uint8_t rulesProgram);

// Forgets the renders: the next GmRendersReady decides again. For tests.
void ForgetGmRenders();
