// The echo buffer as the driver sees it. On the chip the S-DSP writes its
// echo into the sound RAM at ESA for EDL's length while FLG's bit 5 is clear,
// and a driver that reads there (or keeps data or code there) finds what the
// echo wrote. The emulation keeps an S-DSP of its own for that, fed with the
// driver's DSP writes at their times (as dsp/dsp_writes stamps them: the
// chip's clocks with exact, the default timing's otherwise) and run lazily:
// only when the processor reads, stores or decodes a byte the echo may write
// (EchoMark in StoreMarks), when the driver moves the echo region (ESA, EDL,
// FLG's echo-write bit) or when its queue of writes is full. A driver that
// never touches its echo region pays one queued write for each DSP write.
//
// The S-DSP runs on a copy of the sound RAM taken as it catches up, and what
// its echo wrote goes back into SpcRam byte by byte (forgetting decoded code
// there), so the render thread's reads of SpcRam stay atomic. The RAM under
// the I/O registers ($00F0-$00FF), which the processor never sees, is the
// echo's own. $FFC0-$FFFF is RAM like the rest (no boot ROM is mapped).
#pragma once

#include <cstdint>

// The capture's start (ResetCpu, after the event log's start): the S-DSP as
// the capture's registers start it, the echo region marked.
void StartEchoRegion();
// Nothing followed and nothing marked (ResetCpuState).
void ResetEchoRegion();
// Times are chip clocks since the load, as the DSP write log has them
// (InstructionChipClock in spc700/io.h).
//
// A write of the DSP data port (reg 0-127) at clock. Only writes that change
// something are queued (the I/O handler tests first): the value last queued
// for each register, -1 for those whose every write acts.
extern int16_t FollowedDspValues[128];
void QueueFollowedDspWrite(uint8_t reg, uint8_t value, uint64_t clock);
// The processor is about to read, store or run a byte marked EchoMark at
// clock: the echo's writes due before it land in SpcRam first. Returns
// whether decoded code was forgotten on the way (the region grew over it).
bool CatchUpEchoWrites(uint64_t clock);

// For tests: the bytes marked now (up to three spans), and the S-DSP runs
// made since the start.
struct EchoSpan {
    uint16_t start;
    uint32_t length;
};
struct EchoRegionState {
    EchoSpan spans[3];
    unsigned spanCount;
    uint64_t runs;
};
EchoRegionState CurrentEchoRegion();
