// The notes' levels and the loudest note keyed on by each time: a list of
// raises (each time the loudest level grew), appended on the emulating
// thread and published through its count, so that readers on any thread see
// whole entries only.
#include "dsp/note_levels.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

namespace {

struct LevelRaise {
    uint32_t time;
    float level;
};
constexpr uint32_t RaiseCapacity = 4096; // a song's loudest grows far fewer times; a full list keeps its last
LevelRaise Raises[RaiseCapacity];
std::atomic<uint32_t> RaiseCount{0};

constexpr uint8_t VolLeftOffset = 0, VolRightOffset = 1, Adsr1Offset = 5, GainOffset = 7;
constexpr double FullVolume = 128.0;
constexpr double FullEnvelope = 2048.0;

} // namespace

double VolumeLevel(int8_t volLeft, int8_t volRight) {
    const double left = std::abs(static_cast<int32_t>(volLeft)) / FullVolume;
    const double right = std::abs(static_cast<int32_t>(volRight)) / FullVolume;
    return std::sqrt((left * left + right * right) / 2.0);
}

double EnvelopeLevel(uint8_t adsr1, uint8_t gain, bool keyOn) {
    if ((adsr1 & 0x80) != 0 || (gain & 0x80) != 0 || (keyOn && gain == 0)) return 1.0;
    return (gain & 0x7F) * 16 / FullEnvelope; // direct: the level itself
}

double VoiceLevel(const uint8_t* voiceRegisters, bool keyOn) {
    return VolumeLevel(static_cast<int8_t>(voiceRegisters[VolLeftOffset]),
                       static_cast<int8_t>(voiceRegisters[VolRightOffset])) *
           EnvelopeLevel(voiceRegisters[Adsr1Offset], voiceRegisters[GainOffset], keyOn);
}

void NoteKeyOnLevel(const uint8_t* voiceRegisters, uint32_t keyOnTime) {
    const auto level = static_cast<float>(VoiceLevel(voiceRegisters, true));
    const uint32_t count = RaiseCount.load(std::memory_order_relaxed);
    if (count == RaiseCapacity || (count != 0 && level <= Raises[count - 1].level)) return;
    // A note still settling raises at the latest raise's time at the earliest,
    // so that the times never fall (by at most the settling time).
    const uint32_t latest = count != 0 ? Raises[count - 1].time : 0;
    Raises[count] = {keyOnTime > latest ? keyOnTime : latest, level};
    RaiseCount.store(count + 1, std::memory_order_release);
}

double LoudestNoteLevelUpTo(uint32_t time) {
    for (uint32_t n = RaiseCount.load(std::memory_order_acquire); n-- > 0;)
        if (Raises[n].time <= time) return Raises[n].level;
    return 0.0;
}

void ResetNoteLevels() { RaiseCount.store(0, std::memory_order_release); }
