// The note messages of the DLS output: the notes of the other MIDI outputs,
// with each instrument's own preset of the capture's SoundFont instead of its
// General MIDI patch.
#pragma once

#include <cstdint>

#include "render/cursor.h"
#include "render/midi_translate.h"

constexpr uint8_t DrumChannel = 9; // channel 10

// The messages that start voice v's note, in order: a bank select (controller
// 0) and a program change when the channel's preset differs from the one
// selected last, then the note-on. Pitched instruments play on the voice's
// channel at the note of the cursor; drum instruments (drumKey not 0) on
// channel 10 at their drum key. Updates the note state and the selected
// presets.
struct DlsNoteOn {
    uint32_t messages[3]; // status + 256 * data1 + 65536 * data2
    uint32_t count;
};
DlsNoteOn BuildDlsNoteOn(const ReplayCursor& cursor, NoteState& notes, uint8_t voice);

// Sends BuildDlsNoteOn's messages to the DLS output.
void SendDlsNoteOn(const ReplayCursor& cursor, NoteState& notes, uint8_t voice);

// Forgets the presets selected on every channel (RenderInit, tests).
void ResetDlsPresets();
