// The render pass and the wave mixer.
#pragma once

#include <cstdint>
#include <mutex>

constexpr uint32_t MixBufferSize = 4095;
constexpr uint32_t NoteTableSize = 25087;
constexpr uint32_t JumpThreshold = 12798;

extern int32_t MixBuffer[MixBufferSize];
extern int16_t SineTable[1024];
extern uint8_t NoteTable[NoteTableSize];
extern std::mutex RenderLock; // the one lock

void RenderInit();
void RenderPass();
void StartPreview(uint32_t source);
void StartTune();
