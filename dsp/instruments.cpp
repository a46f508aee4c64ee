// The instrument table and the identification of alike samples.
#include "dsp/instruments.h"

#include <bit>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/samples.h"
#include "common/console_output.h"

Instrument InstrumentTable[InstrumentCount];
uint32_t InstrumentUsed[InstrumentCount / 32];
std::atomic<int32_t> SourceToInstrument[256];

namespace {

// The default instrument's own values: constants, not the options' defaults.
constexpr uint32_t DefaultInstrumentPatch = 46;
constexpr uint32_t DefaultInstrumentBaseFrequency = 440;
constexpr uint32_t DefaultInstrumentVolume = 512;

void FillInstrument(Instrument& instrument, const SampleRecord* sample, int32_t source, uint32_t patch,
                    uint32_t baseFrequency, uint32_t volume) {
    instrument.length = sample != nullptr ? sample->length : 0;
    instrument.loopLength = sample != nullptr ? sample->loopLength : 0;
    instrument.checksum = sample != nullptr ? sample->checksum : 0;
    instrument.source = source;
    instrument.patch.store(patch, std::memory_order_relaxed);
    instrument.baseFrequency = baseFrequency;
    instrument.volume = volume;
    instrument.frequency16 = 0;
    instrument.transposeCents = 0;
    instrument.velocityScale = UnitVelocityScale;
    instrument.loudness = 0;
    instrument.drumKey = 0;
    instrument.channel = NoChannelOverride;
}

// The lowest free instrument number (1 or more, as 0 is always in use), or
// -1 when all are in use.
int32_t AllocateInstrument() {
    for (uint32_t word = 0; word < InstrumentCount / 32; ++word) {
        const uint32_t free = ~InstrumentUsed[word];
        if (free == 0) continue;
        const uint32_t bit = static_cast<uint32_t>(std::countr_zero(free));
        InstrumentUsed[word] |= 1u << bit;
        return static_cast<int32_t>(word * 32 + bit);
    }
    return -1;
}

bool SameSample(const SampleRecord& a, const SampleRecord& b) {
    return a.length == b.length && a.loopLength == b.loopLength && a.checksum == b.checksum;
}

} // namespace

void ResetInstruments() {
    for (auto& word : InstrumentUsed) word = 0;
    InstrumentUsed[0] = 1;
    for (auto& instrument : InstrumentTable) FillInstrument(instrument, nullptr, 0, 0, 0, 0);
    FillInstrument(InstrumentTable[0], nullptr, -1, DefaultInstrumentPatch, DefaultInstrumentBaseFrequency,
                   DefaultInstrumentVolume);
    for (auto& mapping : SourceToInstrument) mapping.store(0, std::memory_order_release);
}

void IdentifyUniqueSamples() {
    PrintLine("Identifying unique samples");
}

void IdentifyNewSamples() {
    for (uint32_t s = 0; s < 256; ++s) {
        if (!SourceKnown.Has(s) || SourceToInstrument[s].load(std::memory_order_relaxed) > 0) continue;
        const int32_t i = AllocateInstrument();
        if (i < 0) return; // the rest stay on the default instrument
        const SampleRecord& sample = SampleTable[s];
        FillInstrument(InstrumentTable[i], &sample, static_cast<int32_t>(s), DefaultPatch, DefaultBaseFrequency,
                       DefaultVolume);
        // Release: the render thread that sees the mapping sees the whole instrument.
        SourceToInstrument[s].store(i, std::memory_order_release);
        for (uint32_t t = s + 1; t < 256; ++t) {
            if (SameSample(SampleTable[t], sample)) SourceToInstrument[t].store(i, std::memory_order_release);
        }
    }
}
