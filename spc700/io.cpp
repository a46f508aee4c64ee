// The sixteen I/O registers at $00F0-$00FF. The registers keep their values in
// their own bytes of SpcRam; the behaviours below decide what a data access
// does with them.
#include "spc700/io.h"

#include "common/globals.h"
#include "dsp/dsp_writes.h"
#include "dsp/event_log.h"
#include "spc700/cpu.h"

namespace {

constexpr uint16_t ControlRegister = 0x00F1;
constexpr uint16_t DspAddressRegister = 0x00F2;
constexpr uint16_t CounterRegisters = 0x00FD; // $FD, $FE, $FF

uint8_t ReadStored(uint16_t address) { return SpcRam[address]; }

// The DSP register selected by $F2; addresses $80-$FF reach $00-$7F.
uint8_t ReadDspData(uint16_t) { return DspRegisters[SpcRam[DspAddressRegister] & 0x7Fu]; }

// A counter is cleared by reading it. Reading it while it is 0 moves time to
// the next counter increment; the increment itself happens at the tick right
// after the reading instruction. A driver that polls more than one counter
// would find another one's count on its next read: while a counter that the
// driver polls holds a count, time does not jump. A counter counts as polled
// from its first read until it increments again before it is read.
//
// Under the chip's rules a driver that has fallen behind its timer by more
// than a step (a read found two counts or more) may keep the counts it has
// read but not yet worked off, and read 0 with work to do (one tick a pass
// while a count in its memory is left): time does not jump past that work.
// From such a read on, a zero read jumps only once the driver has shown that
// it is waiting: its previous read of this counter found 0 too, and since
// then no store has changed memory, no I/O register has been written and no
// counter has been read with a count.
//
// A driver that waits on one counter alone, in a loop shorter than a tick
// (its zero read comes within the tick that the previous zero read of the
// same counter skipped to, with no other counter read and no I/O register
// written between), would only stop at every increment of the other timers,
// take the tick and read 0 again: those stops are passed over at once, the
// timers stepped exactly as they would have been (SkipForZeroRead).
uint8_t ReadCounter(uint16_t address) {
    CatchUpTimers();
    const unsigned timer = address - CounterRegisters;
    const unsigned counter = 1u << timer;
    const unsigned waitCounter = Cpu.waitCounter;
    Cpu.waitCounter = 0;
    const unsigned othersPolled = Cpu.readCounters & ~counter;
    Cpu.readCounters = static_cast<uint8_t>(Cpu.readCounters | counter);
    uint8_t count = SpcRam[address];
    if (count != 0) {
        StoreShared(SpcRam[address], 0);
        if (Cpu.chip) {
            NoteStateChange();
            if (count > 1) {
                Cpu.behindCounters = static_cast<uint8_t>(Cpu.behindCounters | counter);
                if (!Stretch.notesStores) EndStretchAfterInstruction();
            }
        }
        return count;
    }
    if (othersPolled != 0) {
        for (unsigned t = 0; t < 3; ++t)
            if ((othersPolled >> t & 1u) && SpcRam[CounterRegisters + t] != 0) return 0;
    }
    if (Cpu.behindCounters & counter) {
        if (Cpu.memoryChanged) {
            Cpu.memoryChanged = false;
            NoteStateChange();
        }
        // Stores are noted from the stretch after the one in which the
        // driver fell behind on: until then it cannot be seen waiting.
        const bool watched = Stretch.notesStores || !Stretch.running;
        if (!watched || !(Cpu.waitingCounters & counter)) {
            if (watched) Cpu.waitingCounters = static_cast<uint8_t>(Cpu.waitingCounters | counter);
            return 0;
        }
        Cpu.behindCounters = static_cast<uint8_t>(Cpu.behindCounters & ~counter);
    }
    return SkipForZeroRead(timer, waitCounter == counter);
}

void WriteIgnored(uint16_t, uint8_t) {}

void WriteStored(uint16_t address, uint8_t value) { StoreShared(SpcRam[address], value); }

// Bits 4 and 5 clear the input ports; bits 0-2 enable the timers from the next
// tick on, without resetting anything (under the chip's rules a timer whose
// bit goes from 0 to 1 starts afresh); the other bits have no effect.
void WriteControl(uint16_t, uint8_t value) {
    CatchUpTimers();
    NoteStateChange();
    if (Cpu.chip) RestartTimers(static_cast<uint8_t>(value & ~SpcRam[ControlRegister] & 0x07u));
    for (unsigned port = 0; port < 4; ++port)
        if (value & (0x10u << (port / 2))) StoreShared(SpcRam[0xF4 + port], 0);
    StoreShared(SpcRam[ControlRegister], value);
}

// A new target is taken at the divider's next reload; the steps before the
// write count with the old one.
void WriteTarget(uint16_t address, uint8_t value) {
    CatchUpTimers();
    NoteStateChange();
    StoreShared(SpcRam[address], value);
}

// The echo follower's queue (spc700/echo_region.h): a write that changes a
// register is queued here with its time, the rest go to the slow path. Out
// of line, so that a write that changes nothing costs the handler one test.
[[gnu::noinline]] void FollowDspWrite(uint8_t reg, uint8_t value) {
    const EchoTime time = InstructionEchoTime();
    if (FollowedDspValues[reg] < 0 || FollowedWriteCount == FollowedWriteQueueSize) [[unlikely]] {
        FollowDspWriteSlowly(reg, value, time);
        return;
    }
    FollowedDspValues[reg] = value;
    FollowedWrites[FollowedWriteCount++] = {time, reg, value};
}

// Handed to the DSP capture, which stamps it with PlayClock; nothing is
// stored at $F3. The chip ignores the write while $F2 has bit 7 set.
//
// The timers are caught up only when the log needs the time (most writes
// log nothing): CatchUpPlayClock, while an instruction runs; a write from
// outside the run loop, or one kept for the chip's sound (every write, with
// its time), catches them up at once. The time within the tick (a division)
// is worked out only for a write that is kept.
void WriteDspData(uint16_t, uint8_t value) {
    if (Cpu.chip && (SpcRam[DspAddressRegister] & 0x80u)) return;
    NoteStateChange();
    const uint8_t reg = static_cast<uint8_t>(SpcRam[DspAddressRegister] & 0x7Fu);
    if (KeepingDspWrites()) {
        CatchUpTimers();
        LogDspWrite(reg, value, ChipClocksIntoTick());
    } else if (!Stretch.running) {
        CatchUpTimers();
    }
    if (FollowedDspValues[reg] != value) [[unlikely]] FollowDspWrite(reg, value);
    WriteDspRegister(reg, value);
}

} // namespace

void CatchUpTimersForLog() {
    if (Stretch.running) CatchUpTimers();
}

constexpr IoReadHandler IoReadHandlers[16] = {
    ReadStored,  // $F0 test
    ReadStored,  // $F1 control
    ReadStored,  // $F2 DSP address
    ReadDspData, // $F3 DSP data
    ReadStored,  // $F4 port 0: the capture's value
    ReadStored,  // $F5 port 1
    ReadStored,  // $F6 port 2
    ReadStored,  // $F7 port 3
    ReadStored,  // $F8 general-purpose
    ReadStored,  // $F9 general-purpose
    ReadStored,  // $FA timer 0 target
    ReadStored,  // $FB timer 1 target
    ReadStored,  // $FC timer 2 target
    ReadCounter, // $FD timer 0 counter
    ReadCounter, // $FE timer 1 counter
    ReadCounter, // $FF timer 2 counter
};

constexpr IoWriteHandler IoWriteHandlers[16] = {
    WriteIgnored, // $F0 test
    WriteControl, // $F1 control
    WriteStored,  // $F2 DSP address
    WriteDspData, // $F3 DSP data
    WriteIgnored, // $F4 port 0: keeps the capture's value
    WriteIgnored, // $F5 port 1
    WriteIgnored, // $F6 port 2
    WriteIgnored, // $F7 port 3
    WriteIgnored, // $F8 general-purpose
    WriteIgnored, // $F9 general-purpose
    WriteTarget,  // $FA timer 0 target: taken at the divider's next reload
    WriteTarget,  // $FB timer 1 target
    WriteTarget,  // $FC timer 2 target
    WriteIgnored, // $FD timer 0 counter
    WriteIgnored, // $FE timer 1 counter
    WriteIgnored, // $FF timer 2 counter
};

namespace {

constexpr bool MasksAgreeWithTables() {
    for (unsigned r = 0; r < 16; ++r) {
        if (((StoredReadRegisters >> r) & 1u) != (IoReadHandlers[r] == ReadStored ? 1u : 0u)) return false;
        if (((StoredWriteRegisters >> r) & 1u) && IoWriteHandlers[r] != WriteStored) return false;
    }
    return true;
}
static_assert(MasksAgreeWithTables());

} // namespace
