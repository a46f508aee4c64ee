#include "render/chip_audio.h"

#include <cstring>

#include "dsp/dsp_writes.h"
#include "spc700/memory.h"

namespace {

constexpr uint32_t EchoBytesPerDelayStep = 2048; // EDL counts 2 KB (16 ms of stereo samples)
constexpr uint32_t SmallestEcho = 4;             // EDL 0: one stereo sample

// The emulation's RAM into the S-DSP's, but for the echo region.
void RefreshRam(ChipAudio& audio) {
    const EchoRegion echo = ChipEchoRegion(audio.dsp);
    if (echo.length == 0) {
        std::memcpy(audio.ram, SpcRam, sizeof audio.ram);
        return;
    }
    const uint32_t end = echo.start + echo.length;
    if (end <= sizeof audio.ram) {
        std::memcpy(audio.ram, SpcRam, echo.start);
        std::memcpy(audio.ram + end, SpcRam + end, sizeof audio.ram - end);
    } else { // the region wraps past the top of the RAM
        const uint32_t low = end - static_cast<uint32_t>(sizeof audio.ram);
        std::memcpy(audio.ram + low, SpcRam + low, echo.start - low);
    }
}

} // namespace

EchoRegion ChipEchoRegion(const SDsp& dsp) {
    if ((dsp.registers[Flags] & FlagEchoWriteDisable) != 0) return {0, 0};
    const uint32_t delay = dsp.registers[EchoDelay] & 0x0F;
    return {static_cast<uint16_t>(dsp.registers[EchoStart] << 8), delay == 0 ? SmallestEcho : delay * EchoBytesPerDelayStep};
}

void StartChipAudio(ChipAudio& audio) {
    ResetSDsp(audio.dsp, DspStartRegisters);
    std::memcpy(audio.ram, SpcRam, sizeof audio.ram);
    audio.nextWrite = 0;
}

uint64_t ChipClockOf(uint32_t tick) { return uint64_t{tick} * ChipClocksPerTick; }

uint32_t RunChipAudio(ChipAudio& audio, uint64_t endClock, int16_t* stereoOut) {
    RefreshRam(audio);
    uint32_t samples = 0;
    const uint32_t count = DspWriteCount.load(std::memory_order_acquire);
    for (; audio.nextWrite < count; ++audio.nextWrite) {
        const DspWriteRecord& write = DspWriteLog[audio.nextWrite];
        const uint64_t clock = ChipClockOf(write.tick) + write.chipClock;
        if (clock >= endClock) break;
        samples += static_cast<uint32_t>(
            RunSDspToClock(audio.dsp, audio.ram, clock, stereoOut != nullptr ? stereoOut + 2 * samples : nullptr));
        WriteSDspRegister(audio.dsp, write.reg, write.value);
    }
    samples += static_cast<uint32_t>(
        RunSDspToClock(audio.dsp, audio.ram, endClock, stereoOut != nullptr ? stereoOut + 2 * samples : nullptr));
    return samples;
}
