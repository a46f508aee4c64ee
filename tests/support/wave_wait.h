// Waiting for the wave device to finish with a block.
#pragma once

#include <cstdint>

// Waits (bounded, about five seconds) until the device has set WHDR_DONE on
// WaveHeaders[header]; false if it never does.
bool WaitWaveBlockDone(uint32_t header);
