// Every write the driver makes to the DSP's registers, with its time, for the
// S-DSP that makes the sampled audio and the audio files: the event log keeps
// only what notes need, the chip's sound needs all of it (envelopes, echo,
// noise, main volume). The writes are kept in a fixed log beside the event
// log, filled by the emulation and read by the audio outputs.
#pragma once

#include <atomic>
#include <cstdint>

// A write at PlayClock tick `tick`, chipClock (0-15) of the chip's 16 clocks
// into that tick: with exact the chip's own time of the write, in the default
// timing the time the default's faster processor gives it.
struct DspWriteRecord {
    uint32_t tick;
    uint8_t chipClock;
    uint8_t reg; // 0-127
    uint8_t value;
    uint8_t unused;
};
static_assert(sizeof(DspWriteRecord) == 8);

constexpr uint32_t ChipClocksPerTick = 16;
// 2,097,152 writes (16 MB, touched only as far as it fills): a driver that
// changes 5,000 registers a second fills it in seven minutes. A write that
// stores the value a register already holds does nothing on the chip and is
// not kept, but for KON, KOF and ENDX, whose writes act, and the two bytes of
// each voice that the chip itself writes.
constexpr uint32_t DspWriteLogSize = 1u << 21;

extern DspWriteRecord DspWriteLog[DspWriteLogSize];
extern std::atomic<uint32_t> DspWriteCount; // published with release ordering
// The register file as the capture holds it (KON as saved, ENDX as saved),
// for the S-DSP's start.
extern uint8_t DspStartRegisters[128];

// The log is kept only while some output wants it (sampled audio through the
// S-DSP, an audio file): a MIDI conversion spends nothing on it.
void KeepDspWrites(bool keep);
extern bool DspWritesKept;
inline bool KeepingDspWrites() { return DspWritesKept; }

// Whether a write to reg acts even when it stores the value the register
// holds (KON, KOF, ENDX, and the bytes the chip writes itself).
bool DspWriteActsAlways(uint8_t reg);

// A write of the DSP data port, from the I/O handler.
void LogDspWrite(uint8_t reg, uint8_t value, uint32_t chipClock);
// The start of capture (StartCapture): the saved registers, an empty log.
void StartDspWriteLog(const uint8_t registers[128]);
// Full: later writes are dropped (the audio then keeps the registers as they
// stood).
bool DspWriteLogFull();
// Drops the writes before `first` (all of them read) and moves the rest to
// the log's beginning: between runs of the emulation only.
void DropDspWritesBefore(uint32_t first);

// Empties the log and stops keeping it: for tests.
void ResetDspWriteLog();
