#include "render/chip_playback.h"

#include <atomic>
#include <cstring>

#include "common/globals.h"
#include "dsp/dsp_writes.h"
#include "spc700/memory.h"
#include "render/chip_audio.h"

int32_t ChipMix[2 * MixBufferSize];

namespace {

constexpr uint32_t ChipRate = SDspSampleRate;
// Four snapshots a second of play: a seek or a block of reverse play runs
// the S-DSP forward a quarter of a second at most.
constexpr uint32_t SnapshotTicks = 16000;
constexpr uint32_t SnapshotCapacity = 4800;     // twenty minutes of play
constexpr uint32_t EchoPoolBytes = 32u << 20;   // the echo regions the snapshots keep
constexpr uint32_t ChipFramesLimit = 4096;      // a block's S-DSP samples at most
// A move further than this past what the S-DSP has played (fast play, End, a
// seek ahead of the snapshots) runs it only over the last second before the
// position: the writes before that are taken without running the chip
// through their time, and the second that is run settles every voice (its
// envelope, its sample, the echo) as it would stand. Moves of minutes cost
// one second of the chip, not minutes.
constexpr uint32_t SettleTicks = 64000;

// A snapshot: the S-DSP as it stood at `tick`, with the echo region it owned
// (its bytes in the pool, as long as EDL makes it: most songs' echo is short).
struct ChipSnapshot {
    uint32_t tick;
    uint32_t nextWrite;
    SDsp dsp;
    EchoRegion echo;
    uint32_t echoAt; // in EchoPool
};

struct ChipPlayback {
    ChipAudio chip;
    std::atomic<bool> started;
    uint32_t chipTick;   // the play time up to which the writes are applied
    uint32_t rateCarry;  // device samples' share of S-DSP samples left over, in 1/DeviceRate
    int16_t frames[2 * (ChipFramesLimit + 1)];
    int16_t previous[2]; // the last S-DSP sample of the block before (for the resampling)
    uint32_t snapshots;
    uint32_t echoUsed;
    ChipSnapshot snapshot[SnapshotCapacity];
};
ChipPlayback Playback;
uint8_t EchoPool[EchoPoolBytes];

void TakeSnapshot(uint32_t tick) {
    const EchoRegion echo = ChipEchoRegion(Playback.chip.dsp);
    if (Playback.snapshots >= SnapshotCapacity || EchoPoolBytes - Playback.echoUsed < echo.length) return;
    ChipSnapshot& shot = Playback.snapshot[Playback.snapshots++];
    shot.tick = tick;
    shot.nextWrite = Playback.chip.nextWrite;
    shot.dsp = Playback.chip.dsp;
    shot.echo = echo;
    shot.echoAt = Playback.echoUsed;
    for (uint32_t i = 0; i < echo.length; ++i)
        EchoPool[shot.echoAt + i] = Playback.chip.ram[static_cast<uint16_t>(echo.start + i)];
    Playback.echoUsed += echo.length;
}

void RestoreSnapshot(const ChipSnapshot& shot) {
    Playback.chip.dsp = shot.dsp;
    Playback.chip.nextWrite = shot.nextWrite;
    for (uint32_t i = 0; i < shot.echo.length; ++i)
        Playback.chip.ram[static_cast<uint16_t>(shot.echo.start + i)] = EchoPool[shot.echoAt + i];
    Playback.chipTick = shot.tick;
}

// The S-DSP at `tick`: from the last snapshot at or before it where that is
// nearer than where the S-DSP stands (or the position lies behind it), then
// run forward in the song's own time, 16 clocks a tick.
void MoveChipTo(uint32_t tick) {
    uint32_t best = 0;
    for (uint32_t i = 0; i < Playback.snapshots && Playback.snapshot[i].tick <= tick; ++i) best = i;
    if (tick < Playback.chipTick || Playback.snapshot[best].tick > Playback.chipTick) RestoreSnapshot(Playback.snapshot[best]);
    if (tick <= Playback.chipTick) return;
    const uint32_t count = DspWriteCount.load(std::memory_order_acquire);
    uint32_t& next = Playback.chip.nextWrite;
    if (tick - Playback.chipTick > SettleTicks) {
        const uint32_t settleFrom = tick - SettleTicks;
        for (; next < count && DspWriteLog[next].tick < settleFrom; ++next)
            WriteSDspRegister(Playback.chip.dsp, DspWriteLog[next].reg, DspWriteLog[next].value);
        Playback.chipTick = settleFrom;
    }
    const uint64_t start = Playback.chip.dsp.clock;
    const uint32_t from = Playback.chipTick;
    for (; next < count; ++next) {
        const DspWriteRecord& write = DspWriteLog[next];
        if (write.tick >= tick) break;
        const uint64_t at = write.tick < from ? start : start + ChipClockOf(write.tick - from) + write.chipClock;
        RunSDspToClock(Playback.chip.dsp, Playback.chip.ram, at, nullptr);
        WriteSDspRegister(Playback.chip.dsp, write.reg, write.value);
    }
    RunSDspToClock(Playback.chip.dsp, Playback.chip.ram, start + ChipClockOf(tick - from), nullptr);
    Playback.chipTick = tick;
}

// `frames` S-DSP samples for the ticks (chipTick, to], the writes of those
// ticks at their places within them.
uint32_t MakeChipFrames(uint32_t frames, uint32_t to) {
    const uint64_t start = Playback.chip.dsp.clock;
    const uint64_t span = uint64_t{frames} * SDspClocksPerSample;
    const uint32_t from = Playback.chipTick;
    const uint64_t ticks = to > from ? to - from : 0;
    const uint32_t count = DspWriteCount.load(std::memory_order_acquire);
    uint32_t& next = Playback.chip.nextWrite;
    uint32_t made = 0;
    for (; ticks != 0 && next < count; ++next) {
        const DspWriteRecord& write = DspWriteLog[next];
        if (write.tick >= to) break;
        const uint64_t into = write.tick < from ? 0 : ChipClockOf(write.tick - from) + write.chipClock;
        const uint64_t at = start + into * span / (ticks * ChipClocksPerTick);
        made += static_cast<uint32_t>(RunSDspToClock(Playback.chip.dsp, Playback.chip.ram, at, Playback.frames + 2 * made));
        WriteSDspRegister(Playback.chip.dsp, write.reg, write.value);
    }
    made += static_cast<uint32_t>(
        RunSDspToClock(Playback.chip.dsp, Playback.chip.ram, start + span, Playback.frames + 2 * made));
    if (ticks != 0) Playback.chipTick = to;
    return made;
}

// The S-DSP's samples to the device's rate (a line between neighbours), into
// ChipMix.
void AddResampled(uint32_t made, uint32_t samples) {
    if (made == samples) {
        for (uint32_t k = 0; k < 2 * samples; ++k) ChipMix[k] += Playback.frames[k];
    } else if (made != 0) {
        for (uint32_t k = 0; k < samples; ++k) {
            // Device sample k lies at S-DSP position (k + 1) * made / samples - 1.
            const uint64_t scaled = uint64_t{k + 1} * made * 256 / samples;
            const int64_t at = static_cast<int64_t>(scaled) - 256;
            const int32_t whole = static_cast<int32_t>(at >> 8);
            const int32_t part = static_cast<int32_t>(at & 0xFF);
            for (uint32_t c = 0; c < 2; ++c) {
                const int32_t a = whole < 0 ? Playback.previous[c] : Playback.frames[2 * whole + c];
                const int32_t b = whole + 1 < static_cast<int32_t>(made) ? Playback.frames[2 * (whole + 1) + c] : a;
                ChipMix[2 * k + c] += a + ((b - a) * part >> 8);
            }
        }
    }
    if (made != 0) {
        Playback.previous[0] = Playback.frames[2 * (made - 1)];
        Playback.previous[1] = Playback.frames[2 * (made - 1) + 1];
    }
}

} // namespace

void StartChipPlayback() {
    StartChipAudio(Playback.chip);
    Playback.chipTick = 0;
    Playback.rateCarry = 0;
    Playback.previous[0] = Playback.previous[1] = 0;
    Playback.snapshots = 0;
    Playback.echoUsed = 0;
    TakeSnapshot(0);
    Playback.started.store(true, std::memory_order_release);
}

void RenderChipAudio(uint32_t samples, uint32_t playPosition) {
    if (samples == 0 || samples > MixBufferSize) return;
    if (!Playback.started.load(std::memory_order_relaxed)) StartChipPlayback();
    const uint32_t rendered = RenderedPosition.load(std::memory_order_acquire);
    const uint32_t elapsed = playPosition - rendered;
    // A jump (a seek, reverse play, the emulation catching up after a gap):
    // the S-DSP moves to the new position and the block plays on from there.
    RefreshChipRam(Playback.chip, true);
    if (elapsed > JumpThreshold || Playback.chipTick != rendered) MoveChipTo(elapsed > JumpThreshold ? playPosition : rendered);
    const uint32_t rate = DeviceRate != 0 ? DeviceRate : ChipRate;
    Playback.rateCarry += samples * ChipRate;
    uint32_t frames = Playback.rateCarry / rate;
    Playback.rateCarry %= rate;
    if (frames > ChipFramesLimit) frames = ChipFramesLimit;
    SetSDspVoiceMute(Playback.chip.dsp, static_cast<uint8_t>(~MuteMask.load(std::memory_order_relaxed)));
    const uint32_t made = MakeChipFrames(frames, playPosition);
    AddResampled(made, samples);
    // The snapshots, taken as play first passes their times.
    const uint32_t latest = Playback.snapshot[Playback.snapshots - 1].tick;
    if (Playback.chipTick >= latest + SnapshotTicks) TakeSnapshot(Playback.chipTick);
}

bool ChipPlaybackReadsWrites() { return Playback.started.load(std::memory_order_acquire); }

void ResetChipPlayback() {
    Playback.started.store(false, std::memory_order_release);
    Playback.snapshots = 0;
    Playback.chipTick = 0;
    std::memset(ChipMix, 0, sizeof ChipMix);
}
