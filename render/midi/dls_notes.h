// The note messages of the DLS output: the notes of the MIDI file with sf2,
// each instrument playing its own preset of the capture's SoundFont instead
// of its General MIDI patch, sent to the built-in synthesizer.
#pragma once

#include <cstdint>

#include "render/cursor.h"
#include "render/midi/note_record.h"
#include "render/midi/note_state.h"

// Voice v's note record sent with the DLS output's own preset memory: what
// goes before the note-on (the bend range, pan, the bend back to centre), the
// preset's bank select and program change when the channel has another
// preset, then the note-on. Updates the note state and the DLS output's
// presets.
void SendDlsNoteOn(const ReplayCursor& cursor, NoteState& notes, uint8_t voice, const MidiSink& sink);

// The messages SendDlsNoteOn sends, in order (tests).
constexpr uint32_t DlsNoteOnMaxMessages = 14; // bend range (6), channel volume, pan, reverb, expression, bend, bank select, program change, note-on
struct DlsNoteOn {
    uint32_t messages[DlsNoteOnMaxMessages]; // status + 256 * data1 + 65536 * data2
    uint32_t count;
};
DlsNoteOn BuildDlsNoteOn(const ReplayCursor& cursor, NoteState& notes, uint8_t voice);

// Forgets the presets selected on every channel of the DLS output (RenderInit,
// tests).
void ResetDlsPresets();
