// Turning DSP voices into MIDI notes for the three MIDI outputs.
#pragma once

#include <cstdint>

#include "render/cursor.h"

enum MidiOutputId : uint8_t { MidiFm = 0, MidiMpu = 1, MidiGm = 2 };

struct NoteState {
    uint8_t lastKey[8];
    uint8_t lastStatus[8];
    uint8_t lastProgram[8];
};

extern NoteState OutputNotes[3]; // by MidiOutputId

ReplayCursor& CursorOf(MidiOutputId output);
void ComputeNotes(ReplayCursor& cursor, uint8_t voices);
void UpdateMidiOutput(MidiOutputId output);
void SendPendingNotes(MidiOutputId output);
// Switches a sounding MIDI output off: its notes stop (caller holds RenderLock).
void SilenceOutput(ReplayCursor& cursor, MidiOutputId output);
