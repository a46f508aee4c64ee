// How the song plays each source over the first seconds after its first
// key-on (auto): the pitches of its notes as they settle, how long each is
// held, and the envelope registers of its first note once the driver has set
// them. The GM program of its instrument is judged from these
// (dsp/program_choice.h). Fed by the DSP register file on the thread that
// emulates; read on the same thread.
#pragma once

#include <cstdint>

#include "dsp/timbre.h"

// A source's notes are watched for this long after its first key-on.
constexpr uint32_t StyleWindowTicks = 8 * 64000;
constexpr uint32_t StyleNoteLimit = 64; // notes kept per source

// ----- Emulation side (the DSP register file calls these with auto).
// Voice keyed on at time with source and pitch (14 bits).
void NoteStyleKeyOn(uint8_t voice, uint8_t source, uint32_t pitch, uint32_t time);
// The voice's note took another source or pitch while it settles after its key-on.
void NoteStyleSource(uint8_t voice, uint8_t source, uint32_t time);
void NoteStylePitch(uint8_t voice, uint32_t pitch, uint32_t time);
// The voices in mask were keyed off (or keyed on again) at time.
void NoteStyleKeyOff(uint8_t mask, uint32_t time);

// ----- Identification side.
// Takes the envelope of every source whose first note has not given it yet,
// from that note's voice as its registers stand now (just after the frame of
// the key-on), when the voice still plays the source.
void SettleStyleEnvelopes();
// The first key-on time of a source's watched notes; false when none was seen.
bool StyleStart(uint8_t source, uint32_t& time);
// Counts the sources' first notes (and a note moved to another source): it
// changes whenever StyleStart may give another answer for some source.
uint32_t StyleStartGeneration();
// The source's style with keys from its pitches on a sample of base
// frequency frequency16 (Hz, 16.16; 0: the pitch $1000 counts as A4).
PlayedStyle StyleOfSource(uint8_t source, uint32_t frequency16);

void ResetPlayedStyles();
