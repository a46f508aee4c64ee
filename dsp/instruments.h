// Sample identification: the instruments that play each source number.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/instrument_settings.h"
#include "dsp/sample_analysis.h"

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
    // Set from the analysis of the sample (auto) and the user's instrument
    // map; neutral otherwise, so that the notes are computed as before.
    uint32_t frequency16;   // base frequency, Hz in 16.16 fixed point; 0: baseFrequency (whole Hz) holds it
    int32_t transposeCents; // added to the note the pitch gives
    uint16_t velocityScale; // 256: the velocity as computed
    uint16_t loudness;      // the sample's loudness against the reference when it was made, 1-1024; 0 unknown
    uint32_t level;         // auto: the sample's RMS level (SampleAnalysis::loudness); 0 unknown
    uint8_t drumKey;        // GM drum key played on channel 10; 0 for a pitched instrument
    DrumSound drumSound;    // the analysed drum's sound, whose key follows each note's pitch; zeros: drumKey holds
    uint8_t channel;        // NoChannelOverride: the voice's own channel; else MIDI channel 0-15
};

// The instrument's base frequency in Hz, 16.16 fixed point.
inline uint64_t InstrumentFrequency16(const Instrument& instrument) {
    return instrument.frequency16 != 0 ? instrument.frequency16 : uint64_t{instrument.baseFrequency} << 16;
}

// The key an instrument plays on the percussion channel (channel 10) for a
// note keyed at pitch (the P register), or -1 when it is pitched: the key its
// drum sound gives at that pitch, else its drum key, else the key a
// percussion patch (128-255; only the patch's low byte counts) gives. Every
// output plays its drums by this.
inline int32_t DrumKeyOf(const Instrument& instrument, uint32_t pitch) {
    if (instrument.drumKey != 0) {
        const bool analysed = instrument.drumSound.brightness != 0;
        return (analysed ? DrumKeyAt(instrument.drumSound, pitch) : instrument.drumKey) & 0x7F;
    }
    const uint32_t patch = instrument.patch.load(std::memory_order_relaxed) & 0xFF;
    return patch >= 128 ? static_cast<int32_t>(patch - 128) : -1;
}

extern Instrument InstrumentTable[InstrumentCount];
extern uint32_t InstrumentUsed[InstrumentCount / 32];
extern std::atomic<int32_t> SourceToInstrument[256];

// The instrument that plays a source number: its mapping, or the default
// instrument 0 for a mapping out of range.
inline uint32_t InstrumentNumberOfSource(uint8_t source) {
    const int32_t number = SourceToInstrument[source].load(std::memory_order_acquire);
    return number < 0 || static_cast<uint32_t>(number) >= InstrumentCount ? 0 : static_cast<uint32_t>(number);
}

// The instrument that played a source at a PlayClock time: a source whose
// instrument has changed since (a key-on through another directory entry,
// played_samples.h) gives the one it had then. Any thread.
uint32_t InstrumentNumberOfSourceAt(uint8_t source, uint32_t time);

void ResetInstruments(); // only the default instrument; every source on it
void IdentifyUniqueSamples();
void IdentifyNewSamples();

// auto: every known sample analysed as the start-up memory holds it, which
// also gives the level of the capture's loudest sample, the reference of each
// instrument's loudness.
extern SampleAnalysis StartupAnalysis[256];
extern uint32_t LoudestSampleLevel;
void AnalyseKnownSamples();
// Source s is known and no lower known source holds the same sample: it is
// the one that gives that sample its instrument.
bool DefinesInstrument(uint32_t source);
// The samples that the -info -auto table and the written instrument map list,
// in order: each start-up sample that defines an instrument, with its start-up
// analysis, then each played sample (played_samples.h) unlike all of those,
// with the analysis of its first key-on. Starting from ListedSample{}, each
// call moves to the next one and prepares its instrument as identification
// does; false after the last.
struct ListedSample {
    uint32_t next;                  // start-up sources 0-255, then 256 + played sample index
    uint32_t source;
    const SampleAnalysis* analysis;
    int32_t instrument; // the instrument identification gave its sample; -1: none
};
bool NextListedSample(ListedSample& listed, Instrument& instrument);
// Fills instrument as identification does for source: the defaults, then
// (when analysis is given) what the analysis found, then the user's map.
void PrepareInstrument(Instrument& instrument, uint32_t source, const SampleAnalysis* analysis);
// The same for a sample record of its own (a played sample) first played by source.
struct SampleRecord;
void PrepareRecordInstrument(Instrument& instrument, const SampleRecord& record, uint32_t source,
                             const SampleAnalysis* analysis);
// Puts the user's map's settings for the instrument's sample into it, if any.
void ApplyInstrumentMap(Instrument& instrument);
// A 16.16 frequency in whole Hz, at least 1.
uint32_t WholeHertz(uint32_t frequency16);
// The loudness of a level against the reference, 1-1024; 0 for none. The
// reference is the loudest sample the song has keyed on so far, or, before
// any key-on has been identified, the capture's loudest (LoudestSampleLevel).
uint16_t RelativeLoudness(uint32_t level);

// The loudness that weights an instrument's note keyed on at time (PlayClock):
// its level against the loudest sample keyed on at or before that time. A
// sample keyed on later that is louder raises the reference for the notes
// after its first key-on only. An instrument without a level keeps its
// loudness (0: unknown). Any thread.
uint16_t LoudnessAt(const Instrument& instrument, uint32_t time);
