// The instrument table and the identification of alike samples.
#include "dsp/instruments.h"

#include <bit>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instrument_map.h"
#include "dsp/samples.h"
#include "common/console_output.h"

Instrument InstrumentTable[InstrumentCount];
uint32_t InstrumentUsed[InstrumentCount / 32];
std::atomic<int32_t> SourceToInstrument[256];
SampleAnalysis StartupAnalysis[256];
uint32_t LoudestSampleLevel = 0;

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
    instrument.drumSound = DrumSound{0, 0, 0, 0};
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

constexpr uint32_t FullLoudness = 1024;

// A loop that never repeats is analysed over this many samples of passes.
constexpr uint32_t AnalysedLoopSamples = 4096;

// A voice's sample decoded for its analysis (main thread only).
int16_t VoiceSampleScratch[VoiceSampleLimit];

SampleAnalysis AnalyseVoiceSample(uint32_t source) {
    VoiceSample sample = DecodeVoiceSample(source, VoiceSampleScratch, VoiceSampleLimit);
    const bool repeats =
        SettleVoiceLoop(source, VoiceSampleScratch, VoiceSampleLimit, sample.loopStart + AnalysedLoopSamples, sample);
    return AnalyseSample(VoiceSampleScratch, sample.length, sample.loopStart, sample.looped, repeats);
}

void ApplyAnalysis(Instrument& instrument, const SampleAnalysis& analysis) {
    instrument.loudness = RelativeLoudness(analysis.loudness);
    if (!analysis.tonal && analysis.drumKey != 0) {
        // Percussion as the patch says it too: drum key patch - 128 on channel 10.
        instrument.drumKey = analysis.drumKey;
        instrument.drumSound = analysis.drum;
        instrument.patch.store(128u + analysis.drumKey, std::memory_order_relaxed);
    } else if (analysis.frequency16 != 0) {
        instrument.frequency16 = analysis.frequency16;
        instrument.baseFrequency = WholeHertz(analysis.frequency16);
    }
}

} // namespace

void ResetInstruments() {
    for (auto& word : InstrumentUsed) word = 0;
    InstrumentUsed[0] = 1;
    for (auto& instrument : InstrumentTable) FillInstrument(instrument, nullptr, 0, 0, 0, 0);
    FillInstrument(InstrumentTable[0], nullptr, -1, DefaultInstrumentPatch, DefaultInstrumentBaseFrequency,
                   DefaultInstrumentVolume);
    for (auto& mapping : SourceToInstrument) mapping.store(0, std::memory_order_release);
    for (auto& analysis : StartupAnalysis) analysis = SampleAnalysis{0, true, 0, 0, 0, DrumSound{0, 0, 0, 0}};
    LoudestSampleLevel = 0;
    ResetInstrumentMap();
}

uint32_t WholeHertz(uint32_t frequency16) {
    const uint32_t hz = (frequency16 >> 16) + (frequency16 >> 15 & 1);
    return hz != 0 ? hz : 1;
}

uint16_t RelativeLoudness(uint32_t level) {
    if (level == 0) return 0;
    // A sample that only turns up during play and is louder than any at
    // start-up counts as the loudest.
    if (LoudestSampleLevel < level) return FullLoudness;
    const uint64_t relative = (uint64_t{level} * FullLoudness + LoudestSampleLevel / 2) / LoudestSampleLevel;
    return static_cast<uint16_t>(relative < 1 ? 1 : relative);
}

void AnalyseKnownSamples() {
    PrepareSampleAnalysis(); // at start-up, so that play never makes the plans
    LoudestSampleLevel = 0;
    for (uint32_t s = 0; s < 256; ++s) {
        StartupAnalysis[s] = SampleAnalysis{0, true, 0, 0, 0, DrumSound{0, 0, 0, 0}};
        if (!SourceKnown.Has(s)) continue;
        StartupAnalysis[s] = AnalyseVoiceSample(s);
        if (StartupAnalysis[s].loudness > LoudestSampleLevel) LoudestSampleLevel = StartupAnalysis[s].loudness;
    }
}

bool DefinesInstrument(uint32_t source) {
    if (source >= 256 || !SourceKnown.Has(source)) return false;
    for (uint32_t t = 0; t < source; ++t)
        if (SourceKnown.Has(t) && SameSample(SampleTable[t], SampleTable[source])) return false;
    return true;
}

void PrepareInstrument(Instrument& instrument, uint32_t source, const SampleAnalysis* analysis) {
    FillInstrument(instrument, &SampleTable[source & 0xFF], static_cast<int32_t>(source & 0xFF), DefaultPatch,
                   DefaultBaseFrequency, DefaultVolume);
    if (analysis != nullptr) ApplyAnalysis(instrument, *analysis);
    ApplyInstrumentMap(instrument);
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
        // auto: the sample as the voice plays it now, from the memory as the
        // driver has left it after the frame of its first key-on.
        SampleAnalysis analysis{};
        const bool analysed = HasFlags(GlobalFlags, GF::AutoInstruments);
        if (analysed) analysis = AnalyseVoiceSample(s);
        PrepareInstrument(InstrumentTable[i], s, analysed ? &analysis : nullptr);
        // Release: the render thread that sees the mapping sees the whole instrument.
        SourceToInstrument[s].store(i, std::memory_order_release);
        for (uint32_t t = s + 1; t < 256; ++t) {
            if (SameSample(SampleTable[t], sample)) SourceToInstrument[t].store(i, std::memory_order_release);
        }
    }
}
