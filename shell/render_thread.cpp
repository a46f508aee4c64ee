#include "shell/render_thread.h"

#include <atomic>
#include <chrono>
#include <semaphore>
#include <system_error>
#include <thread>

#include "common/globals.h"
#include "platform/timing.h"
#include "render/render.h"
#include "common/console_output.h"

namespace {

std::thread RenderThread;
// Released by the thread procedure just before it returns, so that the stop
// can wait for the end with a time limit.
std::binary_semaphore RenderThreadEnded{0};
// The thread is created held at this gate and let go once its priority is set.
std::atomic<bool> RenderThreadResumed{false};
// The thread waits for its next frame on this; the stop releases it (after
// setting the exit request), so that the thread ends at once instead of
// sleeping out its frame.
std::binary_semaphore RenderThreadWake{0};

void RenderThreadProcedure() {
    RenderThreadResumed.wait(false, std::memory_order_acquire);
    FrameClock clock{MillisecondClock(), 0};
    // Play starts with the first frame that advances: frames before it
    // (the emulation not yet a frame ahead) would give the wave device blocks
    // that cover no ticks, and put the song late by them.
    bool playing = false;
    for (;;) {
        const uint32_t flags = GlobalFlags.load(std::memory_order_acquire);
        if ((flags & (GF::Paused | GF::ExitRequest)) == 0) {
            if (AdvancePlayPosition()) playing = true;
            if (playing) RenderPass();
        } else if ((flags & GF::ExitRequest) != 0) {
            break;
        }
        SetFlags(GlobalFlags, GF::FrameElapsed);
        // Woken early only by the stop: the loop then sees the exit request.
        (void)RenderThreadWake.try_acquire_for(std::chrono::milliseconds(ScheduleNextFrame(clock, MillisecondClock())));
    }
    RenderThreadEnded.release();
}

} // namespace

uint32_t NextFrameLength(uint32_t& fraction) {
    const uint32_t before = fraction;
    fraction += FrameFractionStep;
    return fraction < before ? 34u : 33u;
}

uint32_t ScheduleNextFrame(FrameClock& clock, uint32_t now) {
    int32_t late = static_cast<int32_t>(now - clock.nextDue);
    do {
        const uint32_t length = NextFrameLength(clock.fraction);
        clock.nextDue += length;
        late -= static_cast<int32_t>(length);
    } while (late > 0);
    const uint32_t ahead = static_cast<uint32_t>(-late);
    return ahead < MinimumFrameSleepMs ? MinimumFrameSleepMs : ahead;
}

bool AdvancePlayPosition() {
    const uint32_t step = static_cast<uint32_t>(PlayStep.load(std::memory_order_acquire));
    uint32_t position = PlayPosition.load(std::memory_order_acquire);
    for (;;) {
        const int32_t sum = static_cast<int32_t>(position + step);
        const uint32_t next = sum < 0 ? 0u : static_cast<uint32_t>(sum);
        if (next > PlayClock.load(std::memory_order_acquire)) return false;
        if (PlayPosition.compare_exchange_weak(position, next, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    }
}

bool RenderThreadRunning() { return RenderThread.joinable(); }

void StartRenderThread() {
    if (RenderThread.joinable()) return;
    PrintLine("Starting play");
    RenderThreadResumed.store(false, std::memory_order_release);
    while (RenderThreadEnded.try_acquire()) {
    }
    while (RenderThreadWake.try_acquire()) {
    }
    try {
        RenderThread = std::thread(RenderThreadProcedure);
    } catch (const std::system_error&) {
        PrintLine("Could not start the render thread !");
        return;
    }
    SetTimeCriticalPriority(RenderThread);
    BeginTimerResolution();
    RenderThreadResumed.store(true, std::memory_order_release);
    RenderThreadResumed.notify_one();
}

void StopRenderThread() {
    if (!RenderThread.joinable()) return;
    PrintLine("Stopping play");
    SetFlags(GlobalFlags, GF::Paused | GF::ExitRequest);
    RenderThreadWake.release();
    if (RenderThreadEnded.try_acquire_for(std::chrono::milliseconds(RenderStopWaitMs))) {
        RenderThread.join();
    } else {
        // A thread stuck in a render pass cannot be ended from outside; leave
        // it behind and go on with the shut-down: the process exit ends it.
        RenderThread.detach();
    }
    EndTimerResolution();
}
