/*
 * Polls the header's flags up to 5000 times, a millisecond apart, so a missing completion cannot
 * hang a test.
 */
#include "tests/support/wave_wait.h"

#include <chrono>
#include <thread>

#include "devices/wave.h"
#include "platform/wave_out.h"

bool WaitWaveBlockDone(uint32_t header) {
    for (int tries = 0; tries < 5000; ++tries) {
        if ((WaveHeaders[header].dwFlags.load() & WHDR_DONE) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
