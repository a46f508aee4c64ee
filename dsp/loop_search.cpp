#include "dsp/loop_search.h"

#include <cstring>

#include "capture/loader.h"
#include "common/dsp_registers.h"
#include "dsp/event_log.h"

KeyOnRecord KeyOnRecords[KeyOnRecordCapacity];
uint32_t KeyOnRecordCount = 0;

namespace {

// Comparisons one search may make; a search that needs more is unfinished.
constexpr uint32_t SearchWorkLimit = 8u << 20;

struct LogFollower {
    uint32_t position;          // next EventLog entry to read
    uint32_t time;              // time of the entries being read
    uint8_t registers[128];     // voice registers as the log has them
    bool started;
    bool full;                  // stopped at a key-on that did not fit
};

LogFollower Follower{};

void Start() {
    std::memcpy(Follower.registers, CaptureImage.dspRegisters, sizeof Follower.registers);
    Follower.position = 0;
    Follower.time = 0;
    Follower.started = true;
}

// Records the key-on of the voices in mask; false (nothing recorded) when
// they do not all fit.
bool Record(uint8_t mask) {
    if (KeyOnRecordCount + static_cast<uint32_t>(__builtin_popcount(mask)) > KeyOnRecordCapacity) return false;
    for (uint8_t v = 0; v < 8; ++v) {
        if ((mask & (1u << v)) == 0) continue;
        const uint8_t* voice = Follower.registers + VoiceRegister(v, DspRegister::VoiceVolumeLeft);
        const auto pitch =
            static_cast<uint16_t>(voice[DspRegister::VoicePitchLow] | (voice[DspRegister::VoicePitchHigh] & PitchHighBits) << 8);
        KeyOnRecords[KeyOnRecordCount++] = {Follower.time, pitch, v, voice[DspRegister::VoiceSource]};
    }
    return true;
}

bool SameKeyOn(const KeyOnRecord& a, const KeyOnRecord& b) {
    return a.voice == b.voice && a.source == b.source && a.pitch == b.pitch;
}

uint32_t Distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

} // namespace

void FollowKeyOns() {
    if (!Follower.started) Start();
    if (Follower.full) return;
    const uint32_t count = EventCount.load(std::memory_order_acquire);
    for (; Follower.position < count && Follower.position < EventLogSize; ++Follower.position) {
        const uint32_t entry = EventLog[Follower.position];
        if (entry < TimeStampLimit) {
            Follower.time = entry;
            continue;
        }
        const auto reg = static_cast<uint8_t>(entry & 0x7F);
        const auto value = static_cast<uint8_t>(entry >> 8);
        if (reg == DspRegister::KeyOn) {
            if (!Record(value)) {
                Follower.full = true;
                return;
            }
        } else if (reg != DspRegister::KeyOff) {
            Follower.registers[reg] = value;
        }
    }
}

bool KeyOnRecordsFull() { return Follower.full; }

uint32_t KeyOnFollowerPosition() { return Follower.position; }

void KeyOnFollowerDropped(uint32_t entries) {
    Follower.position = Follower.position > entries ? Follower.position - entries : 0;
}

uint32_t KeyOnsRecordedBefore(uint32_t now) { return Follower.full && Follower.time < now ? Follower.time : now; }

SongLoop FindSongLoop(uint32_t now, uint32_t confirmTicks) {
    const uint32_t n = KeyOnRecordCount;
    const KeyOnRecord* r = KeyOnRecords;
    uint32_t work = 0;
    if (n < 2) return {SongLoop::NotFound, 0, 0};
    const uint32_t last = n - 1;
    // The period grows with the lag (records are in time order), so the lags
    // are tried from the shortest period up until two periods and the
    // confirmation no longer fit before now.
    for (uint32_t lag = 1; lag <= last; ++lag) {
        const uint32_t period = r[last].time - r[last - lag].time;
        if (period < ShortestLoop) continue;
        const uint64_t needed = 2ull * period + confirmTicks;
        if (needed > now) break;
        // The repetition of the last period's first key-on is not yet overdue.
        if (static_cast<uint64_t>(r[n - lag].time) + period + LoopTimeTolerance < now) continue;
        const uint64_t latestStart = now - needed;
        uint32_t i = last - lag;
        for (;;) {
            if (++work > SearchWorkLimit) return {SongLoop::Unfinished, 0, 0};
            const KeyOnRecord& earlier = r[i];
            const KeyOnRecord& later = r[i + lag];
            if (!SameKeyOn(earlier, later) || Distance(later.time - earlier.time, period) > LoopTimeTolerance) {
                ++i; // the loop begins after the first key-on that does not repeat
                break;
            }
            if (i == 0) break;
            --i;
        }
        if (i <= last - lag && r[i].time <= latestStart) return {SongLoop::Found, r[i].time, period};
    }
    return {SongLoop::NotFound, 0, 0};
}

void ResetLoopSearch() {
    Follower = LogFollower{};
    KeyOnRecordCount = 0;
}
