// The FM, MPU-port and General MIDI synthesizer outputs.
#pragma once

#include <cstdint>

#include "render/midi_translate.h"

void OpenMidiOutput(MidiOutputId output);       // start-up: only when requested
void OpenMidiOutputDevice(MidiOutputId output); // past the request test (keys)
void CloseMidiOutput(MidiOutputId output);
// Sends one short message to an open output.
void SendMidiMessage(MidiOutputId output, uint8_t status, uint8_t data1, uint8_t data2);

// Closes every device without printing or resetting it and clears the
// outputs' OutputSet bits: for tests.
void ResetMidiOutputs();
