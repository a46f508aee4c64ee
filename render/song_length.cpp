#include "render/song_length.h"

#include <cstdio>
#include <cstring>

#include "common/console_output.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/loop_search.h"

namespace {

// Song ends beyond this are clamped (an option) or not usable (a tag): it
// keeps every end well below the time stamps' limit.
constexpr uint64_t LatestSongEnd = 0xF0000000u;
constexpr uint32_t SearchInterval = TicksPerSecond; // emulated time between two loop searches
constexpr uint32_t LoopsWritten = 2;
constexpr uint8_t FullExpression = 127;
constexpr uint32_t MillisecondTicks = TicksPerSecond / 1000;

struct SongLengthState {
    SongEndRule rule;
    SongEndSource source;
    uint32_t fadeStart;
    uint32_t end;
    uint32_t searchedUpTo; // no loop search ending before this can still succeed
    uint32_t nextSearch;   // PlayClock of the next loop search
    uint32_t exportLimit;  // the furthest limit given to the export
    uint32_t fadeSteps;    // steps of the fade after the first (0: no fade)
    uint32_t fadeStepsTaken;
    bool written;
    bool searchEndedByFullLog; // the loop search gave up at the closing of the log
    bool cutShort;
    bool loopSearchForMarks; // a length is decided; the loop is looked for only to mark it
    bool loopKnown;
    uint32_t loopStart;
    uint32_t loopEnd;
};

SongLengthState State{};

void SetLength(uint64_t fadeStart, uint64_t fade, SongEndSource source) {
    if (fadeStart > LatestSongEnd) fadeStart = LatestSongEnd;
    if (fadeStart + fade > LatestSongEnd) fade = LatestSongEnd - fadeStart;
    State.rule = SongEndRule::Length;
    State.source = source;
    State.fadeStart = static_cast<uint32_t>(fadeStart);
    State.end = static_cast<uint32_t>(fadeStart + fade);
    const uint64_t steps = fade * FadeStepsPerSecond / TicksPerSecond;
    State.fadeSteps = fade == 0 ? 0 : steps == 0 ? 1 : static_cast<uint32_t>(steps);
    State.fadeStepsTaken = 0;
}

void KnowLoop(uint64_t start, uint64_t end) {
    if (end <= start || end > LatestSongEnd) return;
    State.loopKnown = true;
    State.loopStart = static_cast<uint32_t>(start);
    State.loopEnd = static_cast<uint32_t>(end);
}

// A tagged length counts only when the song it gives ends in reach.
bool Usable(uint64_t length, uint64_t fade) { return length > 0 && length + fade <= LatestSongEnd; }

void TakeTagLength(const CaptureTag& tag) {
    const uint64_t tagFade = tag.fadeTicks != 0 ? tag.fadeTicks : uint64_t{tag.fadeMilliseconds} * MillisecondTicks;
    const uint64_t fadeOrDefault = tagFade != 0 ? tagFade : LoopFadeTicks;
    if (SongLengthOption > 0) {
        SetLength(uint64_t{static_cast<uint32_t>(SongLengthOption)} * TicksPerSecond, fadeOrDefault, SongEndSource::Option);
        State.loopSearchForMarks = true;
        return;
    }
    // xid6 with a loop: intro, the loops, the end.
    const uint64_t loops = tag.loopCount != 0 ? tag.loopCount : LoopsWritten;
    const uint64_t looped = uint64_t{tag.introTicks} + loops * tag.loopTicks + tag.endTicks;
    if (tag.loopTicks != 0 && Usable(looped, fadeOrDefault)) {
        SetLength(looped, fadeOrDefault, SongEndSource::TagLoop);
        KnowLoop(tag.introTicks, uint64_t{tag.introTicks} + tag.loopTicks);
        return;
    }
    // xid6 without a loop holds the whole play length in its intro.
    if (tag.loopTicks == 0 && Usable(tag.introTicks, tagFade)) {
        SetLength(uint64_t{tag.introTicks} + tag.endTicks, tagFade, SongEndSource::TagLength);
        State.loopSearchForMarks = true;
        return;
    }
    const uint64_t played = uint64_t{tag.playSeconds} * TicksPerSecond;
    if (Usable(played, tagFade)) {
        SetLength(played, tagFade, SongEndSource::TagLength);
        State.loopSearchForMarks = true;
        return;
    }
    State.rule = SongEndRule::SearchLoop;
}

// A loop is taken only once its fade has been emulated too, so a search that
// found nothing up to some time rules out fades that start before that time
// less the fade: the export may go that far.
uint32_t SafeExportTime() { return State.searchedUpTo > LoopFadeTicks ? State.searchedUpTo - LoopFadeTicks : 0; }

// Only in fast mode does the export follow the emulation closely enough to
// pass a loop's fade before the search finds it; in real-time play the
// emulation runs far ahead.
bool ExportHeld() { return State.rule == SongEndRule::SearchLoop && HasFlags(GlobalFlags, GF::Fast); }

bool EmulationOver() { return !HasFlags(GlobalFlags, GF::Emulating) || EventLogClosed(); }

// With a length decided, the loop is looked for only to mark it: until the
// emulation reaches the fade, confirmed over the 10 seconds after its two
// periods as when it decides the length; at the fade a loop repeating up to
// there counts.
void FollowLoopForMarks() {
    FollowKeyOns();
    const uint32_t now = KeyOnsRecordedBefore(PlayClock.load(std::memory_order_acquire));
    const bool last = now >= State.fadeStart || EmulationOver() || KeyOnRecordsFull();
    if (now < State.nextSearch && !last) return;
    const SongLoop loop = FindSongLoop(now, last ? 0 : LoopFadeTicks);
    if (loop.outcome == SongLoop::Found) {
        KnowLoop(loop.start, uint64_t{loop.start} + loop.period);
        State.loopSearchForMarks = false;
        return;
    }
    if (loop.outcome == SongLoop::Unfinished) return; // again after the next frame
    State.nextSearch = now + SearchInterval;
    if (last) State.loopSearchForMarks = false;
}

void PutText(uint8_t*& out, const uint8_t* limit, uint8_t type, const char* text) {
    const size_t length = strnlen(text, TagTextSize - 1);
    if (length == 0 || static_cast<size_t>(limit - out) < length + 5) return;
    *out++ = 0x00; // delta
    *out++ = 0xFF;
    *out++ = type;
    if (length >= 0x80) *out++ = static_cast<uint8_t>(0x80 | length >> 7);
    *out++ = static_cast<uint8_t>(length & 0x7F);
    std::memcpy(out, text, length);
    out += length;
}

} // namespace

void ChooseSongLength() {
    State = SongLengthState{};
    ResetLoopSearch();
    if (SongLengthOption == 0) return; // no limit
    TakeTagLength(LoadedTag);
}

void FollowSongLength() {
    if (State.rule == SongEndRule::Length && State.loopSearchForMarks) FollowLoopForMarks();
    if (State.rule != SongEndRule::SearchLoop) return;
    FollowKeyOns();
    const uint32_t now = KeyOnsRecordedBefore(PlayClock.load(std::memory_order_acquire));
    const bool over = EmulationOver();
    if (now >= State.nextSearch || over) {
        const SongLoop loop = FindSongLoop(now, LoopFadeTicks);
        if (loop.outcome == SongLoop::Found) {
            uint64_t fadeStart = uint64_t{loop.start} + uint64_t{LoopsWritten} * loop.period;
            if (fadeStart < State.exportLimit) fadeStart = State.exportLimit; // never behind the export
            SetLength(fadeStart, LoopFadeTicks, SongEndSource::FoundLoop);
            KnowLoop(loop.start, uint64_t{loop.start} + loop.period);
            return;
        }
        if (loop.outcome == SongLoop::NotFound) State.searchedUpTo = now;
        State.nextSearch = now + SearchInterval;
    }
    if (now >= UnloopedSongLimit - LoopFadeTicks || KeyOnRecordsFull()) {
        const uint32_t fadeStart = State.exportLimit > UnloopedSongLimit - LoopFadeTicks
                                       ? State.exportLimit
                                       : UnloopedSongLimit - LoopFadeTicks;
        SetLength(fadeStart, LoopFadeTicks, SongEndSource::Limit);
        return;
    }
    if (over) { // the whole log, as it is
        State.rule = SongEndRule::NoLimit;
        State.searchEndedByFullLog = EventLogClosed();
    }
}

bool ReleaseExportHold() {
    if (!ExportHeld()) return false;
    State.rule = SongEndRule::NoLimit;
    State.searchEndedByFullLog = EventLogClosed();
    return true;
}

bool SongLoopKnown(uint32_t& start, uint32_t& end) {
    start = State.loopStart;
    end = State.loopEnd;
    return State.loopKnown;
}

bool LoopSearchFollowsLog() {
    const bool searching = State.rule == SongEndRule::SearchLoop ||
                           (State.rule == SongEndRule::Length && State.loopSearchForMarks);
    return searching && !KeyOnRecordsFull();
}

SongEndRule CurrentSongEndRule() { return State.rule; }
SongEndSource CurrentSongEndSource() { return State.source; }
uint32_t SongFadeStart() { return State.fadeStart; }
uint32_t SongEndTime() { return State.end; }

uint32_t ExportLimit(uint32_t playPosition) {
    const uint32_t limit = ExportHeld() && playPosition > SafeExportTime() ? SafeExportTime() : playPosition;
    if (limit > State.exportLimit) State.exportLimit = limit;
    return limit;
}

uint32_t FastPlayTarget(uint32_t lastEventTime) {
    if (State.rule != SongEndRule::Length || State.written || lastEventTime >= State.end) return lastEventTime;
    return PlayClock.load(std::memory_order_acquire) >= State.end ? State.end : lastEventTime;
}

bool TakeFadeStep(uint32_t before, FadeStep& step) {
    if (State.rule != SongEndRule::Length || State.fadeSteps == 0 || State.fadeStepsTaken > State.fadeSteps)
        return false;
    const uint64_t k = State.fadeStepsTaken;
    const uint64_t fade = State.end - State.fadeStart;
    const auto time = static_cast<uint32_t>(State.fadeStart + fade * k / State.fadeSteps);
    if (time >= before) return false;
    step.time = time;
    step.value = static_cast<uint8_t>(FullExpression * (State.fadeSteps - k) / State.fadeSteps);
    ++State.fadeStepsTaken;
    return true;
}

uint32_t BuildTagEvents(uint8_t* out, uint32_t capacity) {
    constexpr uint8_t TrackName = 0x03, Text = 0x01;
    uint8_t* position = out;
    const uint8_t* limit = out + capacity;
    PutText(position, limit, TrackName, LoadedTag.title);
    PutText(position, limit, Text, LoadedTag.game);
    PutText(position, limit, Text, LoadedTag.artist);
    PutText(position, limit, Text, LoadedTag.comment);
    return static_cast<uint32_t>(position - out);
}

void MarkSongWritten() { State.written = true; }
bool SongWritten() { return State.written; }

void ReportSongCutShort(uint32_t fileEnd) {
    // In fast mode the export follows the emulation; otherwise it has followed
    // play to the log's end once play has reached it.
    const bool exportedToLogEnd = HasFlags(GlobalFlags, GF::Fast) || PlayPosition.load(std::memory_order_acquire) + 1 >=
                                                                        LastEventTime.load(std::memory_order_acquire);
    if (State.written || !EventLogClosed() || !exportedToLogEnd) return;
    const bool lengthMissed =
        State.rule == SongEndRule::Length && LastEventTime.load(std::memory_order_acquire) <= State.end;
    if (!lengthMissed && !State.searchEndedByFullLog && State.rule != SongEndRule::SearchLoop) return;
    State.cutShort = true;
    char line[128];
    if (State.rule == SongEndRule::Length)
        std::snprintf(line, sizeof line, "! The event log is full: the MIDI file ends at %u s, before the song's end at %u s",
                      fileEnd / TicksPerSecond, State.end / TicksPerSecond);
    else
        std::snprintf(line, sizeof line, "! The event log is full: the MIDI file ends at %u s, before the song's end",
                      fileEnd / TicksPerSecond);
    PrintLine(line);
}

bool SongCutShort() { return State.cutShort; }

void ResetSongLength() {
    State = SongLengthState{};
    ResetLoopSearch();
}
