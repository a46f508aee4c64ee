// The play-control loop on the main thread.
#pragma once

#include <cstdint>

#include "platform/console_input.h"

extern uint32_t SelectedSample;
extern const char KeyHelpText[];

void RunPlayControlLoop();
// Handles one key; returns false for Esc.
bool HandleKey(const KeyEvent& key);
