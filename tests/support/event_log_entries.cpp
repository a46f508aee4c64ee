/*
 * Copies the entries before the release store, so a thread that acquires the count sees them
 * whole.
 */
#include "tests/support/event_log_entries.h"

#include <algorithm>
#include <atomic>

#include "dsp/event_log.h"

void PublishEventLog(const std::vector<uint32_t>& entries) {
    std::copy(entries.begin(), entries.end(), EventLog);
    EventCount.store(static_cast<uint32_t>(entries.size()), std::memory_order_release);
}
