// Sample identification: the instruments that play each source number.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint32_t InstrumentCount = 512;

// The render thread reads instruments while the main thread creates them:
// every field is written before any source is mapped to the instrument, and
// each mapping is one atomic store.
struct Instrument {
    uint32_t length;
    uint32_t loopLength;
    uint32_t checksum;
    int32_t source;
    std::atomic<uint32_t> patch; // also changed by the patch keys for instrument 0
    uint32_t baseFrequency;
    uint32_t volume;
};

extern Instrument InstrumentTable[InstrumentCount];
extern uint32_t InstrumentUsed[InstrumentCount / 32];
extern std::atomic<int32_t> SourceToInstrument[256];

void ResetInstruments(); // only the default instrument; every source on it
void IdentifyUniqueSamples();
void IdentifyNewSamples();
