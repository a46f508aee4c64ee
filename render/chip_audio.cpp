#include "render/chip_audio.h"

#include <cstring>

#include "dsp/dsp_writes.h"
#include "spc700/memory.h"

namespace {

constexpr uint32_t EchoBytesPerDelayStep = 2048; // EDL counts 2 KB (16 ms of stereo samples)
constexpr uint32_t SmallestEcho = 4;             // EDL 0: one stereo sample

// A span of the emulation's RAM into the S-DSP's: on the emulation's own
// thread a plain copy, on the render thread byte by byte as the emulation's
// stores are made (relaxed atomic loads).
void CopyRam(uint8_t* to, uint32_t from, uint32_t count, bool shared) {
    if (!shared) {
        std::memcpy(to + from, SpcRam + from, count);
        return;
    }
    for (uint32_t i = from; i < from + count; ++i) to[i] = LoadShared(SpcRam[i]);
}

} // namespace

void RefreshChipRam(ChipAudio& audio, bool shared) {
    constexpr uint32_t Size = sizeof audio.ram;
    const EchoRegion echo = ChipEchoRegion(audio.dsp);
    if (echo.length == 0) {
        CopyRam(audio.ram, 0, Size, shared);
        return;
    }
    const uint32_t end = echo.start + echo.length;
    if (end <= Size) {
        CopyRam(audio.ram, 0, echo.start, shared);
        CopyRam(audio.ram, end, Size - end, shared);
    } else { // the region wraps past the top of the RAM
        const uint32_t low = end - Size;
        CopyRam(audio.ram, low, echo.start - low, shared);
    }
}

EchoRegion ChipEchoRegion(const SDsp& dsp) {
    if ((dsp.registers[DspRegister::Flags] & FlagEchoWriteDisable) != 0) return {0, 0};
    const uint32_t delay = dsp.registers[DspRegister::EchoDelay] & 0x0F;
    return {static_cast<uint16_t>(dsp.registers[DspRegister::EchoStart] << 8), delay == 0 ? SmallestEcho : delay * EchoBytesPerDelayStep};
}

void StartChipAudio(ChipAudio& audio) {
    ResetSDsp(audio.dsp, DspStartRegisters);
    std::memcpy(audio.ram, SpcRam, sizeof audio.ram);
    audio.nextWrite = 0;
}

uint64_t ChipClockOf(uint32_t tick) { return uint64_t{tick} * ChipClocksPerTick; }

uint32_t RunChipAudio(ChipAudio& audio, uint64_t endClock, int16_t* stereoOut) {
    RefreshChipRam(audio, false);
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
