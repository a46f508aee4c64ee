// What a Standard MIDI File holds, in two figures: its notes (note-ons with a
// velocity) and its length (the last event's time, through the file's tempo
// changes). Any bytes may be given; a file that does not parse is not valid.
#pragma once

#include <cstddef>
#include <cstdint>

struct SmfSummary {
    bool valid;
    uint32_t notes;
    uint32_t milliseconds;
};
SmfSummary SummariseSmf(const uint8_t* bytes, size_t size);
