// The play-control loop on the main thread.
#pragma once

#include <cstdint>

#include "platform/console_input.h"

extern uint32_t SelectedSample;
extern const char KeyHelpText[];

void RunPlayControlLoop();
// True when the last play-control loop was left for a stop signal (after
// exporting what had been played), not by Esc or the end of a conversion.
bool PlayStoppedBySignal();
// Handles one key; returns false for Esc.
bool HandleKey(const KeyEvent& key);

constexpr uint32_t EmulationBudget = 83200; // cycles per iteration: one thirtieth of a second
constexpr uint32_t TraceBudget = 500;       // cycles per iteration in asm trace mode
constexpr uint32_t SilenceLimit = 3839400;  // ticks: one minute without a logged change
constexpr uint32_t SeekStep = 63990;        // ticks: one second
constexpr uint32_t FineSeekStep = 2133;     // ticks: one frame at normal speed
constexpr int32_t TempoStep = 79;           // ticks per frame per press of + or -

// The tempo keys: Tempo moves by 79 but never across zero.
int32_t RaisedTempo(int32_t tempo);
int32_t LoweredTempo(int32_t tempo);

// Runs the driver without outputs until PlayClock reaches until or the
// emulation ends (a minute of silence, the log closed), identifying the
// samples its key-ons play after every step: what -info -auto lists.
void RunDriverAhead(uint32_t until);

// Puts the loop's own state (the selected sample) back to its start value.
void ResetPlayControl();
