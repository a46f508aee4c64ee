// Timing and thread services: the millisecond clock, sleeping, the system
// timer resolution and the time-critical thread priority.
#pragma once

#include <cstdint>
#include <thread>

// Milliseconds on a monotonic clock; the value wraps modulo 2^32, so callers
// compare two readings by their signed 32-bit difference.
uint32_t MillisecondClock();
void SleepMilliseconds(uint32_t milliseconds);

// Asks for a 1 ms system timer resolution and gives it back. Linux timers
// already wake with sub-millisecond precision, so both do nothing; they keep
// the pairing of the request and its release at the call sites.
void BeginTimerResolution();
void EndTimerResolution();

// Raises the thread to real-time (time-critical) scheduling. Where the system
// does not allow it (no privilege, or no real-time scheduling), the thread
// keeps its normal priority and nothing is reported; returns whether it took.
bool SetTimeCriticalPriority(std::thread& thread);
