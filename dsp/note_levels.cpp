// The notes' levels and the loudest note keyed on by each time: a list of
// raises (each time the loudest level grew), appended on the emulating
// thread and published through its count, so that readers on any thread see
// whole entries only.
#include "dsp/note_levels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "common/dsp_registers.h"
#include "dsp/instruments.h"
#include "sdsp/tables.h"

namespace {

struct LevelRaise {
    uint32_t time;
    float level;
};
constexpr uint32_t RaiseCapacity = 4096; // a song's loudest grows far fewer times; a full list keeps its last

// One list of raises, appended by one thread.
struct LoudestLevels {
    LevelRaise raises[RaiseCapacity];
    std::atomic<uint32_t> count{0};
    void Raise(uint32_t time, float level) {
        const uint32_t n = count.load(std::memory_order_relaxed);
        if (n == RaiseCapacity || (n != 0 && level <= raises[n - 1].level)) return;
        // A note still settling raises at the latest raise's time at the
        // earliest, so that the times never fall (by at most the settling time).
        const uint32_t latest = n != 0 ? raises[n - 1].time : 0;
        raises[n] = {time > latest ? time : latest, level};
        count.store(n + 1, std::memory_order_release);
    }
    double UpTo(uint32_t time) const {
        for (uint32_t n = count.load(std::memory_order_acquire); n-- > 0;)
            if (raises[n].time <= time) return raises[n].level;
        return 0.0;
    }
};
LoudestLevels NoteLevels;  // the emulation's
LoudestLevels SoundLevels; // the identification's

// The notes noted since the identification last weighed them (emulating
// thread writes, main thread reads: the same thread).
struct NotedLevel {
    uint32_t time;
    float level;
    uint8_t source;
};
constexpr uint32_t NotedCapacity = 2048; // far more than one emulation step keys on
NotedLevel Noted[NotedCapacity];
uint32_t NotedCount = 0;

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

double GainModeLevel(uint8_t gain, double from, uint32_t ticks) {
    const uint32_t period = EnvelopeRates[gain & 0x1F].period;
    if (period == 0) return from;
    const double steps = std::floor(ticks / 2.0 / period); // two ticks a sample
    const double start = from * FullEnvelope;
    double envelope = start;
    switch ((gain >> 5) & 0x03) {
    case 0: envelope = start - 32.0 * steps; break;                   // linear decrease
    case 1: envelope = start * std::pow(255.0 / 256.0, steps); break; // exponential: 1/256 a step
    case 2: envelope = start + 32.0 * steps; break;                   // linear increase
    default: {                                                        // bent line: +32 to 0x600, then +8
        const double fast = start < 0x600 ? std::ceil((0x600 - start) / 32.0) : 0.0;
        envelope = steps <= fast ? start + 32.0 * steps : std::max(start + 32.0 * fast, 1536.0) + 8.0 * (steps - fast);
        break;
    }
    }
    return std::clamp(envelope, 0.0, FullEnvelope - 1.0) / FullEnvelope;
}

double VoiceLevel(const uint8_t* voiceRegisters, bool keyOn) {
    return VolumeLevel(static_cast<int8_t>(voiceRegisters[DspRegister::VoiceVolumeLeft]),
                       static_cast<int8_t>(voiceRegisters[DspRegister::VoiceVolumeRight])) *
           EnvelopeLevel(voiceRegisters[DspRegister::VoiceAdsr1], voiceRegisters[DspRegister::VoiceGain], keyOn);
}

void NoteKeyOnLevel(const uint8_t* voiceRegisters, uint32_t keyOnTime) {
    const auto level = static_cast<float>(VoiceLevel(voiceRegisters, true));
    NoteLevels.Raise(keyOnTime, level);
    if (NotedCount < NotedCapacity) Noted[NotedCount++] = {keyOnTime, level, voiceRegisters[DspRegister::VoiceSource]};
}

void WeighNewNoteLevels() {
    for (uint32_t i = 0; i < NotedCount; ++i) {
        const NotedLevel& note = Noted[i];
        const uint16_t loudness = LoudnessAt(InstrumentTable[InstrumentNumberOfSourceAt(note.source, note.time)], note.time);
        const double weight = loudness == 0 ? 1.0 : std::fmin(loudness, 1024) / 1024.0;
        SoundLevels.Raise(note.time, static_cast<float>(note.level * weight));
    }
    NotedCount = 0;
}

double LoudestNoteLevelUpTo(uint32_t time) { return NoteLevels.UpTo(time); }
double LoudestSoundUpTo(uint32_t time) { return SoundLevels.UpTo(time); }

void ResetNoteLevels() {
    NoteLevels.count.store(0, std::memory_order_release);
    SoundLevels.count.store(0, std::memory_order_release);
    NotedCount = 0;
}
