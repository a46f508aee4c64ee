// The live MIDI outputs: the FM and MPU-port devices, the General MIDI
// synthesizer and the DLS output, each brought to the render pass's play
// position through its own cursor and sending the notes it passes.
#pragma once

#include <cstdint>

#include "devices/midi_out.h"
#include "render/cursor.h"
#include "render/note_record.h"
#include "render/note_state.h"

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
