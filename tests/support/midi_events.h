// Reads back a format-0 Standard MIDI File as this program writes it: every
// event of its one track with its absolute tick, meta events included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MidiEvent {
    uint32_t tick;
    std::vector<uint8_t> bytes; // status and data; a meta event: FF, its type, then its data
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);
// The events of the track; ok is false when the header, the track length or
// an event is malformed (the events read so far are returned).
std::vector<MidiEvent> ReadMidiEvents(const std::vector<uint8_t>& file, bool& ok);

// Every track of a format 0 or 1 file; ok is false when the header, a track
// chunk or an event is malformed.
struct MidiFileTracks {
    int format = -1;
    int division = 0;
    std::vector<std::vector<MidiEvent>> tracks;
};
MidiFileTracks ReadMidiTracks(const std::vector<uint8_t>& file, bool& ok);
// Seconds from the file's start at a tick, by the tempo events of its first track.
double SecondsAtTick(const MidiFileTracks& file, uint32_t tick);
