// How much of the song the MIDI file holds. A length, from the option len# or
// from the capture's tag, ends the file at length + fade. Without one, the
// song's loop is looked for in the event log while the emulation runs: the
// file then holds the intro, two loops and a fade. Without a loop it holds
// what is logged, at most ten minutes.
#pragma once

#include <cstdint>

#include "capture/id666_tag.h"

constexpr uint32_t TicksPerSecond = 64000;
constexpr uint32_t LoopFadeTicks = 10 * TicksPerSecond;     // the fade after a found loop, or without a tagged fade
constexpr uint32_t UnloopedSongLimit = 600 * TicksPerSecond; // no loop found: the file ends here at the latest
constexpr uint32_t FadeStepsPerSecond = 4;
constexpr uint8_t FadeController = 11; // expression

enum class SongEndRule : uint8_t {
    NoLimit,     // the file holds what is played until it is closed
    Length,      // the file ends at SongEndTime
    SearchLoop,  // the loop is being looked for
};

// Where the decided end came from.
enum class SongEndSource : uint8_t { None, Option, TagLength, TagLoop, FoundLoop, Limit };

// Decides the rule from len# and the loaded tag. Called when the MIDI file opens.
void ChooseSongLength();
// Follows the event log while the loop is looked for, and decides once it is
// found, once ten minutes have been emulated, or once the emulation has ended.
void FollowSongLength();

// Gives up a loop search that holds the export back (fast mode): the file
// then holds what is exported until it is closed. True when it did.
bool ReleaseExportHold();

// The song's loop where it is known: the tag's (intro and loop lengths), or
// the one the loop search found. The search also runs, for the loop alone,
// on a song whose length the tag or len# gives. start and end are the times
// of the loop's first pass.
bool SongLoopKnown(uint32_t& start, uint32_t& end);
// The loop search is following the event log's key-ons: a reader of the log.
bool LoopSearchFollowsLog();

SongEndRule CurrentSongEndRule();
SongEndSource CurrentSongEndSource();
uint32_t SongFadeStart(); // with SongEndRule::Length
uint32_t SongEndTime();   // with SongEndRule::Length

// The furthest time the export may reach: while the loop is looked for in
// fast mode, the time up to which the search has ruled out an earlier fade.
uint32_t ExportLimit(uint32_t playPosition);
// In fast mode the play position follows the emulation: to the newest time
// stamp, and to the song's end once the emulation has passed it.
uint32_t FastPlayTarget(uint32_t lastEventTime);

// The fade's expression steps, in order: the next one due before `before`.
struct FadeStep {
    uint32_t time;
    uint8_t value;
};
bool TakeFadeStep(uint32_t before, FadeStep& step);

// The tag's texts as meta events with delta 0 (track name: the title; text
// events: game, artist, comment); returns the bytes written.
constexpr uint32_t TagEventsCapacity = 4 * (TagTextSize + 8);
uint32_t BuildTagEvents(uint8_t* out, uint32_t capacity);

// The file has been completed at the song's end.
void MarkSongWritten();
bool SongWritten();

// At the file's closing: when the file ends before the song's end because the
// event log was full (it closed before the song's end, or before its loop
// search had decided, and the export has followed play to its end), says so
// ("! ...").
// fileEnd: the time the file's notes end at. The answer is kept for the
// program's exit status.
void ReportSongCutShort(uint32_t fileEnd);
bool SongCutShort();

void ResetSongLength();
