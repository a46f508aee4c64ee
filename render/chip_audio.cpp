#include "render/chip_audio.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "dsp/dsp_writes.h"
#include "spc700/memory.h"

namespace {

constexpr uint32_t EchoBytesPerDelayStep = 2048; // EDL counts 2 KB (16 ms of stereo samples)
constexpr uint32_t SmallestEcho = 4;             // EDL 0: one stereo sample

// Eight bytes of the emulation's RAM as one relaxed atomic load: the
// emulation's byte stores land in it whole or not yet, as in byte loads.
uint64_t LoadSharedWord(uint8_t* aligned) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(aligned)).load(std::memory_order_relaxed);
}

// A span of the emulation's RAM into the S-DSP's: on the emulation's own
// thread a plain copy, on the render thread as the emulation's stores are
// made (relaxed atomic loads), eight bytes a load where they are aligned: a
// byte a load, the whole RAM took longer than the S-DSP's run of a block.
void CopyRam(uint8_t* to, uint32_t from, uint32_t count, bool shared) {
    if (!shared) {
        std::memcpy(to + from, SpcRam + from, count);
        return;
    }
    const uint32_t end = from + count;
    uint32_t i = from;
    for (; i < end && reinterpret_cast<uintptr_t>(SpcRam + i) % alignof(uint64_t) != 0; ++i) to[i] = LoadShared(SpcRam[i]);
    for (; i + sizeof(uint64_t) <= end; i += sizeof(uint64_t)) {
        const uint64_t word = LoadSharedWord(SpcRam + i);
        std::memcpy(to + i, &word, sizeof word);
    }
    for (; i < end; ++i) to[i] = LoadShared(SpcRam[i]);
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
    // The logged writes reach the S-DSP a batch at a time, so that it sees
    // the writes of a sample period together (and runs the period whole
    // where they allow it).
    constexpr uint32_t BatchSize = 64;
    SDspWrite batch[BatchSize];
    for (;;) {
        uint32_t batched = 0;
        uint64_t runTo = endClock;
        for (; audio.nextWrite < count; ++audio.nextWrite) {
            const DspWriteRecord& write = DspWriteLog[audio.nextWrite];
            const uint64_t clock = ChipClockOf(write.tick) + write.chipClock;
            if (clock >= endClock) break;
            if (batched == BatchSize) {
                runTo = clock;
                break;
            }
            batch[batched++] = {clock, write.reg, write.value};
        }
        const SDspRunResult run = RunSDspWithWrites(audio.dsp, audio.ram, batch, batched, runTo,
                                                    stereoOut != nullptr ? stereoOut + 2 * samples : nullptr);
        samples += static_cast<uint32_t>(run.samples);
        // Writes at the clock the batch ran to land now, before the next batch's.
        for (size_t n = run.writes; n < batched; ++n) WriteSDspRegister(audio.dsp, batch[n].address, batch[n].value);
        if (runTo == endClock) return samples;
    }
}
