// Every subsystem's state back to its start values, for the set-up and
// tear-down of tests that touch more than one subsystem.
#pragma once

// Closes whatever device or file is open, then resets the globals, the
// capture image, the CPU and its memory, the event log, the samples and
// instruments, the render state and the note states, the devices, the MIDI
// file, play control, the trace, the terminal's signal state and console
// input (on standard input), and the file fault hook with the record of
// failed output files.
void ResetProgramState();
