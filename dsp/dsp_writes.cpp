#include "dsp/dsp_writes.h"

#include <cstring>

#include "common/globals.h"
#include "sdsp/sdsp.h"

DspWriteRecord DspWriteLog[DspWriteLogSize];
std::atomic<uint32_t> DspWriteCount{0};
uint8_t DspStartRegisters[128];

namespace {

// The value last written to each register, to leave out writes that change
// nothing.
uint8_t Written[128];

} // namespace

// KON and KOF act on every write, ENDX is cleared by one; ENVX and OUTX
// (voice bytes 8 and 9) are the chip's, so a write's effect does not depend
// on what was written before.
bool DspWriteActsAlways(uint8_t reg) {
    const uint8_t low = reg & 0x0F;
    return reg == DspRegister::KeyOn || reg == DspRegister::KeyOff || reg == DspRegister::VoiceEnd || low == DspRegister::VoiceEnvelope || low == DspRegister::VoiceOutput;
}

bool DspWritesKept = false;

void KeepDspWrites(bool keep) { DspWritesKept = keep; }

void LogDspWrite(uint8_t reg, uint8_t value, uint32_t chipClock) {
    if (!DspWritesKept) return;
    reg &= 0x7F;
    if (Written[reg] == value && !DspWriteActsAlways(reg)) return;
    Written[reg] = value;
    const uint32_t count = DspWriteCount.load(std::memory_order_relaxed);
    if (count >= DspWriteLogSize) return;
    DspWriteLog[count] = {PlayClock.load(std::memory_order_relaxed),
                          static_cast<uint8_t>(chipClock < ChipClocksPerTick ? chipClock : ChipClocksPerTick - 1),
                          reg, value, 0};
    DspWriteCount.store(count + 1, std::memory_order_release);
}

void StartDspWriteLog(const uint8_t registers[128]) {
    std::memcpy(DspStartRegisters, registers, sizeof DspStartRegisters);
    std::memcpy(Written, registers, sizeof Written);
    DspWriteCount.store(0, std::memory_order_release);
}

bool DspWriteLogFull() { return DspWriteCount.load(std::memory_order_acquire) >= DspWriteLogSize; }

void DropDspWritesBefore(uint32_t first) {
    const uint32_t count = DspWriteCount.load(std::memory_order_relaxed);
    if (first == 0 || first > count) return;
    std::memmove(DspWriteLog, DspWriteLog + first, sizeof(DspWriteRecord) * (count - first));
    DspWriteCount.store(count - first, std::memory_order_release);
}

void ResetDspWriteLog() {
    DspWritesKept = false;
    std::memset(Written, 0, sizeof Written);
    std::memset(DspStartRegisters, 0, sizeof DspStartRegisters);
    DspWriteCount.store(0, std::memory_order_release);
}
