// Turning DSP voices into MIDI notes for the four MIDI outputs.
#pragma once

#include <cstdint>

#include "render/cursor.h"

struct MidiSink;
struct PresetMemory;

enum MidiOutputId : uint8_t { MidiFm = 0, MidiMpu = 1, MidiGm = 2,
                              MidiDls = 3 }; // DLS: the built-in synthesizer with the capture's instruments
constexpr uint32_t MidiOutputCount = 4;

// Every field is 0xFF bytes while unset (ClearNoteState).
struct NoteState {
    uint8_t lastKey[8];       // by voice
    uint8_t lastStatus[8];    // by voice: 0x90 + channel, or 0x99 for percussion
    uint8_t lastProgram[16];  // by channel (the voice's, unless the instrument map moves it)
    uint8_t lastPan[16];      // by channel: controller 10 last sent (auto)
    uint16_t lastBend[16];    // by channel: pitch bend last sent; BendUnset before the first (bend)
    uint16_t rangePending;    // channels whose bend range (RPN 0) is still to be sent (bend)
    // auto: the dynamics of each channel (render/note_dynamics.h).
    uint8_t channelVolumeSent[16]; // controller 7 sent (not 0xFF)
    uint8_t lastReverb[16];        // controller 91 last sent
    uint8_t lastExpression[16];    // controller 11 last sent, with the song's fade
    uint8_t noteExpression[16];    // the sounding note's own expression, without the fade
    uint8_t fadeLevel;             // the song's fade step last taken; 0xFF: none
    uint32_t expressionTime[16];   // PlayClock time of the last controller 11
};
void ClearNoteState(NoteState& notes);

extern NoteState OutputNotes[MidiOutputCount]; // by MidiOutputId

ReplayCursor& CursorOf(MidiOutputId output);
void ComputeNotes(ReplayCursor& cursor, uint8_t voices);
// Compute notes for voices keyed on by the key-on entry just before log
// position, at keyOnTime: with auto, from the voices' registers as they stand
// SettleTicks later; otherwise as ComputeNotes.
void ComputeKeyOnNotes(ReplayCursor& cursor, uint8_t voices, uint32_t position, uint32_t keyOnTime);
// Brings an output to the play position of the render pass (read once per pass,
// so that every output of a pass reaches the same position).
void UpdateMidiOutput(MidiOutputId output, uint32_t playPosition);
void SendPendingNotes(MidiOutputId output);
// The note-offs of the cursor's stop mask, which leave the sounding set.
void SendPendingNoteOffs(MidiOutputId output, ReplayCursor& cursor, const NoteState& notes);
// Switches a sounding MIDI output off: its notes stop (caller holds RenderLock).
void SilenceOutput(ReplayCursor& cursor, MidiOutputId output);

// The note-on of voice v as Send pending notes builds it from a cursor's
// note, patch, volume and channel: a program change first when the channel's
// program differs (never for percussion). Updates the note state.
struct NoteOnMessage {
    bool programChange;
    uint8_t program;
    uint8_t status; // 0x90 + channel, or 0x99 for percussion
    uint8_t key;
    uint8_t velocity;
};
NoteOnMessage BuildNoteOn(const ReplayCursor& cursor, NoteState& notes, uint8_t voice);
// Voice v's note-on with what goes before it (SendNoteOnPreamble, then the
// program change when due) through a sink.
void SendNoteOn(const ReplayCursor& cursor, NoteState& notes, uint8_t voice, const MidiSink& sink);
// Voice v's note-on with the capture's own preset of its instrument in place
// of the program change (the MIDI file with sf2, the DLS output): BuildNoteOn's
// channel, key and velocity, SendNoteOnPreamble, the preset's selection when
// the channel has another one in presets, then the note-on. Updates the note
// state and presets.
void SendPresetNoteOn(const ReplayCursor& cursor, NoteState& notes, PresetMemory& presets, uint8_t voice,
                      const MidiSink& sink);

constexpr uint8_t NoteOffVelocity = 0x60;

// Every field of the outputs' note states to 0xFF.
void ResetNoteStates();
