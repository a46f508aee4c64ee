// The echo buffer as the driver sees it. On the chip the S-DSP writes its
// echo into the sound RAM at ESA for EDL's length while FLG's bit 5 is clear,
// and a driver that reads there (or keeps data or code there) finds what the
// echo wrote. The emulation keeps an S-DSP of its own for that, fed with the
// driver's DSP writes at their times (as dsp/dsp_writes stamps them: the
// chip's clocks with exact, the default timing's otherwise) and run lazily:
// only when the processor reads, stores or decodes a byte the echo may write
// (EchoMark in StoreMarks), when the driver moves the echo region (ESA, EDL,
// FLG's echo-write bit) or when its queue of writes is full. A driver that
// never touches its echo region pays one queued write for each register
// change; if the queue fills before the driver has once touched the region
// (2,097,152 changes: seven minutes at 5,000 a second), the follower stops
// for the rest of the run instead of running the S-DSP over all that time,
// and the region keeps what the driver stored there.
//
// The S-DSP runs on a copy of the sound RAM taken as it catches up (its
// voices read their samples as they stand then), and what its echo wrote
// goes back into SpcRam byte by byte (forgetting decoded code there), so the
// render thread's reads of SpcRam stay atomic. The RAM under
// the I/O registers ($00F0-$00FF), which the processor never sees, is the
// echo's own. $FFC0-$FFFF is RAM like the rest (no boot ROM is mapped).
#pragma once

#include <cstdint>

// A time as the processor gives it, turned into the chip clocks the DSP
// write log stamps (PlayClock ticks of 16 clocks, and the clocks into the
// tick) only when the S-DSP runs: the PlayClock tick, and the cycles from
// the next tick's time to the running instruction's start (0 or more when
// ticks are due that have not been performed yet).
struct EchoTime {
    uint32_t tick;
    int32_t sinceNextTick;
};

// The capture's start (ResetCpu, after the event log's start), with the
// cycles of a tick in force: the S-DSP as the capture's registers start it,
// the echo region marked.
void StartEchoRegion(uint32_t tickCycles);
// Nothing followed and nothing marked (ResetCpuState).
void ResetEchoRegion();
// The marks set again over the region, after ForgetAllCode has cleared
// StoreMarks.
void MarkEchoRegionAgain();

// The queue of DSP writes not yet run, filled by the I/O handler
// (FollowDspWrite in spc700/io.cpp). Only writes that change something are
// queued: FollowedDspValues holds the value last queued for each register,
// -1 for those that take FollowDspWriteSlowly (the writes that act whatever
// they store, the echo region's registers, a full queue, nothing followed).
struct FollowedDspWrite {
    EchoTime time;
    uint8_t reg;
    uint8_t value;
};
// 2,097,152 writes (24 MB, touched only as far as it fills), as many as the
// DSP write log holds.
constexpr uint32_t FollowedWriteQueueSize = 1u << 21;
extern FollowedDspWrite FollowedWrites[FollowedWriteQueueSize];
extern uint32_t FollowedWriteCount;
extern int16_t FollowedDspValues[128];
void FollowDspWriteSlowly(uint8_t reg, uint8_t value, EchoTime time);

// The processor is about to read, store or run a byte marked EchoMark: the
// echo's writes due before time land in SpcRam first. Returns whether
// decoded code was forgotten on the way (the region grew over it).
bool CatchUpEchoWrites(EchoTime time);

// For tests: the bytes marked now (up to three spans), the S-DSP runs made
// since the start, and the chip clock it has run to.
struct EchoSpan {
    uint16_t start;
    uint32_t length;
};
struct EchoRegionState {
    EchoSpan spans[3];
    unsigned spanCount;
    uint64_t runs;
    uint64_t clock;
    bool following;
};
EchoRegionState CurrentEchoRegion();
