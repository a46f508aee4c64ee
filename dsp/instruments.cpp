// The instrument table and the identification of alike samples.
#include "dsp/instruments.h"

#include <algorithm>
#include <bit>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instrument_map.h"
#include "dsp/played_samples.h"
#include "dsp/awaited_programs.h"
#include "dsp/samples.h"
#include "dsp/timbre.h"
#include "common/console_output.h"

Instrument InstrumentTable[InstrumentCount];
uint32_t InstrumentUsed[InstrumentCount / 32];
std::atomic<int32_t> SourceToInstrument[256];
SampleAnalysis StartupAnalysis[256];
uint32_t LoudestSampleLevel = 0;

static_assert(ProgramChoiceCount == InstrumentCount, "a program choice for every instrument");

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
    instrument.level = 0;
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

// The sound of the sample last analysed for an identified instrument, for
// its program (main thread only).
SampleTimbre IdentifiedTimbre;

// timbre: also measures the sample's sound into it.
SampleAnalysis AnalyseSampleAt(uint32_t entry, SampleTimbre* timbre = nullptr) {
    VoiceSample sample = DecodeVoiceSampleAt(entry, VoiceSampleScratch, VoiceSampleLimit);
    const bool repeats =
        SettleVoiceLoopAt(entry, VoiceSampleScratch, VoiceSampleLimit, sample.loopStart + AnalysedLoopSamples, sample);
    const SampleAnalysis analysis =
        AnalyseSample(VoiceSampleScratch, sample.length, sample.loopStart, sample.looped, repeats);
    if (timbre != nullptr)
        *timbre = MeasureSampleTimbre(VoiceSampleScratch, sample.length, sample.loopStart, sample.looped, repeats,
                                      analysis.frequency16);
    return analysis;
}

SampleAnalysis AnalyseVoiceSample(uint32_t source, SampleTimbre* timbre = nullptr) {
    return AnalyseSampleAt(DirectoryEntry(source), timbre);
}

// auto: a pitched instrument whose program the map does not set gets the one
// its sound suggests, once the song has played it a while.
void AwaitProgramOf(uint32_t number, const SampleAnalysis& analysis) {
    const Instrument& instrument = InstrumentTable[number];
    if (instrument.drumKey != 0 || instrument.patch.load(std::memory_order_relaxed) >= 128) return;
    const MapEntry* entry = FindMapEntry(instrument.length, instrument.loopLength, instrument.checksum);
    if (entry != nullptr && (entry->settings & (MapSetting::Program | MapSetting::Drum)) != 0) return;
    AwaitProgramChoice(number, IdentifiedTimbre, analysis.tonal);
}

// A start-up source's sample is the one the scan read through its entry then:
// under a DIR set since, DirectoryEntry(source) is another page's entry and
// another sample. Analysed through the scanned entry, from the memory as the
// driver has left it.
SampleAnalysis AnalyseScannedSample(uint32_t source, SampleTimbre* timbre = nullptr) {
    return AnalyseSampleAt(SampleTable[source].directoryEntry, timbre);
}

// What each instrument's notes use: the analysis it was made from, and the
// source number of its first key-on (the one the track names and the
// SoundFont's sample names give), for the -info -auto table.
SampleAnalysis InstrumentAnalysis[InstrumentCount];
bool InstrumentAnalysed[InstrumentCount];
struct FirstKeyer {
    uint32_t time;
    int32_t source; // -1: not keyed yet
};
FirstKeyer InstrumentFirstKeyer[InstrumentCount];

void NoteKeyer(int32_t instrument, uint8_t source, uint32_t time) {
    if (instrument <= 0 || static_cast<uint32_t>(instrument) >= InstrumentCount) return;
    FirstKeyer& first = InstrumentFirstKeyer[instrument];
    if (first.source < 0 || time < first.time || (time == first.time && source < first.source))
        first = {time, source};
}

void KeepAnalysis(int32_t instrument, const SampleAnalysis& analysis) {
    InstrumentAnalysis[instrument] = analysis;
    InstrumentAnalysed[instrument] = true;
}

void ApplyAnalysis(Instrument& instrument, const SampleAnalysis& analysis) {
    instrument.loudness = RelativeLoudness(analysis.loudness);
    instrument.level = analysis.loudness;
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

// The reference of the notes' loudness as it rises through the song: each
// raise is the level of a sample louder than every one keyed on before it,
// from the time of its first key-on. Written by the main thread, an entry
// before the count that covers it (release); read by any thread.
struct LoudnessRaise {
    uint32_t time;
    uint32_t level;
};
LoudnessRaise LoudnessRaises[InstrumentCount];
std::atomic<uint32_t> LoudnessRaiseCount{0};
SourceSet LevelCounted; // sources whose first key-on has been weighed

uint32_t KeyedReference() {
    const uint32_t count = LoudnessRaiseCount.load(std::memory_order_acquire);
    return count == 0 ? 0 : LoudnessRaises[count - 1].level;
}

// The levels an identification pass finds keyed on, put in time order before
// they raise the reference.
struct KeyedLevels {
    LoudnessRaise found[2 * 256];
    uint32_t count = 0;
    void Add(uint32_t time, uint32_t level) {
        if (level != 0 && count < std::size(found)) found[count++] = {time, level};
    }
    void Raise() {
        std::sort(found, found + count, [](const LoudnessRaise& a, const LoudnessRaise& b) { return a.time < b.time; });
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t n = LoudnessRaiseCount.load(std::memory_order_relaxed);
            if (n == std::size(LoudnessRaises)) return;
            if (n != 0 && found[i].level <= LoudnessRaises[n - 1].level) continue;
            // Passes follow the emulation, so a raise never goes before the last one.
            const uint32_t time = n != 0 && found[i].time < LoudnessRaises[n - 1].time ? LoudnessRaises[n - 1].time
                                                                                      : found[i].time;
            LoudnessRaises[n] = {time, found[i].level};
            LoudnessRaiseCount.store(n + 1, std::memory_order_release);
        }
    }
};

// The changes of a source's instrument by a key-on through another directory
// entry: from time on the source plays another instrument than before. An
// entry is published (release) before the mapping that it precedes, so a
// reader that sees the new mapping sees the entry. Main thread writes.
struct SourceRemap {
    uint32_t time;
    uint32_t source;
    int32_t before;
};
constexpr uint32_t RemapLimit = 4096;
SourceRemap SourceRemaps[RemapLimit];
std::atomic<uint32_t> SourceRemapCount{0};

bool SourceUsedBefore(uint8_t source, uint32_t time) {
    return SourceUsed.Has(source) && SourceFirstKeyOn[source].time < time;
}

void RemapSource(uint8_t source, int32_t instrument, uint32_t time) {
    const int32_t before = SourceToInstrument[source].load(std::memory_order_relaxed);
    if (before == instrument) return;
    const uint32_t n = SourceRemapCount.load(std::memory_order_relaxed);
    // A source that has not been keyed on before has no earlier notes to keep.
    if (n < RemapLimit && SourceUsedBefore(source, time)) {
        SourceRemaps[n] = {time, source, before};
        SourceRemapCount.store(n + 1, std::memory_order_release);
    }
    SourceToInstrument[source].store(instrument, std::memory_order_release);
}

// The instrument that holds a sample like record; -1 when none does.
int32_t InstrumentWithSample(const SampleRecord& record) {
    for (uint32_t i = 1; i < InstrumentCount; ++i) {
        const Instrument& instrument = InstrumentTable[i];
        if ((InstrumentUsed[i / 32] >> (i % 32) & 1u) != 0 && instrument.length == record.length &&
            instrument.loopLength == record.loopLength && instrument.checksum == record.checksum)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// The same among the instruments made for played samples.
int32_t PlayedInstrumentWithSample(const SampleRecord& record) {
    for (uint32_t p = 0; p < PlayedSampleCount; ++p)
        if (SameSample(PlayedSamples[p].record, record)) return static_cast<int32_t>(PlayedSamples[p].instrument);
    return -1;
}

// The sources a key-on played through another directory entry than their
// instrument's: each takes the instrument of its real sample, a new one
// when no instrument holds that sample yet.
void IdentifyRedirectedSources(KeyedLevels& levels) {
    RedirectedSource taken{};
    while (TakeRedirectedSource(taken)) {
        bool valid = false;
        const SampleRecord record = ScanSampleAt(taken.entry, valid);
        int32_t number = InstrumentWithSample(record);
        if (number < 0) {
            number = AllocateInstrument();
            if (number < 0) continue; // the source keeps the instrument it has
            SampleAnalysis analysis = NoSampleAnalysis;
            const bool analysed = HasFlags(GlobalFlags, GF::AutoInstruments);
            if (analysed) {
                analysis = AnalyseSampleAt(taken.entry, &IdentifiedTimbre);
                KeepAnalysis(number, analysis);
            }
            PrepareRecordInstrument(InstrumentTable[number], record, taken.source, analysed ? &analysis : nullptr);
            if (analysed) AwaitProgramOf(static_cast<uint32_t>(number), analysis);
            if (PlayedSampleCount < PlayedSampleLimit)
                PlayedSamples[PlayedSampleCount++] = {taken.source, record, analysis, static_cast<uint32_t>(number)};
        }
        SourceRedirected.Add(taken.source);
        RemapSource(taken.source, number, taken.time);
        NoteKeyer(number, taken.source, taken.time);
        levels.Add(taken.time, InstrumentTable[number].level);
    }
}

// The program chosen for the instrument that holds a sample like record, if any.
void TakeChosenProgram(Instrument& instrument, const SampleRecord& record) {
    const int32_t number = InstrumentWithSample(record);
    const int32_t program = number < 0 ? -1 : ChosenProgram(static_cast<uint32_t>(number));
    if (program >= 0) instrument.patch.store(static_cast<uint32_t>(program), std::memory_order_relaxed);
}

} // namespace

void ResetInstruments() {
    for (auto& word : InstrumentUsed) word = 0;
    InstrumentUsed[0] = 1;
    for (auto& instrument : InstrumentTable) FillInstrument(instrument, nullptr, 0, 0, 0, 0);
    FillInstrument(InstrumentTable[0], nullptr, -1, DefaultInstrumentPatch, DefaultInstrumentBaseFrequency,
                   DefaultInstrumentVolume);
    for (auto& mapping : SourceToInstrument) mapping.store(0, std::memory_order_release);
    for (auto& analysis : StartupAnalysis) analysis = NoSampleAnalysis;
    LoudestSampleLevel = 0;
    LoudnessRaiseCount.store(0, std::memory_order_release);
    SourceRemapCount.store(0, std::memory_order_release);
    LevelCounted.Clear();
    for (uint32_t i = 0; i < InstrumentCount; ++i) {
        InstrumentAnalysed[i] = false;
        InstrumentFirstKeyer[i] = {0, -1};
    }
    ResetPlayedSamples();
    ResetProgramChoices();
    ResetInstrumentMap();
}

uint32_t WholeHertz(uint32_t frequency16) {
    const uint32_t hz = (frequency16 >> 16) + (frequency16 >> 15 & 1);
    return hz != 0 ? hz : 1;
}

namespace {

uint16_t LoudnessAgainst(uint32_t level, uint32_t reference) {
    if (level == 0) return 0;
    // A sample louder than the reference counts as the loudest.
    if (reference < level) return FullLoudness;
    const uint64_t relative = (uint64_t{level} * FullLoudness + reference / 2) / reference;
    return static_cast<uint16_t>(relative < 1 ? 1 : relative);
}

} // namespace

uint16_t RelativeLoudness(uint32_t level) {
    const uint32_t keyed = KeyedReference();
    return LoudnessAgainst(level, keyed != 0 ? keyed : LoudestSampleLevel);
}

uint32_t InstrumentNumberOfSourceAt(uint8_t source, uint32_t time) {
    // The mapping first: the remaps it follows are then published too.
    int32_t number = SourceToInstrument[source].load(std::memory_order_acquire);
    for (uint32_t n = SourceRemapCount.load(std::memory_order_acquire); n-- > 0;) {
        const SourceRemap& remap = SourceRemaps[n];
        if (remap.source == source && remap.time > time) number = remap.before;
    }
    return number < 0 || static_cast<uint32_t>(number) >= InstrumentCount ? 0 : static_cast<uint32_t>(number);
}

uint16_t LoudnessAt(const Instrument& instrument, uint32_t time) {
    if (instrument.level == 0 || instrument.loudness == 0) return instrument.loudness;
    uint32_t reference = 0;
    for (uint32_t n = LoudnessRaiseCount.load(std::memory_order_acquire); n-- > 0;) {
        if (LoudnessRaises[n].time <= time) {
            reference = LoudnessRaises[n].level;
            break;
        }
    }
    // Before any raise is known (its identification still to come) the
    // instrument is its own reference.
    return LoudnessAgainst(instrument.level, reference != 0 ? reference : instrument.level);
}

void AnalyseKnownSamples() {
    PrepareSampleAnalysis(); // at start-up, so that play never makes the plans
    LoudestSampleLevel = 0;
    for (uint32_t s = 0; s < 256; ++s) {
        StartupAnalysis[s] = NoSampleAnalysis;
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

namespace {

// The row of a sample whose instrument is number (or none, -1): the analysis
// that instrument's notes use and the source that first keyed it, where the
// run made and keyed it; else the fallback's.
void ListAs(ListedSample& listed, int32_t number, uint32_t source, const SampleAnalysis* fallback) {
    listed.source = source;
    listed.analysis = fallback;
    listed.instrument = number;
    if (number <= 0) return;
    if (InstrumentAnalysed[number]) listed.analysis = &InstrumentAnalysis[number];
    const int32_t keyer = InstrumentFirstKeyer[number].source;
    if (keyer >= 0) listed.source = static_cast<uint32_t>(keyer);
}

} // namespace

bool NextListedSample(ListedSample& listed, Instrument& instrument) {
    for (; listed.next < 256; ++listed.next) {
        const uint32_t s = listed.next;
        // A source known only by key-ons that played another sample never plays its start-up one.
        if (!DefinesInstrument(s) || (SourceRedirected.Has(s) && !SourceValid.Has(s))) continue;
        ++listed.next;
        ListAs(listed, InstrumentWithSample(SampleTable[s]), s, &StartupAnalysis[s]);
        PrepareInstrument(instrument, s, listed.analysis);
        TakeChosenProgram(instrument, SampleTable[s]);
        return true;
    }
    for (; listed.next - 256 < PlayedSampleCount; ++listed.next) {
        const PlayedSample& played = PlayedSamples[listed.next - 256];
        bool listedAtStartup = false;
        for (uint32_t s = 0; s < 256 && !listedAtStartup; ++s)
            listedAtStartup = SourceKnown.Has(s) && SameSample(SampleTable[s], played.record);
        if (listedAtStartup) continue;
        ++listed.next;
        ListAs(listed, static_cast<int32_t>(played.instrument), played.source, &played.analysis);
        PrepareRecordInstrument(instrument, played.record, listed.source, listed.analysis);
        TakeChosenProgram(instrument, played.record);
        return true;
    }
    return false;
}

void PrepareInstrument(Instrument& instrument, uint32_t source, const SampleAnalysis* analysis) {
    PrepareRecordInstrument(instrument, SampleTable[source & 0xFF], source, analysis);
}

void PrepareRecordInstrument(Instrument& instrument, const SampleRecord& record, uint32_t source,
                             const SampleAnalysis* analysis) {
    FillInstrument(instrument, &record, static_cast<int32_t>(source & 0xFF), DefaultPatch, DefaultBaseFrequency,
                   DefaultVolume);
    if (analysis != nullptr) ApplyAnalysis(instrument, *analysis);
    ApplyInstrumentMap(instrument);
}

void ApplyInstrumentMap(Instrument& instrument) {
    const MapEntry* entry = FindMapEntry(instrument.length, instrument.loopLength, instrument.checksum);
    if (entry == nullptr) return;
    if ((entry->settings & MapSetting::Program) != 0) {
        instrument.patch.store(entry->program, std::memory_order_relaxed);
        instrument.drumKey = 0;
        instrument.drumSound = DrumSound{0, 0, 0, 0};
    }
    if ((entry->settings & MapSetting::Drum) != 0) {
        instrument.patch.store(128u + entry->drumKey, std::memory_order_relaxed);
        instrument.drumKey = entry->drumKey; // the map's key, at every pitch
        instrument.drumSound = DrumSound{0, 0, 0, 0};
    }
    if ((entry->settings & MapSetting::Frequency) != 0) {
        instrument.frequency16 = entry->frequency16;
        instrument.baseFrequency = WholeHertz(entry->frequency16);
    }
    if ((entry->settings & MapSetting::Transpose) != 0) instrument.transposeCents = entry->transposeCents;
    if ((entry->settings & MapSetting::Velocity) != 0) instrument.velocityScale = entry->velocityScale;
    if ((entry->settings & MapSetting::Channel) != 0) instrument.channel = entry->channel;
}

void IdentifyUniqueSamples() {
    PrintLine("Identifying unique samples");
}

namespace {

// The instrument for the newly heard source s: that of a played sample like
// its own, or a new one (auto: analysed from the sample as the voice plays
// it now, from the memory as the driver has left it after the frame of its
// first key-on); -1 when the table is full.
int32_t InstrumentOfNewSource(uint32_t s, const SampleRecord& sample) {
    int32_t i = PlayedInstrumentWithSample(sample);
    if (i >= 0) return i;
    i = AllocateInstrument();
    if (i < 0) return i;
    SampleAnalysis analysis{};
    const bool analysed = HasFlags(GlobalFlags, GF::AutoInstruments);
    if (analysed) {
        analysis = AnalyseScannedSample(s, &IdentifiedTimbre);
        KeepAnalysis(i, analysis);
    }
    PrepareInstrument(InstrumentTable[i], s, analysed ? &analysis : nullptr);
    if (analysed) AwaitProgramOf(static_cast<uint32_t>(i), analysis);
    return i;
}

// Each source heard and not yet mapped gets its instrument, and so does every
// later source of the same sample; once the table is full the rest stay on
// the default instrument.
void MapNewSources() {
    for (uint32_t s = 0; s < 256; ++s) {
        if (!SourceKnown.Has(s) || SourceRedirected.Has(s) || SourceToInstrument[s].load(std::memory_order_relaxed) > 0)
            continue;
        const SampleRecord& sample = SampleTable[s];
        const int32_t i = InstrumentOfNewSource(s, sample);
        if (i < 0) break;
        // Release: the render thread that sees the mapping sees the whole instrument.
        SourceToInstrument[s].store(i, std::memory_order_release);
        for (uint32_t t = s + 1; t < 256; ++t) {
            if (!SourceRedirected.Has(t) && SameSample(SampleTable[t], sample))
                SourceToInstrument[t].store(i, std::memory_order_release);
        }
    }
}

// The first key-ons of the sources not counted yet raise the loudness
// reference.
void CountFirstKeyOns(KeyedLevels& levels) {
    for (uint32_t s = 0; s < 256; ++s) {
        if (!SourceUsed.Has(s) || LevelCounted.Has(s)) continue;
        LevelCounted.Add(s);
        const uint32_t time = SourceFirstKeyOn[s].time;
        const uint32_t number = InstrumentNumberOfSourceAt(static_cast<uint8_t>(s), time);
        NoteKeyer(static_cast<int32_t>(number), static_cast<uint8_t>(s), time);
        levels.Add(time, InstrumentTable[number].level);
    }
}

} // namespace

void IdentifyNewSamples() {
    KeyedLevels levels;
    IdentifyRedirectedSources(levels);
    MapNewSources();
    CountFirstKeyOns(levels);
    levels.Raise();
}
