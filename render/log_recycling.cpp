/*
 * Cuts the event log at a point the export, the loop search and any running render passes have all
 * passed, then shifts their positions to match.
 */
#include "render/log_recycling.h"

#include <mutex>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/loop_search.h"
#include "render/cursor.h"
#include "render/render.h"
#include "render/song_length.h"

namespace {

// A frame of emulation logs far fewer entries than half the log.
constexpr uint32_t RecycleFill = EventLogSize / 2;

uint32_t Lower(uint32_t a, uint32_t b) { return a < b ? a : b; }

} // namespace

LogRoom RecycleEventLog(bool renderPassesRun) {
    if (!HasFlags(GlobalFlags, GF::MidiFile) || CurrentSongEndRule() == SongEndRule::NoLimit || EventLogClosed())
        return LogRoom::Enough;
    if (EventCount.load(std::memory_order_acquire) < RecycleFill) return LogRoom::Enough;
    uint32_t passed = MidiFileCursor.position;
    if (LoopSearchFollowsLog()) passed = Lower(passed, KeyOnFollowerPosition());
    const std::lock_guard<std::mutex> lock(RenderLock);
    // Without render passes this equals passed, so the render cursors hold nothing back and
    // AfterRenderPass cannot result.
    const uint32_t rendered = renderPassesRun ? LowestRenderedLogPosition() : passed;
    const uint32_t start = StampIndexAtOrBefore(Lower(passed, rendered));
    if (start > 0) {
        RenderCursorsDropped(start);
        DropEventLogBefore(start);
        // The same entry now sits start places lower: position 900 with start 700 becomes 200.
        MidiFileCursor.position -= start;
        KeyOnFollowerDropped(start);
    }
    // Read again because the drop above may have brought the count below the threshold.
    const bool full = EventCount.load(std::memory_order_acquire) >= RecycleFill;
    return full && rendered < passed ? LogRoom::AfterRenderPass : LogRoom::Enough;
}
