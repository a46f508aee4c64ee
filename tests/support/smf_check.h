// An independent check of a Standard MIDI File as this program writes it:
// format 0, one track, 250 ticks per quarter note; the track length equal to
// the bytes after the track header; every event whole, with its own status
// byte (no running status), data bytes below $80 and a delta of at most four
// bytes; every note-off after a note-on of its channel and key; the end of
// track once, as the last event.
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct SmfSummary {
    uint32_t events = 0; // the end of track included
    uint32_t noteOns = 0;
    uint32_t noteOffs = 0;
    uint64_t lastTick = 0;
};

// Empty when the file holds to the rules above, else the first broken one
// (with its byte offset); summary describes what was read up to there.
std::string CheckSmf(std::span<const uint8_t> file, SmfSummary& summary);
