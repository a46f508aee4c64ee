// The musical side of the notes, shared by the MIDI outputs and the MIDI file:
// the key at sub-Hz precision with the instrument's transpose, a voice's
// registers once the driver has settled them after its key-on, velocity and
// pan from the voice's volumes, and the pitch bends of sounding voices.
#pragma once

#include <cstdint>

#include "dsp/event_log.h"
#include "render/midi/note_state.h"

struct Instrument;
struct ReplayCursor;

// The pitch-bend range set on every channel that bends (RPN 0), in semitones.
constexpr uint8_t BendRangeSemitones = 12;
constexpr uint8_t PanController = 10;

// ----- Keys.
// The 14-bit pitch of a voice's registers (VOL(L), VOL(R), P(L), P(H), ...):
// only 14 bits of pitch exist, so bits 6 and 7 of P(H) are left out.
uint32_t PitchOf(const uint8_t* voiceRegisters);
// The instrument that plays a source (instrument 0 while it has none).
const Instrument& InstrumentOfSource(uint8_t source);
// The instrument that played a source at a PlayClock time.
const Instrument& InstrumentOfSourceAt(uint8_t source, uint32_t time);
// The instrument that voice plays in a cursor's register image (its source's
// instrument at the key-on of its note).
uint32_t InstrumentOfVoice(const ReplayCursor& cursor, uint8_t voice);
// The key-on time of the note of voice in a cursor: the start of its
// settling, or the cursor's time for a note computed without settling.
uint32_t NoteKeyOnTime(const ReplayCursor& cursor, uint8_t voice);
// Cents above key 0 of the sound of pitch (14-bit DSP pitch, 0x1000 = the
// sample's own rate) on a sample whose base frequency is frequency16 (Hz,
// 16.16 fixed point); very low for pitch or frequency 0.
double SoundingCents(uint32_t pitch, uint64_t frequency16);
// The key nearest that sound moved by transposeCents, 0-127.
uint8_t ExactKey(uint32_t pitch, uint64_t frequency16, int32_t transposeCents);
// The MIDI key of each whole-Hz frequency, doubled (index 2 * Hz), below the
// top key's; filled by ExpandNoteTable (RenderInit).
constexpr uint32_t NoteTableSize = 25087;
extern uint8_t NoteTable[NoteTableSize];
void ExpandNoteTable();
// The key of a voice's pitch on an instrument: through the NoteTable from the
// whole-Hz base frequency while the instrument has neither a fixed-point
// frequency nor a transpose (so that such notes come out as they always did),
// otherwise ExactKey.
uint8_t NoteOfPitch(uint32_t pitch, const Instrument& instrument);

// ----- Dynamics.
// The velocity of a note of level (its voice's amplitude, dsp/note_levels.h)
// weighted by the sample's loudness (1-1024 against the loudest sample; 0
// unknown counts as the loudest), against loudest (the loudest sound so
// weighed; below the note's, or 0, counts as the note's), scaled by
// velocityScale / 256.
// The synthesizer's usual velocity curve makes the amplitude follow
// (velocity / 127)^2, so the velocity is 127 times the square root of the
// relative amplitude: the loudest notes play at 127 and a note 18 dB below
// them stays 18 dB below. 1-127.
uint8_t DynamicVelocity(double level, double loudest, uint16_t loudness, uint16_t velocityScale);
// Controller 11 for a sounding note whose level went from noteLevel (at its
// key-on) to level: 127 times the square root of their ratio, as the
// synthesizer's expression curve follows the square too; a rise above the
// key-on's level stays at 127. 0-127.
uint8_t ExpressionOfLevel(double level, double noteLevel);
// Controller 91 (reverb send) for a voice: none unless its bit is set in EON;
// then the echo's level, the power mean of EVOL(L) and EVOL(R) lengthened by
// its feedback EFB (the echoes' total power grows by 1 / (1 - efb^2)), by the
// same square-root curve, 0-127.
uint8_t ReverbSendOfEcho(bool echoOn, int8_t echoLeft, int8_t echoRight, int8_t feedback);
// The reverb send of voice from the echo registers of a cursor's image.
uint8_t ReverbSendOfVoice(const ReplayCursor& cursor, uint8_t voice);
// Controller 91 on channel, when the channel's last one differs.
void SendReverbSend(NoteState& notes, uint8_t channel, uint8_t send, const MidiSink& sink);
constexpr uint8_t ExpressionController = 11;
constexpr uint8_t ChannelVolumeController = 7;
constexpr uint8_t ReverbController = 91;
// Controller 10 from the balance of the two volumes (equal-power angle):
// left only 0, right only 127, equal (or both silent) 64.
uint8_t BalancePan(int8_t volLeft, int8_t volRight);
// A velocity source (256 per velocity step, as in the cursor's volume) scaled
// by velocityScale / 256; a note that had a velocity keeps at least 1.
uint32_t ScaleVelocitySource(uint32_t volume, uint16_t velocityScale);
uint8_t VelocityOfSource(uint32_t volume); // min(volume, 0x7F00) div 256

// ----- Settling.
// A note settles its voice's VOL(L), VOL(R), P(L), P(H), SRCN and, with
// auto, ADSR1, ADSR2 and GAIN.
constexpr uint8_t SettledRegisterCount = 8;
// Voice's registers (registers[0..SettledRegisterCount)) as they stand
// SettleTicks after a key-on at keyOnTime: applies the voice's register
// entries from log position on (the entry after the key-on), up to a time
// stamp at or after keyOnTime + SettleTicks or the voice's next key-on or
// key-off, whichever comes first.
void SettleVoiceRegisters(uint8_t voice, uint32_t position, uint32_t keyOnTime, uint8_t registers[SettledRegisterCount]);
// The log holds every entry stamped before keyOnTime + SettleTicks (the
// emulation is past that time, or the log is closed). Main thread only.
bool SettleWindowLogged(uint32_t keyOnTime);
// The loudest note a note keyed on at keyOnTime is set against is known: the
// emulation is LoudestNoteLookahead past it, or has ended. Main thread only.
bool LoudestNoteLogged(uint32_t keyOnTime);
// The time of the stamp that an entry at position belongs to (0 before the first).
uint32_t StampTimeAt(uint32_t position);

// ----- Expression, channel volume and reverb send (auto).
// Expression is sent on a note's channel when it moved by this much at the
// least, at most once in ExpressionGapTicks: finer or faster steps are not
// heard, and a busy driver would fill the file with them.
constexpr double ExpressionStepDb = 1.0;
constexpr uint32_t ExpressionGapTicks = 640; // 10 ms of PlayClock
// The controller 11 value of a note's expression under the song's fade step
// (0xFF: no fade): both scale the amplitude, so their fractions multiply.
uint8_t ExpressionWithFade(uint8_t expression, uint8_t fade);
// Follows the loudness and echo of a sounding voice at time: the reverb send
// on its note's channel when it changed, expression when its level moved
// audibly since the last one sent. True when a change of expression waits for
// the gap after the last one (follow the voice again later).
// A GAIN mode (a decrease or increase) that the driver switches to after the
// note has settled is followed as the chip steps it, from the level the note
// had then; one the note settled to belongs to its preset or program.
bool FollowVoiceDynamics(ReplayCursor& cursor, NoteState& notes, uint8_t voice, uint32_t time, const MidiSink& sink);

// ----- Bends.
// The bend back to centre on a channel that is bent.
void CentreBend(NoteState& notes, uint8_t channel, const MidiSink& sink);
// A change beyond the range (or from a note started at pitch 0): false.
// Otherwise the 14-bit bend value from fromPitch to toPitch.
bool BendValue(uint32_t fromPitch, uint32_t toPitch, uint16_t& value);
// Follows the pitch of a sounding pitched voice (bend): sends a pitch bend
// when its value changed; a change beyond the range ends the note and starts
// one at the nearest key. Drums and voices without a note are left alone.
void FollowVoicePitch(ReplayCursor& cursor, NoteState& notes, uint8_t voice, const MidiSink& sink);

// Pitch changes of the MIDI file's sounding voices, gathered until the driver
// has finished writing both pitch bytes, then followed at once.
struct PitchChanges {
    uint8_t pending;      // voices whose pitch changed since they were last followed
    uint32_t latestTime;  // time of the latest change
};
constexpr uint32_t PitchGatherTicks = 8; // a gap this long ends a group of pitch writes
// Notes a logged write of register reg at time (bend; sounding pitched voices
// past their settling only).
void NotePitchChange(PitchChanges& changes, const ReplayCursor& cursor, const NoteState& notes, uint8_t reg,
                     uint32_t time);
// Follows every pending voice and clears the set.
void FollowPitchChanges(PitchChanges& changes, ReplayCursor& cursor, NoteState& notes, const MidiSink& sink);
