// The FM, MPU-port and General MIDI synthesizer outputs.
#pragma once

#include <cstdint>

// The four MIDI outputs: the three devices, and the DLS output (the built-in
// synthesizer playing the capture's own instruments, through the wave device).
enum MidiOutputId : uint8_t { MidiFm = 0, MidiMpu = 1, MidiGm = 2, MidiDls = 3 };
constexpr uint32_t MidiOutputCount = 4;

void OpenMidiOutput(MidiOutputId output);       // start-up: only when requested
void OpenMidiOutputDevice(MidiOutputId output); // past the request test (keys)
void CloseMidiOutput(MidiOutputId output);
// Sends one short message to an open output.
void SendMidiMessage(MidiOutputId output, uint8_t status, uint8_t data1, uint8_t data2);

// Closes every device without printing or resetting it and clears the
// outputs' OutputSet bits: for tests.
void ResetMidiOutputs();
