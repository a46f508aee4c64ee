// Software synthesizer services over libfluidsynth: an instance at a sample
// rate, a SoundFont from a file or from an image in memory, MIDI short
// messages, and blocks of rendered audio.
//
// The library is loaded when the first instance is opened, so a run that
// opens none never loads it, and a system without it runs all the rest.
//
// FluidSynth allocates inside its own calls (voices, loaded SoundFonts); the
// caller's side keeps to its fixed buffers. An instance's calls may come from
// two threads (messages and rendering on the render thread, SoundFont loads on
// the main thread): FluidSynth guards its own state.
#pragma once

#include <cstdint>

struct SynthInstance {
    void* settings; // fluid_settings_t*, null while closed
    void* synth;    // fluid_synth_t*
    int fontId;     // the loaded SoundFont, -1 for none
};

// The variable that names the General MIDI SoundFont, and the system's
// default ones, tried in this order when it is not set.
constexpr char SoundFontVariable[] = "VARNOTEL_SOUNDFONT";
constexpr const char* DefaultSoundFonts[] = {"/usr/share/sounds/sf2/default-GM.sf2",
                                             "/usr/share/sounds/sf2/TimGM6mb.sf2"};
// The General MIDI SoundFont the program plays with: the one the variable
// names, else the first default that can be read; null when there is none.
const char* FindGmSoundFont();

constexpr uint32_t SynthMinimumRate = 8000;
constexpr uint32_t SynthMaximumRate = 96000;

// The library's file name, as the dynamic loader looks it up.
constexpr char SynthLibraryName[] = "libfluidsynth.so.3";
// Loads the library on the first call (later calls report the outcome of the
// first): false when it is missing or lacks an entry point used here.
bool SynthLibraryAvailable();
// The library looked for: SynthLibraryName, unless a test named another.
const char* SynthLibraryFile();
// For tests: the library to look for from the next open on (null: the usual
// one), for instance one that is not there.
void UseSynthLibrary(const char* name);

// Creates an instance rendering at sampleRate (clamped to the range above),
// with no SoundFont; false when the library is missing or refuses.
bool OpenSynthInstance(SynthInstance& instance, uint32_t sampleRate);
void CloseSynthInstance(SynthInstance& instance);
bool SynthInstanceOpen(const SynthInstance& instance);

// Loads a SoundFont and makes it the instance's only one: the previous one is
// dropped and every channel selects its program again from the new one (notes
// still sounding finish with the samples they started with). On failure the
// previous SoundFont stays. The image is read during the call only.
bool LoadSynthFontFile(SynthInstance& instance, const char* path);
bool LoadSynthFontImage(SynthInstance& instance, const uint8_t* image, uint32_t size);

// message = status + 256 * first data byte + 65536 * second data byte;
// channel messages only, others are ignored.
void SendSynthMessage(SynthInstance& instance, uint32_t message);
// Stops every note at once and puts the controllers back to their defaults.
void ResetSynthInstance(SynthInstance& instance);
// Renders the next frames (at most SynthBlockFrames) of stereo audio as
// floating-point samples, full scale 1.0.
constexpr uint32_t SynthBlockFrames = 4096;
void RenderSynthBlock(SynthInstance& instance, float* left, float* right, uint32_t frames);
// Voices sounding now.
uint32_t SynthActiveVoices(const SynthInstance& instance);
