// The render thread and its frame timing.
#pragma once

#include <cstdint>

#include "common/globals.h"

void StartRenderThread();
void StopRenderThread();

// Frames last 33 ms plus 1,409,286,144 / 2^32 ms (0.328125 ms) on average:
// each frame adds the step to a 32-bit fraction, and a carry out of it makes
// that frame 34 ms. A frame advances the play position by NormalTempo, 2,133
// ticks of the 64 kHz clock, which are 33.328125 ms: the frames last exactly
// the time they advance, so play keeps the song's speed.
constexpr uint32_t FrameFractionStep = 1409286144;
constexpr uint32_t TicksPerMillisecond = 64;
static_assert(FrameFractionStep ==
                  (static_cast<uint64_t>(NormalTempo - 33 * TicksPerMillisecond) << 32) / TicksPerMillisecond,
              "a frame of 33 ms and the fraction must last the 2,133 ticks it advances");
constexpr uint32_t MinimumFrameSleepMs = 8;
constexpr uint32_t RenderStopWaitMs = 4000;

// The thread's private pacing state: the absolute due time of the next frame
// on the millisecond clock and the frame fraction.
struct FrameClock {
    uint32_t nextDue;
    uint32_t fraction;
};

// The length of the next frame (33 or 34 ms), advancing the fraction.
uint32_t NextFrameLength(uint32_t& fraction);
// Moves the due time on by whole frames until it lies ahead of now and returns
// how long to sleep: until the due time, but at least 8 ms.
uint32_t ScheduleNextFrame(FrameClock& clock, uint32_t now);
// One frame's advance: PlayPosition + PlayStep (0 when negative), stored only
// when it does not pass PlayClock; a compare-and-exchange, so that a seek stored
// by the main thread meanwhile is not overwritten. False when the step would
// pass PlayClock and the position stays.
bool AdvancePlayPosition();

// True between the start and the stop of the thread.
bool RenderThreadRunning();
