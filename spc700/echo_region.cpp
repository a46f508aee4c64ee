#include "spc700/echo_region.h"

#include <cstring>

#include "common/dsp_registers.h"
#include "dsp/dsp_writes.h"
#include "sdsp/sdsp.h"
#include "spc700/memory.h"

namespace {

constexpr uint32_t RamSize = 0x10000;
constexpr uint32_t EchoBytesPerDelayStep = 2048; // EDL counts 2 KB (16 ms of stereo samples)
constexpr uint32_t SmallestEcho = 4;             // EDL 0: one stereo slot
constexpr uint16_t IoRegisters = 0x00F0;
constexpr uint32_t IoRegisterCount = 16;
// The left echo read, and the left and right echo writes, at these clocks
// of each sample period.
constexpr uint32_t EchoReadClock = 22;
constexpr uint32_t LeftEchoWriteClock = 29;
constexpr uint32_t RightEchoWriteClock = 30;
constexpr unsigned MostSpans = 3;
// The S-DSP's copy of the RAM is taken whole at most once a millisecond of
// its time (and after the region moves); a run sooner than that takes only
// the marked bytes, where the driver may have stored. A driver that reads
// its buffer at every sample then pays for a sample's run, not for a copy of
// the whole RAM; the voices may read sample bytes a millisecond old.
constexpr uint64_t WholeCopyClocks = 32 * SDspClocksPerSample;

struct EchoFollower {
    SDsp dsp;
    uint8_t ram[RamSize];
    uint8_t ioRam[IoRegisterCount]; // the RAM under the I/O registers
    uint8_t lastValues[128];        // the value last queued, for the slow registers
    EchoSpan marked[MostSpans];
    unsigned markedCount;
    uint32_t tickCycles;
    bool following;
    bool touched; // the processor has once reached a marked byte
    bool copyWhole; // the next run takes the whole RAM
    uint64_t copiedAt; // the S-DSP's clock at the last whole copy
    uint64_t runs;
};

EchoFollower Follower;

void FollowNoWrites() {
    for (int16_t& value : FollowedDspValues) value = -1;
}

bool IsEchoRegionRegister(uint8_t reg) {
    return reg == DspRegister::EchoStart || reg == DspRegister::EchoDelay || reg == DspRegister::Flags;
}

// The chip clock of a time (ChipClocksIntoTick after the due ticks).
uint64_t ChipClockOf(EchoTime time) {
    const uint32_t cycles = Follower.tickCycles;
    uint32_t tick = time.tick;
    uint32_t ahead;
    if (time.sinceNextTick >= 0) {
        const uint32_t due = static_cast<uint32_t>(time.sinceNextTick) / cycles + 1;
        tick += due;
        ahead = due * cycles - static_cast<uint32_t>(time.sinceNextTick);
    } else {
        ahead = static_cast<uint32_t>(-time.sinceNextTick);
    }
    const uint32_t into = ahead == 0 || ahead > cycles ? 0 : (cycles - ahead) * ChipClocksPerTick / cycles;
    return uint64_t{tick} * ChipClocksPerTick + into;
}

bool EchoWritesOn(uint8_t flags) { return (flags & FlagEchoWriteDisable) == 0; }

uint32_t EchoLengthOf(uint8_t delay) {
    const uint32_t steps = delay & 0x0Fu;
    return steps == 0 ? SmallestEcho : steps * EchoBytesPerDelayStep;
}

// Whether the S-DSP, standing at clock from, makes an echo write before
// clock to.
bool EchoWriteBefore(uint64_t from, uint64_t to) {
    const uint64_t phase = from % SDspClocksPerSample;
    uint64_t first = from - phase;
    if (phase <= LeftEchoWriteClock) first += LeftEchoWriteClock;
    else if (phase == RightEchoWriteClock) first += RightEchoWriteClock;
    else first += SDspClocksPerSample + LeftEchoWriteClock;
    return first < to;
}

// The span as runs of addresses within the RAM (begin, end), split where it
// wraps past $FFFF, without the I/O registers: plain loops over each.
template <typename Visit>
void ForEachRun(const EchoSpan& span, Visit visit) {
    uint32_t begin = span.start;
    uint32_t left = span.length;
    while (left != 0) {
        const uint32_t end = begin + left < RamSize ? begin + left : RamSize;
        left -= end - begin;
        if (begin < IoRegisters + IoRegisterCount && end > IoRegisters) {
            if (begin < IoRegisters) visit(begin, uint32_t{IoRegisters});
            if (end > IoRegisters + IoRegisterCount) visit(uint32_t{IoRegisters + IoRegisterCount}, end);
        } else {
            visit(begin, end);
        }
        begin = 0;
    }
}

void ClearMarks(const EchoSpan& span) {
    ForEachRun(span, [](uint32_t begin, uint32_t end) {
        for (uint32_t a = begin; a < end; ++a) StoreMarks[a] = static_cast<uint8_t>(StoreMarks[a] & ~EchoMarks);
    });
}

// Returns whether decoded code was forgotten.
bool SetMarks(const EchoSpan& span) {
    bool forgot = false;
    ForEachRun(span, [&forgot](uint32_t begin, uint32_t end) {
        uint8_t any = 0;
        for (uint32_t a = begin; a < end; ++a) any = static_cast<uint8_t>(any | StoreMarks[a]);
        if (any & CodeMark) {
            for (uint32_t a = begin; a < end; ++a) {
                if (!(StoreMarks[a] & CodeMark)) continue;
                ForgetCode(static_cast<uint16_t>(a));
                forgot = true;
            }
        }
        for (uint32_t a = begin; a < end; ++a) StoreMarks[a] = static_cast<uint8_t>(StoreMarks[a] | EchoMarks);
    });
    return forgot;
}

// What the echo wrote, from the S-DSP's RAM into SpcRam: compared a block
// at a time, stored byte by byte where a block differs.
void StoreEchoWrites(const EchoSpan& span, const uint8_t* ram) {
    constexpr uint32_t Block = 64;
    ForEachRun(span, [ram](uint32_t begin, uint32_t end) {
        for (uint32_t at = begin; at < end; at += Block) {
            const uint32_t count = end - at < Block ? end - at : Block;
            if (std::memcmp(ram + at, SpcRam + at, count) == 0) continue;
            for (uint32_t a = at; a < at + count; ++a) {
                if (ram[a] == SpcRam[a]) continue;
                StoreShared(SpcRam[a], ram[a]);
                if (StoreMarks[a] & CodeMark) ForgetCode(static_cast<uint16_t>(a));
            }
        }
    });
}

bool Covers(const EchoSpan& outer, const EchoSpan& inner) {
    const uint32_t from = static_cast<uint16_t>(inner.start - outer.start);
    return from + inner.length <= outer.length;
}

// The bytes the echo may write from the S-DSP's clock on, as long as ESA,
// EDL and FLG keep their values (a write to one of them catches up and marks
// afresh): the slot of the running sample, the buffer at ESA as latched and
// at ESA as written (the latch takes it at the next sample), each for the
// longer of the latched length and EDL's (EDL is taken when the offset next
// wraps). None while writes are off, once the latched flags are past.
unsigned EchoSpans(const SDsp& dsp, EchoSpan spans[MostSpans]) {
    const uint32_t phase = static_cast<uint32_t>(dsp.clock % SDspClocksPerSample);
    const bool writes = EchoWritesOn(dsp.registers[DspRegister::Flags]) ||
                        (phase == LeftEchoWriteClock && EchoWritesOn(dsp.echoWriteFlagsLeft)) ||
                        (phase == RightEchoWriteClock && EchoWritesOn(dsp.echoWriteFlagsRight));
    if (!writes) return 0;
    uint32_t length = EchoLengthOf(dsp.registers[DspRegister::EchoDelay]);
    if (dsp.echoLength > length) length = dsp.echoLength;
    // The running sample's slot is taken at the echo read (clock 22) from the
    // latch as it stood then; its writes follow at 29 and 30.
    const bool slotTaken = phase > EchoReadClock && phase <= RightEchoWriteClock;
    const EchoSpan candidates[MostSpans] = {
        {static_cast<uint16_t>(dsp.echoStartLatch << 8), length},
        {static_cast<uint16_t>(dsp.registers[DspRegister::EchoStart] << 8), length},
        {dsp.echoSlot, slotTaken ? SmallestEcho : 0},
    };
    unsigned count = 0;
    for (const EchoSpan& candidate : candidates) {
        bool covered = candidate.length == 0;
        for (unsigned k = 0; k < count; ++k) covered = covered || Covers(spans[k], candidate);
        if (!covered) spans[count++] = candidate;
    }
    return count;
}

// Marks the spans the echo may write now; newly marked code is forgotten, so
// that it runs from the bytes as the echo leaves them (an instruction with a
// marked byte is decoded alone each time it runs). Returns whether code was
// forgotten.
bool MarkEchoRegion() {
    EchoSpan spans[MostSpans];
    const unsigned count = EchoSpans(Follower.dsp, spans);
    if (count == Follower.markedCount) {
        bool same = true;
        for (unsigned k = 0; k < count; ++k)
            same = same && spans[k].start == Follower.marked[k].start && spans[k].length == Follower.marked[k].length;
        if (same) return false;
    }
    for (unsigned k = 0; k < Follower.markedCount; ++k) ClearMarks(Follower.marked[k]);
    bool forgot = false;
    for (unsigned k = 0; k < count; ++k) {
        forgot = SetMarks(spans[k]) || forgot;
        Follower.marked[k] = spans[k];
    }
    Follower.markedCount = count;
    Follower.copyWhole = true;
    return forgot;
}

void ClearEchoMarks() {
    for (unsigned k = 0; k < Follower.markedCount; ++k) ClearMarks(Follower.marked[k]);
    Follower.markedCount = 0;
}

// Runs the S-DSP up to clock on the sound RAM as it stands, with the queued
// writes before it, and stores what its echo wrote (only the marked bytes
// can have changed) into SpcRam.
void RunEchoTo(uint64_t clock) {
    EchoFollower& f = Follower;
    if (clock <= f.dsp.clock) return;
    ++f.runs;
    if (f.copyWhole || f.dsp.clock - f.copiedAt >= WholeCopyClocks) {
        std::memcpy(f.ram, SpcRam, RamSize);
        std::memcpy(f.ram + IoRegisters, f.ioRam, IoRegisterCount);
        f.copyWhole = false;
        f.copiedAt = f.dsp.clock;
    } else {
        for (unsigned k = 0; k < f.markedCount; ++k)
            ForEachRun(f.marked[k], [ram = f.ram](uint32_t begin, uint32_t end) { std::memcpy(ram + begin, SpcRam + begin, end - begin); });
    }
    uint32_t applied = 0;
    for (; applied < FollowedWriteCount; ++applied) {
        const FollowedDspWrite& write = FollowedWrites[applied];
        const uint64_t at = ChipClockOf(write.time);
        if (at >= clock) break;
        RunSDspToClock(f.dsp, f.ram, at, nullptr);
        WriteSDspRegister(f.dsp, write.reg, write.value);
    }
    RunSDspToClock(f.dsp, f.ram, clock, nullptr);
    FollowedWriteCount -= applied;
    std::memmove(FollowedWrites, FollowedWrites + applied, sizeof(FollowedDspWrite) * FollowedWriteCount);
    std::memcpy(f.ioRam, f.ram + IoRegisters, IoRegisterCount);
    for (unsigned k = 0; k < f.markedCount; ++k) StoreEchoWrites(f.marked[k], f.ram);
}

// Everything before clock run and every queued write applied (those at the
// clock itself land now, in their order): for a write that moves the region
// or finds the queue full.
void SettleAt(uint64_t clock) {
    EchoFollower& f = Follower;
    RunEchoTo(clock);
    for (uint32_t i = 0; i < FollowedWriteCount; ++i) WriteSDspRegister(f.dsp, FollowedWrites[i].reg, FollowedWrites[i].value);
    FollowedWriteCount = 0;
}

} // namespace

FollowedDspWrite FollowedWrites[FollowedWriteQueueSize];
uint32_t FollowedWriteCount = 0;
int16_t FollowedDspValues[128];
namespace {
[[maybe_unused]] const bool NothingFollowedAtFirst = (FollowNoWrites(), true);
} // namespace

void StartEchoRegion(uint32_t tickCycles) {
    EchoFollower& f = Follower;
    ClearEchoMarks();
    ResetSDsp(f.dsp, DspStartRegisters);
    std::memcpy(f.lastValues, DspStartRegisters, sizeof f.lastValues);
    for (unsigned reg = 0; reg < 128; ++reg) {
        const bool slow = DspWriteActsAlways(static_cast<uint8_t>(reg)) || IsEchoRegionRegister(static_cast<uint8_t>(reg));
        FollowedDspValues[reg] = static_cast<int16_t>(slow ? -1 : DspStartRegisters[reg]);
    }
    std::memcpy(f.ioRam, SpcRam + IoRegisters, IoRegisterCount);
    FollowedWriteCount = 0;
    f.tickCycles = tickCycles;
    f.runs = 0;
    f.following = true;
    f.touched = false;
    f.copyWhole = true;
    MarkEchoRegion();
}

void MarkEchoRegionAgain() {
    for (unsigned k = 0; k < Follower.markedCount; ++k) SetMarks(Follower.marked[k]);
}

void ResetEchoRegion() {
    ClearEchoMarks();
    FollowNoWrites();
    Follower.following = false;
    FollowedWriteCount = 0;
    Follower.runs = 0;
}

// The writes the I/O handler does not queue itself: a write that acts
// whatever it stores is queued; a change of ESA, EDL or FLG's echo-write bit
// moves the region, so the S-DSP catches up to it and takes it at once; a
// full queue is run first.
void FollowDspWriteSlowly(uint8_t reg, uint8_t value, EchoTime time) {
    EchoFollower& f = Follower;
    if (!f.following) return;
    if (IsEchoRegionRegister(reg)) {
        const uint8_t before = f.lastValues[reg];
        if (before == value) return;
        f.lastValues[reg] = value;
        if (reg != DspRegister::Flags || ((before ^ value) & FlagEchoWriteDisable) != 0) {
            SettleAt(ChipClockOf(time));
            WriteSDspRegister(f.dsp, reg, value);
            MarkEchoRegion();
            return;
        }
    }
    if (FollowedWriteCount == FollowedWriteQueueSize) [[unlikely]] {
        if (!f.touched) { // a driver that keeps out of its echo buffer
            ResetEchoRegion();
            return;
        }
        SettleAt(ChipClockOf(time));
        MarkEchoRegion();
    }
    if (FollowedDspValues[reg] >= 0) FollowedDspValues[reg] = value;
    FollowedWrites[FollowedWriteCount++] = {time, reg, value};
}

bool CatchUpEchoWrites(EchoTime time) {
    EchoFollower& f = Follower;
    if (!f.following) return false;
    f.touched = true;
    const uint64_t clock = ChipClockOf(time);
    if (!EchoWriteBefore(f.dsp.clock, clock)) return false;
    RunEchoTo(clock);
    return MarkEchoRegion();
}

EchoRegionState CurrentEchoRegion() {
    EchoRegionState state{};
    for (unsigned k = 0; k < Follower.markedCount; ++k) state.spans[k] = Follower.marked[k];
    state.spanCount = Follower.markedCount;
    state.runs = Follower.runs;
    state.clock = Follower.dsp.clock;
    state.following = Follower.following;
    return state;
}
