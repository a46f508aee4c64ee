// Sound drivers shaped like the ones in real captures, built with the code
// emitter, for the output checks and the emulation benchmarks. Each waits for
// a timer, does a driver's amount of work per timer step and keys a short tune
// of notes on and off; after the tune it goes on working and polling without
// logging anything, so that a conversion ends a minute later.
//
//   timer-500hz     timer 0 at target $10, about 300 instructions per step,
//                   10 shadow bytes copied to the DSP through $F2/$F3, an
//                   idle loop MOV Y,$FD / BEQ
//   tempo-div-mul   timer 0 at $24 and timer 1 at $80, about 620 instructions
//                   per step, tempo arithmetic with DIV and MUL
//   envelope-12khz  timer 2 at target 5 (12.8 kHz) polled for envelope steps
//   port-polling    like timer-500hz, and the four ports read on every pass
//   timer-edges     target writes while counting, timers switched on and
//                   off, counters read by MOVW, BBS and CBNE, DSP addresses
//                   with bit 7 set, and a zero read with every timer off
//   lagging         timer 0 at target 2 (4 kHz) with more work per step than
//                   the chip's 256 cycles: a note each LaggingPassesPerNote
//                   passes of LaggingPassCycles chip cycles each
//   tick-counter    timer 0 at target $40 (125 Hz); port 0 polled twice,
//                   then $FD added into a count in memory and one tick run
//                   per pass while the count is not 0; a key-on tick takes
//                   4.9 timer steps, the others 0.38 of one
//   tick-accumulator timer 2 at target 8 read once a pass of
//                   AccumulatorPassCycles (12 counts), added into an
//                   accumulator of which 64 counts make a tick
//   unread-timer    timer-500hz with timer 2 at target 5 running beside it,
//                   its counter never read
//   busy-voices     timer 0 at $10 (500 Hz), on every count a tempo
//                   accumulator and an 8-voice pass, a call each, with MUL,
//                   DIV and pitch writes
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tests/support/capture_builder.h"

struct DriverFixture {
    const char* name;
    void (*build)(CaptureBuilder& capture);
};

std::span<const DriverFixture> DriverFixtures();
const DriverFixture* FindDriverFixture(const std::string& name);

// The lagging driver's loop pass, once it is behind its timer (the counter
// read finds a step waiting every time): cycles with the chip's counts.
constexpr uint32_t LaggingPassCycles = 336;
constexpr uint32_t LaggingKeyOnOffset = 62; // the KON write's start within a pass
constexpr uint32_t LaggingPassesPerNote = 64;
constexpr uint32_t LaggingNotes = 24;

// The tick-counter driver: key-on m (from 0) comes in the tick of timer 0's
// count 1 + m x TickCounterTicksPerNote, TickCounterKeyOnOffset cycles after
// the start of the read that takes that count; a pass of its waiting loop is
// TickCounterIdlePass cycles.
constexpr uint8_t TickCounterTarget = 0x40;
constexpr uint32_t TickCounterStepCycles = 128u * TickCounterTarget;
constexpr uint8_t TickCounterTicksPerNote = 8;
constexpr uint32_t TickCounterKeyOnOffset = 50;
constexpr uint32_t TickCounterIdlePass = 24;
constexpr uint32_t TickCounterNotes = 24;

// The tick-accumulator driver: its first read of timer 2's counter starts at
// AccumulatorFirstRead, every later one AccumulatorPassCycles on, and the
// key-on write AccumulatorKeyOnOffset cycles after a read.
constexpr uint32_t AccumulatorFirstRead = 186;
constexpr uint32_t AccumulatorPassCycles = 1536;
constexpr uint32_t AccumulatorKeyOnOffset = 64;
constexpr uint32_t AccumulatorCountsPerTick = 64;
constexpr uint32_t AccumulatorTicksPerNote = 8;
constexpr uint32_t AccumulatorNotes = 24;

// A driver that keys voice 0 on every 16,000 ticks (a quarter of a second:
// timer 0 at target 250, eight of its counts) with a one-shot sample of 64
// samples at pitch $1000, so that each note is a burst of 2 ms and silence
// until the next. The voice's volumes are left +64 and right -64 (opposite
// signs), its GAIN full, the main volumes $7F and echo writes off, so that
// the chip plays it as it stands.
constexpr double QuarterNoteTicks = 16000.0;
void BuildQuarterSecondNotes(CaptureBuilder& capture);
