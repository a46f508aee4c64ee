// The wave output device and its ring of eight buffers.
#pragma once

#include <cstdint>

constexpr uint32_t WaveBufferBytes = 8192;
constexpr uint32_t WaveRingBytes = 8 * WaveBufferBytes;

extern uint8_t WaveRing[WaveRingBytes];
extern uint32_t WriteOffset;         // where the next block begins
extern uint32_t NominalPassSamples;  // DeviceRate div 30
extern uint32_t PassSamples;         // samples of the current render pass
extern uint32_t PreviousDoneCount;

void OpenWave();       // start-up: only when wave audio is requested
void OpenWaveDevice(); // past the request test (keys)
void CloseWave();
void ClearRing();
uint32_t BlockSize();
void SubmitBlock();
