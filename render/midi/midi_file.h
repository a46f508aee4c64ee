// The Standard MIDI File written beside the capture.
#pragma once

#include <cstdint>

#include "common/result.h"

// Builds the MIDI file's name from a capture path; fails when it does not fit.
bool MidiFileName(const char* capturePath, char* out, uint32_t outSize);
void OpenMidiFile();
void ExportStep();
void CloseMidiFile();
// True once OpenMidiFile has created the file (it may have failed later).
bool MidiFileCreated();
// True when OpenMidiFile was asked for the file and could not make it (its
// "Error creating" line was printed): the run's exit status.
bool MidiFileCreationFailed();

struct NoteState;
extern NoteState MidiFileNotes;

// Closes the file without finishing it and puts the export state back to its
// start: for tests.
void ResetMidiFile();
