// Batch conversion holds the whole song however busy the driver: the event
// log is reused as the conversion goes. Once the log is half full, the
// entries that every reader has passed are dropped and the rest moved to its
// beginning, so that the next frame of emulation fits. The readers are the
// MIDI file's export cursor (with the settling lookahead and the song-end
// steps, which read only ahead of it), the key-on follower of the loop search
// while it follows, and the cursors of the outputs the render pass runs.
// Interactive play, and a conversion without a song length (len0), keep the
// log as it fills and closes.
#pragma once

#include <cstdint>

enum class LogRoom : uint8_t {
    Enough,          // the next frame fits, or nothing can be dropped now
    AfterRenderPass, // entries only the render cursors still hold keep the log over half full
};

// Between two runs of the emulation, in batch conversion with the MIDI file
// open and a song length in force (or its loop being looked for). With
// renderPassesRun the render thread moves its cursors, which then keep what
// they have not passed; otherwise they are carried past what is dropped.
LogRoom RecycleEventLog(bool renderPassesRun);
