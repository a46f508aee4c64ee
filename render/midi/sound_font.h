// The capture's own instruments as a SoundFont 2: one preset per identified
// instrument, and the drum instruments in one percussion preset (bank 128) at
// their drum keys.
//
// Each instrument's sample is captured when one of its sources is first keyed
// on (the play-control loop calls CaptureNewInstruments after identifying new
// samples): decoded in a line from the memory as it is then, with the envelope
// registers of the voice that keyed it on. Captures go into a fixed pool and
// are published to other threads through the generation count.
#pragma once

#include <cstdint>

#include "dsp/instruments.h"

// The preset that plays an instrument: bank select (controller 0) and program.
struct SoundFontPreset {
    uint8_t bank;    // pitched instruments: 128 programs a bank, from bank 0; drums: 128
    uint8_t program; // 0-127
};
constexpr uint8_t PercussionBank = 128;
SoundFontPreset PresetOfInstrument(uint32_t instrument);

// Builds the SoundFont of the instruments captured so far into out[0..capacity);
// returns its size in bytes, 0 when it does not fit.
uint32_t BuildSoundFontImage(uint8_t* out, uint32_t capacity);
// Changes each time an instrument is added: a holder of an image rebuilds it
// when this differs from the value it was built at.
uint32_t SoundFontGeneration();

constexpr uint32_t SoundFontSampleRate = 32000;
constexpr uint32_t SoundFontPoolSamples = 1u << 20;  // decoded sample points of all captured instruments
constexpr uint32_t SoundFontZeroPoints = 46;         // zero points after each sample
constexpr uint32_t SoundFontGuardPoints = 8;         // the loop's start repeated after its end
constexpr uint32_t SoundFontMinimumLoop = 32;        // shorter loops are repeated up to this length
constexpr uint32_t SoundFontMinimumPoints = 48;      // shorter one-shot samples end in zeros up to this length
constexpr uint32_t SoundFontMaxZoneGenerators = 12;
constexpr uint32_t SoundFontKitKeys = 128; // the drum kit's zones: one a key at most
// Room for any image the pool can give.
constexpr uint32_t SoundFontImageLimit =
    512 +                                                                         // RIFF and INFO
    20 + 2 * (SoundFontPoolSamples + SoundFontZeroPoints * InstrumentCount) +    // sdta
    12 + 9 * 8 + (InstrumentCount + 2) * (38 + 4 + 4 + 22 + 4 + 46) + 2 * 10 +  // pdta
    (InstrumentCount * SoundFontMaxZoneGenerators + 1) * 4 +
    SoundFontKitKeys * (4 + 4 * SoundFontMaxZoneGenerators); // kit zones that share a tom's sample

// Captures the sample and envelope of every instrument whose source has been
// keyed on and that has no capture yet (main thread).
void CaptureNewInstruments();
// Sets the bank name (INAM), control characters dropped; an empty name gives
// back the default, the capture file's name stem.
void SetSoundFontName(const char* name, uint32_t length);
// The SoundFont file's name from a capture path: the MIDI file's, with ".sf2".
bool SoundFontFileName(const char* capturePath, char* out, uint32_t outSize);
// Writes the SoundFont beside the MIDI file, with every instrument identified
// by now; prints "Writing SoundFont file..." and the outcome.
bool WriteSoundFontFile();

// The level, 0-1, at which instrument's preset holds its notes after the
// attack (a direct GAIN's attenuation; dsp/note_levels.h EnvelopeLevel at a
// key-on); 1 while it has no capture. A velocity for the preset leaves it out.
double PresetEnvelopeLevel(uint32_t instrument);
// How a sample at 32,000 Hz with this base frequency (Hz, 16.16) plays in tune:
// MIDI key k sounds at 440 * 2^((k - 69) / 12) Hz (shifted by transposeCents).
struct SoundFontTuning {
    uint8_t rootKey;     // shdr originalPitch
    int8_t correction;   // shdr pitchCorrection, cents
    int16_t coarseTune;  // generator 51, semitones (only beyond the root key range)
    int16_t fineTune;    // generator 52, cents
};
SoundFontTuning TuningOfFrequency(uint64_t frequency16, int32_t transposeCents);

// The volume envelope of the voice registers ADSR1, ADSR2 and GAIN.
struct SoundFontEnvelope {
    int16_t attack;      // timecents
    int16_t decay;       // timecents
    int16_t sustain;     // centibels of attenuation
    int16_t release;     // timecents
    int16_t attenuation; // centibels (direct GAIN levels)
};
SoundFontEnvelope EnvelopeOfRegisters(uint8_t adsr1, uint8_t adsr2, uint8_t gain);

// Drops every capture and the bank name: for tests.
void ResetSoundFont();
