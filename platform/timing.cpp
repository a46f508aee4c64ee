/*
 * Implements the clock, sleep and thread priority services directly on POSIX calls, with no state
 * shared between them.
 */
#include "platform/timing.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>

uint32_t MillisecondClock() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t milliseconds = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    // Keeps the low 32 bits, so the value wraps after about 49.7 days.
    return static_cast<uint32_t>(milliseconds);
}

void SleepMilliseconds(uint32_t milliseconds) {
    // Splits the time because tv_nsec must stay below one second: 1500 becomes 1 s and 500000000
    // ns.
    timespec remaining{static_cast<time_t>(milliseconds / 1000u), static_cast<long>(milliseconds % 1000u) * 1000000L};
    // A signal (the play-time SIGINT handler) interrupts the sleep; finish it.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void BeginTimerResolution() {}
void EndTimerResolution() {}

bool SetTimeCriticalPriority(std::thread& thread) {
    const int top = sched_get_priority_max(SCHED_FIFO);
    if (top < 0) return false;
    sched_param parameters{};
    parameters.sched_priority = top;
    return pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &parameters) == 0;
}
