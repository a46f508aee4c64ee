// The DSP register file as the driver writes it, and the event log of what
// matters for notes.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/dsp_registers.h"
#include "common/source_set.h"

constexpr uint32_t EventLogSize = 262144;
constexpr uint32_t TimeStampLimit = 0xFF000000; // entries at or above are register entries
// A time stamp due at this PlayClock or later closes the log instead, so that
// neither a stamp nor LastEventTime (one past the newest stamp once closed)
// ever reaches TimeStampLimit.
constexpr uint32_t ClockCloseLimit = TimeStampLimit - 1;


// A key-on logs the voice's first VoiceRegisterCount registers: VOL(L), VOL(R),
// P(L), P(H), SRCN.
constexpr uint8_t VoiceRegisterCount = 5;
// With auto a note takes its voice's volumes and source as they stand this
// long after its key-on (1 ms of PlayClock); the log carries their changes
// within it.
constexpr uint32_t SettleTicks = 64;

extern uint8_t LoggedRegisters[128];
extern uint32_t EventLog[EventLogSize];
extern std::atomic<uint32_t> EventCount;    // published with release ordering; read with acquire
extern std::atomic<uint32_t> LastEventTime; // PlayClock of the newest stamp (plus one once closed)
extern SourceSet SourceUsed;
extern SourceSet SourceKnown;

// The envelope registers and the pitch of the voice that keyed a source on
// for the first time, and the PlayClock time of that key-on (valid for the
// sources in SourceUsed). The envelope is the one that note settles to: some
// drivers write ADSR or GAIN just after KON (before the chip's key-on delay
// has passed), so writes of that voice within EnvelopeSettleTicks of the
// key-on replace the registers as they stood at it.
struct FirstKeyOn {
    uint8_t adsr1;
    uint8_t adsr2;
    uint8_t gain;
    uint16_t pitch; // 14 bits, P(H) and P(L)
    uint32_t time;
};
extern FirstKeyOn SourceFirstKeyOn[256];
constexpr uint32_t EnvelopeSettleTicks = 192; // 3 ms of PlayClock

// With auto the log also carries what the loudness of sounding notes follows:
// VOL(L), VOL(R), ADSR1, ADSR2 and GAIN of keyed-on voices whenever they
// change, and the echo's EON, EVOL(L), EVOL(R) and EFB (common/dsp_registers.h).

// A write of the DSP data port: register 0-127.
void WriteDspRegister(uint8_t reg, uint8_t value);
// The processor advances its timers, and PlayClock, lazily: a DSP write from
// a running instruction leaves them behind until the log needs the time, and
// the log calls this before it reads PlayClock (the processor sets it; it
// does nothing by default).
extern void (*CatchUpPlayClock)();
void KeyOn(uint8_t mask);
void KeyOff(uint8_t mask);
// Begins the capture (called by ResetCpu after the memory is loaded).
void StartCapture();

// The log has been closed (full, or at ClockCloseLimit); nothing more is written.
bool EventLogClosed();

// Batch conversion reuses the log once its readers have passed its oldest
// entries (render/log_recycling.h); nothing else ever drops an entry.
// The index of the time stamp at or before position (0 when there is none):
// the earliest place the log may be made to begin at without losing the time
// of the entries from position on.
uint32_t StampIndexAtOrBefore(uint32_t position);
// Drops the entries before start (a time stamp's index, or 0) and moves the
// rest to the log's beginning: entry start becomes entry 0 and EventCount
// falls by start. Only between runs of the emulation, with no reader inside
// the log; every reader's position then falls by start as well.
void DropEventLogBefore(uint32_t start);

// Empties the log and the key states: for tests.
void ResetEventLog();
