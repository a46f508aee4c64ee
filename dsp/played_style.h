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
// The voice changed ADSR1, ADSR2 or GAIN (reg: any of the voice's, 0-127): a
// note that has just been keyed on settles to it.
void NoteStyleEnvelope(uint8_t reg, uint8_t value, uint32_t time);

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

// The MIDI key a note at pitch (14 bits) sounds on a sample of base
// frequency frequency16 (as StyleOfSource counts it).
uint8_t StyleKeyOfPitch(uint32_t pitch, uint32_t frequency16);

// ----- The ways a song plays one source (its uses): one sample may be a bass
// line and a pad at once. A note's use is known at its key-on: whether its
// envelope swells in slowly, and its key, against the split of the keys
// between the voices that play it low and those that play it high.
constexpr uint32_t UseLimit = 4;
// The envelope alone (ADSR attack, or a GAIN increase) takes SlowAttackMs or
// more to come within 3 dB of its loudest.
bool SlowEnvelopeAttack(uint8_t adsr1, uint8_t gain);
struct NoteUse {
    bool slowAttack;
    uint8_t lowestKey, highestKey; // the keys it takes, inclusive
};
inline bool NoteInUse(const NoteUse& use, bool slowAttack, uint8_t key) {
    return use.slowAttack == slowAttack && key >= use.lowestKey && key <= use.highestKey;
}
struct PlayedUse {
    NoteUse use;
    PlayedStyle style; // of its notes alone; the envelope its first note settled to
};
// The source's uses, most notes first (a use's first note breaks a tie),
// into uses[0..UseLimit): how many. One (or none) where the song plays the
// source in one way only.
uint32_t UsesOfSource(uint8_t source, uint32_t frequency16, PlayedUse* uses);

void ResetPlayedStyles();
