// The live MIDI outputs: the FM and MPU-port devices, the General MIDI
// synthesizer and the DLS output, each brought to the render pass's play
// position through its own cursor and sending the notes it passes. The
// render pass calls the MIDI side through the first four functions only.
#pragma once

#include <cstdint>

#include "devices/midi_out.h"
#include "render/cursor.h"
#include "render/midi/note_record.h"
#include "render/midi/note_state.h"

// ----- The render pass's MIDI side.
// RenderInit: the keys' note table, and nothing sent on any output or in the
// MIDI file (their note states and presets).
void StartMidiOutputs();
// Brings every output that runs (its device open and its output switched
// on; the DLS output's synthesizer sounds through the wave device) to the
// play position, in the pass's order: FM, MPU, General MIDI, DLS (this one
// as far as its SoundFont holds the instruments).
void UpdateMidiOutputs(uint32_t playPosition, bool waveOpen);
// Whether UpdateMidiOutputs moves a cursor: that of an output it runs.
bool RenderPassMovesMidiCursor(const ReplayCursor* cursor, bool waveOpen);
// Forgets the presets selected on the DLS output (ResetRenderState).
void ResetMidiOutputPresets();

extern NoteState OutputNotes[MidiOutputCount]; // by MidiOutputId

ReplayCursor& CursorOf(MidiOutputId output);
// Brings an output to the play position of the render pass (read once per pass,
// so that every output of a pass reaches the same position).
void UpdateMidiOutput(MidiOutputId output, uint32_t playPosition);
// The note-offs and note-ons of the cursor's stop and start masks.
void SendPendingNotes(MidiOutputId output);
// The note-offs of the cursor's stop mask, which leave the sounding set.
void SendPendingNoteOffs(MidiOutputId output, ReplayCursor& cursor, const NoteState& notes);
// Switches a sounding MIDI output off: its notes stop (caller holds RenderLock).
void SilenceOutput(ReplayCursor& cursor, MidiOutputId output);

// Every field of the outputs' note states to 0xFF.
void ResetNoteStates();
