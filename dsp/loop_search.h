// Finding the song's loop in the event log. The key-ons are followed as the
// log grows (voice, pitch and source number as they stand at each key-on, and
// its time); a loop is the sequence of key-ons repeating with a fixed period
// from some point up to the present.
#pragma once

#include <cstdint>

struct KeyOnRecord {
    uint32_t time; // PlayClock ticks
    uint16_t pitch;
    uint8_t voice;
    uint8_t source;
};

constexpr uint32_t KeyOnRecordCapacity = 65536;
// Loops shorter than this are not taken for the song's loop.
constexpr uint32_t ShortestLoop = 2 * 64000;
// Two repetitions of a key-on may differ in their distance by this much
// (20 ms): a driver whose tempo does not divide its timer's ticks evenly
// starts each pass of the loop up to a tick of its own earlier or later.
constexpr uint32_t LoopTimeTolerance = 1280;

extern KeyOnRecord KeyOnRecords[KeyOnRecordCapacity];
extern uint32_t KeyOnRecordCount;

// Reads the log entries written since the last call into KeyOnRecords.
void FollowKeyOns();
// True once KeyOnRecords is full: the log is followed no further.
bool KeyOnRecordsFull();
// Every key-on before this time is recorded: the given time, or where the
// records filled up.
uint32_t KeyOnsRecordedBefore(uint32_t now);

// The log position the key-ons are followed from; KeyOnFollowerDropped
// moves it back by the entries dropped from the log's beginning.
uint32_t KeyOnFollowerPosition();
void KeyOnFollowerDropped(uint32_t entries);

struct SongLoop {
    enum Outcome : uint8_t { NotFound, Found, Unfinished } outcome;
    uint32_t start;  // time of the first key-on of the first loop
    uint32_t period; // ticks
};

// Looks for the shortest period with which the recorded key-ons repeat from
// some key-on on through the time now, over at least two periods and
// confirmTicks more. Each repetition has the same voice, pitch and source as
// the key-on one period before, at that distance (within the tolerance), and
// no repetition due before now is missing. Unfinished: the search stopped at
// its work limit and may be run again.
SongLoop FindSongLoop(uint32_t now, uint32_t confirmTicks);

// Empties the records; the next FollowKeyOns starts at the log's beginning
// with the loaded capture's DSP registers. For tests, and at the start.
void ResetLoopSearch();
