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
// 262,144 writes (4 MB, touched only as far as it fills): a driver making
// 1,000 DSP writes a second that never touches its echo region runs the
// S-DSP once every four minutes or so.
constexpr uint32_t QueueSize = 1u << 18;
constexpr unsigned MostSpans = 3;

struct EchoFollower {
    SDsp dsp;
    uint8_t ram[RamSize];
    uint8_t ioRam[IoRegisterCount]; // the RAM under the I/O registers
    EchoSpan marked[MostSpans];
    unsigned markedCount;
    bool following;
    uint64_t runs;
    uint32_t queued;
    SDspWrite queue[QueueSize];
};

EchoFollower Follower;

void FollowAllWrites() {
    for (unsigned reg = 0; reg < 128; ++reg) FollowedDspValues[reg] = -1;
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

template <typename Visit>
void ForEachByte(const EchoSpan& span, Visit visit) {
    for (uint32_t i = 0; i < span.length; ++i) {
        const uint16_t address = static_cast<uint16_t>(span.start + i);
        if (static_cast<uint16_t>(address - IoRegisters) < IoRegisterCount) continue;
        visit(address);
    }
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
    for (unsigned k = 0; k < Follower.markedCount; ++k)
        ForEachByte(Follower.marked[k], [](uint16_t a) { StoreMarks[a] = static_cast<uint8_t>(StoreMarks[a] & ~EchoMarks); });
    bool forgot = false;
    for (unsigned k = 0; k < count; ++k) {
        ForEachByte(spans[k], [&forgot](uint16_t a) {
            if (StoreMarks[a] & CodeMark) {
                ForgetCode(a);
                forgot = true;
            }
            StoreMarks[a] = static_cast<uint8_t>(StoreMarks[a] | EchoMarks);
        });
        Follower.marked[k] = spans[k];
    }
    Follower.markedCount = count;
    return forgot;
}

void ClearEchoMarks() {
    for (unsigned k = 0; k < Follower.markedCount; ++k)
        ForEachByte(Follower.marked[k], [](uint16_t a) { StoreMarks[a] = static_cast<uint8_t>(StoreMarks[a] & ~EchoMarks); });
    Follower.markedCount = 0;
}

// Runs the S-DSP up to clock on the sound RAM as it stands, with the queued
// writes before it, and stores what its echo wrote (only the marked bytes
// can have changed) into SpcRam.
void RunEchoTo(uint64_t clock) {
    EchoFollower& f = Follower;
    if (clock <= f.dsp.clock) return;
    ++f.runs;
    std::memcpy(f.ram, SpcRam, RamSize);
    std::memcpy(f.ram + IoRegisters, f.ioRam, IoRegisterCount);
    const SDspRunResult result = RunSDspWithWrites(f.dsp, f.ram, f.queue, f.queued, clock, nullptr);
    f.queued -= static_cast<uint32_t>(result.writes);
    std::memmove(f.queue, f.queue + result.writes, sizeof(SDspWrite) * f.queued);
    std::memcpy(f.ioRam, f.ram + IoRegisters, IoRegisterCount);
    for (unsigned k = 0; k < f.markedCount; ++k) {
        ForEachByte(f.marked[k], [&f](uint16_t a) {
            if (f.ram[a] == SpcRam[a]) return;
            StoreShared(SpcRam[a], f.ram[a]);
            if (StoreMarks[a] & CodeMark) ForgetCode(a);
        });
    }
}

// Everything before clock run and every queued write applied (those at the
// clock itself land now, in their order): for a write that moves the region
// or finds the queue full.
void SettleAt(uint64_t clock) {
    EchoFollower& f = Follower;
    RunEchoTo(clock);
    for (uint32_t i = 0; i < f.queued; ++i) WriteSDspRegister(f.dsp, f.queue[i].address, f.queue[i].value);
    f.queued = 0;
}

bool MovesEchoRegion(uint8_t reg, uint8_t before, uint8_t value) {
    if (reg == DspRegister::EchoStart || reg == DspRegister::EchoDelay) return true;
    return reg == DspRegister::Flags && ((before ^ value) & FlagEchoWriteDisable) != 0;
}

} // namespace

void StartEchoRegion() {
    EchoFollower& f = Follower;
    ClearEchoMarks();
    ResetSDsp(f.dsp, DspStartRegisters);
    for (unsigned reg = 0; reg < 128; ++reg)
        FollowedDspValues[reg] = static_cast<int16_t>(DspWriteActsAlways(static_cast<uint8_t>(reg)) ? -1 : DspStartRegisters[reg]);
    std::memcpy(f.ioRam, SpcRam + IoRegisters, IoRegisterCount);
    f.queued = 0;
    f.runs = 0;
    f.following = true;
    MarkEchoRegion();
}

void ResetEchoRegion() {
    ClearEchoMarks();
    FollowAllWrites();
    Follower.following = false;
    Follower.queued = 0;
    Follower.runs = 0;
}

int16_t FollowedDspValues[128] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

void QueueFollowedDspWrite(uint8_t reg, uint8_t value, uint64_t clock) {
    EchoFollower& f = Follower;
    if (!f.following) return;
    const int16_t followed = FollowedDspValues[reg];
    const uint8_t before = static_cast<uint8_t>(followed < 0 ? f.dsp.registers[reg] : followed);
    if (followed >= 0) FollowedDspValues[reg] = value;
    if (MovesEchoRegion(reg, before, value)) {
        SettleAt(clock);
        WriteSDspRegister(f.dsp, reg, value);
        MarkEchoRegion();
        return;
    }
    if (f.queued == QueueSize) {
        SettleAt(clock);
        MarkEchoRegion();
    }
    f.queue[f.queued++] = {clock, reg, value};
}

bool CatchUpEchoWrites(uint64_t clock) {
    EchoFollower& f = Follower;
    if (!EchoWriteBefore(f.dsp.clock, clock)) return false;
    RunEchoTo(clock);
    return MarkEchoRegion();
}

EchoRegionState CurrentEchoRegion() {
    EchoRegionState state{};
    for (unsigned k = 0; k < Follower.markedCount; ++k) state.spans[k] = Follower.marked[k];
    state.spanCount = Follower.markedCount;
    state.runs = Follower.runs;
    return state;
}
