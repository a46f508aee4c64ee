// How loud the chip makes each note, and the loudest note the song keys on:
// the velocities (auto) are set against the loudest, so that the song's
// loudest notes come near 127 whatever volumes its driver keeps, and
// expression follows a note's level as the driver changes it.
#pragma once

#include <cstdint>

// The amplitude, 0-1, that a voice's registers (VOL(L), VOL(R), P(L), P(H),
// SRCN, ADSR1, ADSR2, GAIN) give its note: the power mean of the two volumes
// (a negative, phase-inverted volume by its size) times the envelope's level.
// Only a direct GAIN sets a level of its own; ADSR and the GAIN modes shape
// the note over time, as a synthesizer's envelope does, and count as full.
// A note keyed on at direct GAIN 0 would be silent on the chip: its driver
// sets the level later (or has not switched ADSR on), so at a key-on it
// counts as full (keyOn).
double VoiceLevel(const uint8_t* voiceRegisters, bool keyOn = false);
// The level of the two volumes alone, 0-1.
double VolumeLevel(int8_t volLeft, int8_t volRight);
// The level of the envelope registers alone, 0-1.
double EnvelopeLevel(uint8_t adsr1, uint8_t gain, bool keyOn = false);

// The envelope level, 0-1, of a GAIN mode (bit 7 set: linear or exponential
// decrease, linear or bent-line increase) that began at level from, ticks
// of PlayClock later.
double GainModeLevel(uint8_t gain, double from, uint32_t ticks);

// A note's velocity is set against the loudest note keyed on up to this long
// after it (the MIDI file's export waits for the log to hold that much).
constexpr uint32_t LoudestNoteLookahead = 8 * 64000;

// ----- Emulation side (auto): a note keyed on at keyOnTime has the voice
// registers given, at its key-on and at each change while it settles.
void NoteKeyOnLevel(const uint8_t* voiceRegisters, uint32_t keyOnTime);

// ----- Identification side (main thread, after each emulation step and the
// identification of the samples it keyed on): the notes noted since the
// last call are weighed by their samples' loudness (render/midi/note_dynamics.h),
// for the loudest sound below.
void WeighNewNoteLevels();

// ----- Reader side (any thread): the level of the loudest note keyed on at
// or before time, 0 while none is known; and the loudest sound, its level
// weighed by its sample's loudness (1 for the loudest sample).
double LoudestNoteLevelUpTo(uint32_t time);
double LoudestSoundUpTo(uint32_t time);

void ResetNoteLevels();
