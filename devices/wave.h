// The wave output device and its ring of eight buffers.
#pragma once

#include <cstdint>

#include "platform/wave_out.h"

// A buffer holds a block of up to 2,399 stereo 16-bit frames (64 kHz).
constexpr uint32_t WaveBufferBytes = 16384;
constexpr uint16_t WaveChannels = 2;
constexpr uint32_t WaveRingBytes = 8 * WaveBufferBytes;
constexpr uint32_t WaveBufferCount = 8;
constexpr uint32_t LastWriteOffset = WaveRingBytes - WaveBufferBytes; // 114688

extern uint8_t WaveRing[WaveRingBytes];
extern uint32_t WriteOffset;         // where the next block begins
extern uint32_t NominalPassSamples;  // DeviceRate div 30
extern uint32_t PrimedSamples;      // the silence queued ahead of the first block after the open
extern bool QueuePrimed;            // that silence is queued
extern uint32_t FrameSampleCarry;    // the part of a sample the frames so far have left over, in 1/64,000
extern uint32_t PassSamples;         // samples of the current render pass
extern uint32_t PreviousDoneCount;

// The ring's headers, header i on buffer i, and the open device (0: closed).
extern WAVEHDR WaveHeaders[WaveBufferCount];
extern HWAVEOUT WaveHandle;
extern WAVEOUTCAPSA WaveCaps;

void OpenWave();       // start-up: only when wave audio is requested
void OpenWaveDevice(); // past the request test (keys)
void CloseWave();
void ClearRing();
// The device samples of the next frame: NormalTempo ticks at DeviceRate, the
// fraction carried from frame to frame.
uint32_t NextFrameSamples();
// The bytes of one device frame: two channels of 8 or 16 bits.
uint32_t WaveFrameBytes();
// The next block's size: the frame's samples, an eighth more or less as the
// done count says. The first call after the open queues two frames of
// silence ahead of it (PrimedSamples).
uint32_t BlockSize();
void SubmitBlock();

// Closes the device without printing, clears OutputSet bit 0 and puts the
// ring and block-size state back to their start: for tests.
void ResetWave();
