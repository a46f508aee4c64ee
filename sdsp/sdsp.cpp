#include "sdsp/sdsp.h"

#include <cstring>

// Output sample n is emitted at clock 32n + 27.
static int SamplesEmittedBetween(uint64_t from, uint64_t to) {
    auto emittedBefore = [](uint64_t clock) { return (clock + 4) / SDspClocksPerSample; };
    return to > from ? static_cast<int>(emittedBefore(to) - emittedBefore(from)) : 0;
}

void ResetSDsp(SDsp& dsp, const uint8_t registers[128]) {
    dsp = SDsp{};
    std::memcpy(dsp.registers, registers, sizeof dsp.registers);
}

void WriteSDspRegister(SDsp& dsp, uint8_t address, uint8_t value) {
    if (address < 0x80) dsp.registers[address] = value;
}

uint8_t ReadSDspRegister(const SDsp& dsp, uint8_t address) { return dsp.registers[address & 0x7F]; }

void SetSDspVoiceMute(SDsp& dsp, uint8_t mutedVoices) { dsp.voiceMuteMask = mutedVoices; }

void RunSDsp(SDsp& dsp, uint8_t* ram, int16_t* stereoOut, int samples) {
    RunSDspToClock(dsp, ram, dsp.clock + static_cast<uint64_t>(samples) * SDspClocksPerSample, stereoOut);
}

int RunSDspToClock(SDsp& dsp, uint8_t*, uint64_t clock, int16_t* stereoOut) {
    int samples = SamplesEmittedBetween(dsp.clock, clock);
    if (stereoOut) std::memset(stereoOut, 0, static_cast<size_t>(samples) * 2 * sizeof(int16_t));
    if (clock > dsp.clock) dsp.clock = clock;
    return samples;
}

SDspRunResult RunSDspWithWrites(SDsp& dsp, uint8_t* ram, const SDspWrite* writes, size_t writeCount,
                                uint64_t endClock, int16_t* stereoOut) {
    SDspRunResult result{0, 0};
    while (result.writes < writeCount && writes[result.writes].clock < endClock) {
        const SDspWrite& write = writes[result.writes];
        result.samples += RunSDspToClock(dsp, ram, write.clock, stereoOut ? stereoOut + 2 * result.samples : nullptr);
        WriteSDspRegister(dsp, write.address, write.value);
        ++result.writes;
    }
    result.samples += RunSDspToClock(dsp, ram, endClock, stereoOut ? stereoOut + 2 * result.samples : nullptr);
    return result;
}
