// Puts prepared entries into the event log as the emulation would: the
// entries from the log's start, then their count published.
#pragma once

#include <cstdint>
#include <vector>

void PublishEventLog(const std::vector<uint32_t>& entries);
