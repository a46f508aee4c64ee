// The capture's instruments as a SoundFont 2.01: RIFF 'sfbk' with an INFO
// list, the sample points in sdta/smpl (16-bit, 32,000 Hz, 46 zero points
// after each sample) and the nine pdta lists, each ending in its terminal
// record. Every pitched instrument is one preset (bank = number / 128,
// program = number % 128) of one instrument zone; the drum instruments are the
// zones of one percussion preset at bank 128, program 0, one key each.
#include "render/midi/sound_font.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "capture/id666_tag.h"
#include "common/console_output.h"
#include "common/file_names.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/note_levels.h"
#include "dsp/samples.h"
#include "platform/files.h"
#include "sdsp/tables.h"

namespace {

// ----- Captured instruments.

struct CapturedSample {
    uint32_t instrument;
    uint32_t source;
    uint32_t start;     // first point in the pool
    uint32_t length;    // points, with the repeated loop and its guard points, or the closing zeros
    uint32_t loopStart; // from start
    uint32_t loopEnd;   // from start, one past the loop's last point
    bool looped;
    FirstKeyOn keyOn;
};

// CaptureSlot: index + 1 of an instrument's capture; NotCaptured, or
// CaptureFailed when there was no room in the pool or no sample point.
constexpr int16_t NotCaptured = 0;
constexpr int16_t CaptureFailed = -1;

int16_t Pool[SoundFontPoolSamples];
uint32_t PoolFill = 0;
int16_t Decoded[VoiceSampleLimit];
CapturedSample Captures[InstrumentCount];
std::atomic<uint32_t> CaptureCount{0};
std::atomic<int16_t> CaptureSlot[InstrumentCount];

constexpr uint32_t BankNameSize = 256; // with the terminator
char BankName[BankNameSize];
OutputFile SoundFontFile; // the file written beside the MIDI file

void Capture(uint32_t source, uint32_t instrument) {
    const uint32_t index = CaptureCount.load(std::memory_order_relaxed);
    const VoiceSample sample = DecodeVoiceSample(source, Decoded, VoiceSampleLimit);
    const uint32_t loopLength = sample.looped ? sample.length - sample.loopStart : 0;
    const uint32_t repeats = loopLength == 0 ? 0 : (SoundFontMinimumLoop + loopLength - 1) / loopLength;
    const uint32_t body = sample.looped ? sample.loopStart + repeats * loopLength : sample.length;
    const uint32_t points = sample.looped ? body + SoundFontGuardPoints : std::max(body, SoundFontMinimumPoints);
    if (index >= InstrumentCount || sample.length == 0 || points > SoundFontPoolSamples - PoolFill) {
        CaptureSlot[instrument].store(CaptureFailed, std::memory_order_relaxed);
        return;
    }
    int16_t* out = Pool + PoolFill;
    std::memcpy(out, Decoded, sample.loopStart * sizeof(int16_t));
    for (uint32_t i = sample.loopStart; i < points && !sample.looped; ++i) out[i] = 0;
    if (sample.looped) {
        const int16_t* loop = Decoded + sample.loopStart;
        for (uint32_t i = 0; i < points - sample.loopStart; ++i) out[sample.loopStart + i] = loop[i % loopLength];
    }
    CapturedSample& record = Captures[index];
    record.instrument = instrument;
    record.source = source;
    record.start = PoolFill;
    record.length = points;
    record.looped = sample.looped;
    record.loopStart = sample.looped ? sample.loopStart : 0;
    record.loopEnd = sample.looped ? body : points;
    record.keyOn = SourceFirstKeyOn[source];
    PoolFill += points;
    CaptureSlot[instrument].store(static_cast<int16_t>(index + 1), std::memory_order_relaxed);
    CaptureCount.store(index + 1, std::memory_order_release); // the record and its points before the count
}

// ----- Envelope and tuning.

constexpr double StepsPerFullRise = 64;         // +32 a step to full (2,048)
constexpr double StepsPerBentRise = 48 + 64;    // +32 a step to 0x600, then +8 a step
const double ExponentialStepDb = 20.0 * std::log10(255.0 / 256.0); // each step takes 1/256 of the level
constexpr double FullRangeDb = 96.0; // a SoundFont decay or release time covers this fall
constexpr double LinearMatchDb = 40.0; // a linear fall is matched where it is 40 dB down
constexpr double ReleaseSeconds = 256.0 / SoundFontSampleRate; // key-off: -8 a sample from full
constexpr int16_t InstantTimecents = -12000;
constexpr int16_t SilentCentibels = 1440;

double PeriodSeconds(uint32_t rate) { return EnvelopeRates[rate & 31].period / static_cast<double>(SoundFontSampleRate); }

int16_t Timecents(double seconds) {
    if (!(seconds > 0.001)) return InstantTimecents;
    const double timecents = std::round(1200.0 * std::log2(seconds));
    return static_cast<int16_t>(std::clamp(timecents, -12000.0, 8000.0));
}

int16_t Centibels(double db) { return static_cast<int16_t>(std::clamp(std::round(10.0 * db), 0.0, 1440.0)); }

// Seconds of a SoundFont decay (a fall of FullRangeDb) that falls like an
// exponential envelope at rate.
double ExponentialFallSeconds(uint32_t rate) {
    return FullRangeDb / (-ExponentialStepDb / PeriodSeconds(rate));
}
// ... like a linear fall from full to zero in seconds: 40 dB down where the
// linear one reaches 1%.
double LinearFallSeconds(double seconds) { return 0.99 * seconds * FullRangeDb / LinearMatchDb; }

// ----- Writing the image.

class ImageWriter {
public:
    ImageWriter(uint8_t* out, uint32_t capacity) : out_(out), capacity_(capacity) {}
    bool ok() const { return ok_; }
    uint32_t size() const { return size_; }
    void Bytes(const void* data, uint32_t count) {
        if (!Room(count)) return;
        std::memcpy(out_ + size_, data, count);
        size_ += count;
    }
    void U8(uint8_t value) { Bytes(&value, 1); }
    void U16(uint16_t value) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
        Bytes(bytes, 2);
    }
    void U32(uint32_t value) {
        U16(static_cast<uint16_t>(value));
        U16(static_cast<uint16_t>(value >> 16));
    }
    void Tag(const char* tag) { Bytes(tag, 4); }
    // A fixed-size name field: the text cut to size - 1 bytes, zero-padded.
    void Name(const char* text, uint32_t size) {
        const uint32_t length = static_cast<uint32_t>(strnlen(text, size - 1));
        Bytes(text, length);
        for (uint32_t i = length; i < size; ++i) U8(0);
    }
    // Begins a chunk (with a LIST type when list is given); returns where its size goes.
    uint32_t Begin(const char* tag, const char* list = nullptr) {
        Tag(tag);
        const uint32_t at = size_;
        U32(0);
        if (list != nullptr) Tag(list);
        return at;
    }
    // Fills in the size of the chunk begun at, padding it to an even length.
    void End(uint32_t at) {
        if ((size_ - at) % 2 != 0) U8(0);
        if (!ok_) return;
        const uint32_t length = size_ - at - 4;
        for (uint32_t i = 0; i < 4; ++i) out_[at + i] = static_cast<uint8_t>(length >> (8 * i));
    }

private:
    bool Room(uint32_t count) {
        if (ok_ && out_ != nullptr && count <= capacity_ - size_) return true;
        ok_ = false;
        return false;
    }
    uint8_t* out_;
    uint32_t capacity_;
    uint32_t size_ = 0;
    bool ok_ = true;
};

namespace Gen {
constexpr uint16_t AttackVolEnv = 34, DecayVolEnv = 36, SustainVolEnv = 37, ReleaseVolEnv = 38;
constexpr uint16_t Instrument = 41, KeyRange = 43, InitialAttenuation = 48;
constexpr uint16_t CoarseTune = 51, FineTune = 52, SampleId = 53, SampleModes = 54, OverridingRootKey = 58;
} // namespace Gen

struct Generator {
    uint16_t oper;
    uint16_t amount;
};

constexpr uint16_t Amount(int32_t value) { return static_cast<uint16_t>(value & 0xFFFF); }

// One sample of the image: its capture and how it plays.
struct ImageSample {
    const CapturedSample* capture;
    int32_t drumKey; // -1: pitched
    uint32_t smplStart;
    uint32_t pitch;   // a drum's: the pitch its key plays the sample at
    uint32_t sampleId; // the sample header the zone plays: its own, or a tom's first zone's
};

// The envelope registers a capture's key-on settled to: the source's
// first-key-on record takes the voice's ADSR and GAIN writes of the first
// milliseconds after KON, which may come after the capture was made.
const FirstKeyOn& SettledKeyOn(const CapturedSample& capture) {
    const FirstKeyOn& settled = SourceFirstKeyOn[capture.source];
    return settled.time == capture.keyOn.time ? settled : capture.keyOn;
}

SoundFontEnvelope SettledEnvelope(const CapturedSample& capture) {
    const FirstKeyOn& keyOn = SettledKeyOn(capture);
    return EnvelopeOfRegisters(keyOn.adsr1, keyOn.adsr2, keyOn.gain);
}

// The generators of the instrument zone of sample number index.
uint32_t ZoneGenerators(const ImageSample& sample, Generator* gens) {
    const CapturedSample& capture = *sample.capture;
    const SoundFontEnvelope envelope = SettledEnvelope(capture);
    uint32_t count = 0;
    if (sample.drumKey >= 0) gens[count++] = {Gen::KeyRange, Amount(sample.drumKey | sample.drumKey << 8)};
    if (envelope.attack != InstantTimecents) gens[count++] = {Gen::AttackVolEnv, Amount(envelope.attack)};
    if (envelope.decay != InstantTimecents) gens[count++] = {Gen::DecayVolEnv, Amount(envelope.decay)};
    if (envelope.sustain != 0) gens[count++] = {Gen::SustainVolEnv, Amount(envelope.sustain)};
    gens[count++] = {Gen::ReleaseVolEnv, Amount(envelope.release)};
    if (envelope.attenuation != 0) gens[count++] = {Gen::InitialAttenuation, Amount(envelope.attenuation)};
    int32_t coarse = 0, fine = 0;
    if (sample.drumKey >= 0) {
        // The drum key plays the sample at the pitch of its first key-on,
        // a tom's other keys at the pitch of their toms.
        const uint32_t pitch = sample.pitch != 0 ? sample.pitch : 0x1000;
        const auto cents = static_cast<int32_t>(std::lround(1200.0 * std::log2(pitch / 4096.0)));
        coarse = cents / 100;
        fine = cents - 100 * coarse;
    } else {
        const Instrument& instrument = InstrumentTable[capture.instrument];
        const SoundFontTuning tuning = TuningOfFrequency(InstrumentFrequency16(instrument), instrument.transposeCents);
        coarse = tuning.coarseTune;
        fine = tuning.fineTune;
    }
    if (coarse != 0) gens[count++] = {Gen::CoarseTune, Amount(coarse)};
    if (fine != 0) gens[count++] = {Gen::FineTune, Amount(fine)};
    if (capture.looped) gens[count++] = {Gen::SampleModes, 1};
    if (sample.drumKey >= 0) gens[count++] = {Gen::OverridingRootKey, Amount(sample.drumKey)};
    gens[count++] = {Gen::SampleId, Amount(static_cast<int32_t>(sample.sampleId))};
    return count;
}

// The bank name: the one set, else the song title of the capture's tag,
// else the capture file's name stem.
void BankNameText(char* out) {
    if (BankName[0] != '\0') {
        std::memcpy(out, BankName, BankNameSize);
        return;
    }
    if (LoadedTag.title[0] != '\0') {
        const size_t count = std::min(strnlen(LoadedTag.title, TagTextSize), static_cast<size_t>(BankNameSize - 1));
        std::memcpy(out, LoadedTag.title, count);
        out[count] = '\0';
        return;
    }
    const size_t length = strnlen(FileName, FileNameSize - 1);
    const CaptureNamePart part = NamePartOfPath(FileName, length);
    const size_t count = std::min(part.stemEnd - part.stemStart, static_cast<size_t>(BankNameSize - 1));
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        const auto c = static_cast<unsigned char>(FileName[part.stemStart + i]);
        if (c >= 0x20 && c != 0x7F) out[used++] = static_cast<char>(c);
    }
    if (used == 0) {
        std::memcpy(out, "Varnotel", 9);
        return;
    }
    out[used] = '\0';
}

void WriteZeroString(ImageWriter& image, const char* tag, const char* text) {
    const uint32_t at = image.Begin(tag);
    image.Bytes(text, static_cast<uint32_t>(std::strlen(text)));
    image.U8(0);
    image.End(at);
}

void SampleName(char* out, const char* prefix, uint32_t number) {
    // "<prefix> <number>", at most 19 characters.
    size_t at = std::min(std::strlen(prefix), static_cast<size_t>(12));
    std::memcpy(out, prefix, at);
    out[at++] = ' ';
    char digits[10];
    uint32_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0 && count < sizeof digits);
    while (count > 0) out[at++] = digits[--count];
    out[at] = '\0';
}

uint8_t FileImage[SoundFontImageLimit];

} // namespace

SoundFontPreset PresetOfInstrument(uint32_t instrument) {
    if (instrument >= InstrumentCount) instrument = 0;
    if (DrumKeyOf(InstrumentTable[instrument], 0x1000) >= 0) return SoundFontPreset{PercussionBank, 0};
    return SoundFontPreset{static_cast<uint8_t>(instrument / 128), static_cast<uint8_t>(instrument % 128)};
}

uint32_t SoundFontGeneration() { return CaptureCount.load(std::memory_order_acquire); }

void CaptureNewInstruments() {
    for (uint32_t s = 0; s < 256; ++s) {
        if (!SourceUsed.Has(s)) continue;
        const uint32_t instrument = InstrumentNumberOfSource(static_cast<uint8_t>(s));
        if (instrument == 0 || CaptureSlot[instrument].load(std::memory_order_relaxed) != NotCaptured) continue;
        Capture(s, instrument);
    }
}

SoundFontTuning TuningOfFrequency(uint64_t frequency16, int32_t transposeCents) {
    SoundFontTuning tuning{69, 0, 0, 0};
    const double hz = static_cast<double>(frequency16) / 65536.0;
    if (!(hz > 0.0)) return tuning;
    // The sample's own pitch in cents above MIDI key 0; key k then plays it
    // at k * 100 - cents, which is the note computation's frequency of key k.
    const double cents = 6900.0 + 1200.0 * std::log2(hz / 440.0) + transposeCents;
    const double key = std::round(cents / 100.0);
    const double root = std::clamp(key, 0.0, 127.0);
    tuning.rootKey = static_cast<uint8_t>(root);
    const auto rest = static_cast<int32_t>(std::lround(root * 100.0 - cents));
    if (root == key) {
        tuning.correction = static_cast<int8_t>(rest); // within +-50
    } else {
        // Beyond the keys: the semitones left over go to the coarse tune.
        const int32_t coarse = std::clamp(rest / 100, -120, 120);
        tuning.coarseTune = static_cast<int16_t>(coarse);
        tuning.fineTune = static_cast<int16_t>(std::clamp(rest - 100 * coarse, -99, 99));
    }
    return tuning;
}

namespace {

// ADSR (ADSR1 bit 7): the attack, the decay to the sustain level, and the
// sustain rate's fall to silence after it.
SoundFontEnvelope AdsrEnvelope(SoundFontEnvelope envelope, uint8_t adsr1, uint8_t adsr2) {
    const uint32_t attackRate = (adsr1 & 0x0F) * 2u + 1;
    const uint32_t decayRate = ((adsr1 >> 4) & 0x07) * 2u + 16;
    const uint32_t sustainLevel = adsr2 >> 5;
    const uint32_t sustainRate = adsr2 & 0x1F;
    // Attack 15 adds 1,024 a sample: full in two samples.
    envelope.attack = attackRate == 31 ? InstantTimecents : Timecents(StepsPerFullRise * PeriodSeconds(attackRate));
    const double sustainDb = -20.0 * std::log10((sustainLevel + 1) / 8.0); // dB below full
    const double decaySeconds = sustainDb / FullRangeDb * ExponentialFallSeconds(decayRate);
    if (sustainRate == 0) {
        if (sustainLevel != 7) envelope.decay = Timecents(ExponentialFallSeconds(decayRate));
        envelope.sustain = Centibels(sustainDb);
    } else {
        // Decay, then the sustain rate down to silence: one fall over the whole time.
        const double sustainSeconds = (FullRangeDb - sustainDb) / FullRangeDb * ExponentialFallSeconds(sustainRate);
        envelope.decay = Timecents(decaySeconds + sustainSeconds);
        envelope.sustain = SilentCentibels;
    }
    return envelope;
}

// Direct GAIN (bit 7 clear): a fixed level of (GAIN & 0x7F) * 16 of 2,048.
SoundFontEnvelope DirectGainEnvelope(SoundFontEnvelope envelope, uint8_t gain) {
    const uint32_t level = (gain & 0x7Fu) * 16;
    envelope.attenuation = level == 0 ? SilentCentibels : Centibels(-20.0 * std::log10(level / 2048.0));
    return envelope;
}

// A GAIN mode (bit 7 set): a decrease taken from full, or an increase.
SoundFontEnvelope GainModeEnvelope(SoundFontEnvelope envelope, uint8_t gain) {
    const uint32_t rate = gain & 0x1F;
    if (rate == 0) return envelope; // the level never changes: the driver sets it, kept at full
    switch ((gain >> 5) & 0x03) {
    case 0: // linear decrease, taken from full
        envelope.decay = Timecents(LinearFallSeconds(StepsPerFullRise * PeriodSeconds(rate)));
        envelope.sustain = SilentCentibels;
        break;
    case 1: // exponential decrease, taken from full
        envelope.decay = Timecents(ExponentialFallSeconds(rate));
        envelope.sustain = SilentCentibels;
        break;
    case 2: // linear increase
        envelope.attack = Timecents(StepsPerFullRise * PeriodSeconds(rate));
        break;
    default: // bent-line increase
        envelope.attack = Timecents(StepsPerBentRise * PeriodSeconds(rate));
        break;
    }
    return envelope;
}

} // namespace

SoundFontEnvelope EnvelopeOfRegisters(uint8_t adsr1, uint8_t adsr2, uint8_t gain) {
    const SoundFontEnvelope envelope{InstantTimecents, InstantTimecents, 0, Timecents(LinearFallSeconds(ReleaseSeconds)), 0};
    if ((adsr1 & 0x80) != 0) return AdsrEnvelope(envelope, adsr1, adsr2);
    if ((gain & 0x80) == 0) return DirectGainEnvelope(envelope, gain);
    return GainModeEnvelope(envelope, gain);
}

namespace {

// The image's samples and zones in instrument order: the pitched ones, then
// the drums (the first instrument on each drum key), then the zones that
// share a tom's sample.
struct ImageLayout {
    ImageSample samples[InstrumentCount + SoundFontKitKeys];
    uint32_t pitched = 0;
    uint32_t drums = 0;      // the kit's zones
    uint32_t sampleCount = 0; // the zones up to here have samples of their own
    uint32_t ZoneCount() const { return pitched + drums; }
    uint32_t PresetCount() const { return pitched + (drums > 0 ? 1 : 0); }
};

// Pass 0 takes the pitched instruments, pass 1 the drums, pass 2 the tom
// keys. A tom whose key follows its notes' pitch (a tom fill) also takes the
// other tom keys still free, each a zone playing its sample at the pitch that
// gives that tom.
void LayOutSamples(ImageLayout& layout) {
    const uint32_t captured = CaptureCount.load(std::memory_order_acquire);
    uint32_t sampleIdOf[InstrumentCount] = {}; // one more than the instrument's own sample's; 0: none
    bool keyTaken[SoundFontKitKeys] = {};
    for (uint32_t pass = 0; pass < 3; ++pass) {
        for (uint32_t instrument = 1; instrument < InstrumentCount; ++instrument) {
            const int32_t index = CaptureSlot[instrument].load(std::memory_order_relaxed) - 1;
            if (index < 0 || static_cast<uint32_t>(index) >= captured) continue;
            const CapturedSample& capture = Captures[index];
            // A drum's key as its first key-on played it.
            const int32_t drumKey = DrumKeyOf(InstrumentTable[instrument], capture.keyOn.pitch);
            if ((pass == 0) != (drumKey < 0)) continue;
            if (pass == 2) {
                if (sampleIdOf[instrument] == 0) continue;
                const DrumSound& sound = InstrumentTable[instrument].drumSound;
                for (uint32_t key = 0; key < SoundFontKitKeys; ++key) {
                    const uint32_t pitch = PitchOfTomKey(sound, static_cast<uint8_t>(key));
                    if (keyTaken[key] || pitch == 0) continue;
                    keyTaken[key] = true;
                    layout.samples[layout.ZoneCount()] = {&capture, static_cast<int32_t>(key), 0, pitch,
                                                          sampleIdOf[instrument] - 1};
                    ++layout.drums;
                }
                continue;
            }
            if (drumKey >= 0) {
                if (keyTaken[drumKey]) continue;
                keyTaken[drumKey] = true;
                ++layout.drums;
            } else {
                ++layout.pitched;
            }
            const uint32_t zone = layout.ZoneCount() - 1;
            sampleIdOf[instrument] = zone + 1;
            layout.samples[zone] = {&capture, drumKey, 0, capture.keyOn.pitch, zone};
        }
        if (pass == 1) layout.sampleCount = layout.ZoneCount();
    }
}

void WriteInfo(ImageWriter& image) {
    const uint32_t info = image.Begin("LIST", "INFO");
    const uint32_t version = image.Begin("ifil");
    image.U16(2);
    image.U16(1);
    image.End(version);
    WriteZeroString(image, "isng", "EMU8000");
    char bankName[BankNameSize];
    BankNameText(bankName);
    WriteZeroString(image, "INAM", bankName);
    WriteZeroString(image, "ISFT", "Varnotel");
    image.End(info);
}

// The sample points, each sample followed by its zero points; notes where
// each sample starts.
void WriteSampleData(ImageWriter& image, ImageLayout& layout) {
    const uint32_t sdta = image.Begin("LIST", "sdta");
    const uint32_t smpl = image.Begin("smpl");
    uint32_t point = 0;
    for (uint32_t i = 0; i < layout.sampleCount; ++i) {
        ImageSample& sample = layout.samples[i];
        sample.smplStart = point;
        const int16_t* data = Pool + sample.capture->start;
        for (uint32_t k = 0; k < sample.capture->length; ++k) image.U16(static_cast<uint16_t>(data[k]));
        for (uint32_t k = 0; k < SoundFontZeroPoints; ++k) image.U16(0);
        point += sample.capture->length + SoundFontZeroPoints;
    }
    image.End(smpl);
    image.End(sdta);
}

// The name of preset or instrument p: "Instrument <number>", or "Drums" for the kit.
void WritePresetName(ImageWriter& image, const ImageLayout& layout, uint32_t p) {
    if (p < layout.pitched) {
        char name[20];
        SampleName(name, "Instrument", layout.samples[p].capture->instrument);
        image.Name(name, 20);
    } else {
        image.Name("Drums", 20);
    }
}

// An empty modulator list: its terminal record alone.
void WriteNoModulators(ImageWriter& image, const char* tag) {
    const uint32_t at = image.Begin(tag);
    for (uint32_t k = 0; k < 10; ++k) image.U8(0);
    image.End(at);
}

// Presets: one zone each, whose one generator names its instrument.
void WritePresets(ImageWriter& image, const ImageLayout& layout) {
    const uint32_t presetCount = layout.PresetCount();
    const uint32_t phdr = image.Begin("phdr");
    for (uint32_t p = 0; p < presetCount; ++p) {
        WritePresetName(image, layout, p);
        if (p < layout.pitched) {
            const uint32_t instrument = layout.samples[p].capture->instrument;
            image.U16(static_cast<uint16_t>(instrument % 128));
            image.U16(static_cast<uint16_t>(instrument / 128));
        } else {
            image.U16(0);
            image.U16(PercussionBank);
        }
        image.U16(static_cast<uint16_t>(p)); // bag
        image.U32(0);                        // library
        image.U32(0);                        // genre
        image.U32(0);                        // morphology
    }
    image.Name("EOP", 20);
    image.U16(0);
    image.U16(0);
    image.U16(static_cast<uint16_t>(presetCount));
    image.U32(0);
    image.U32(0);
    image.U32(0);
    image.End(phdr);

    const uint32_t pbag = image.Begin("pbag");
    for (uint32_t p = 0; p <= presetCount; ++p) {
        image.U16(static_cast<uint16_t>(p)); // generator
        image.U16(0);                        // modulator
    }
    image.End(pbag);
    WriteNoModulators(image, "pmod");
    const uint32_t pgen = image.Begin("pgen");
    for (uint32_t p = 0; p < presetCount; ++p) {
        image.U16(Gen::Instrument);
        image.U16(static_cast<uint16_t>(p));
    }
    image.U32(0);
    image.End(pgen);
}

// Instruments: the pitched ones with one zone, the drum kit with one zone a key.
void WriteInstruments(ImageWriter& image, const ImageLayout& layout) {
    const uint32_t inst = image.Begin("inst");
    for (uint32_t p = 0; p < layout.PresetCount(); ++p) {
        WritePresetName(image, layout, p);
        image.U16(static_cast<uint16_t>(p)); // zone p: the kit's zones follow the pitched ones
    }
    image.Name("EOI", 20);
    image.U16(static_cast<uint16_t>(layout.ZoneCount()));
    image.End(inst);

    Generator gens[SoundFontMaxZoneGenerators];
    const uint32_t ibag = image.Begin("ibag");
    uint32_t generatorIndex = 0;
    for (uint32_t i = 0; i < layout.ZoneCount(); ++i) {
        image.U16(static_cast<uint16_t>(generatorIndex));
        image.U16(0);
        generatorIndex += ZoneGenerators(layout.samples[i], gens);
    }
    image.U16(static_cast<uint16_t>(generatorIndex));
    image.U16(0);
    image.End(ibag);
    WriteNoModulators(image, "imod");
    const uint32_t igen = image.Begin("igen");
    for (uint32_t i = 0; i < layout.ZoneCount(); ++i) {
        const uint32_t count = ZoneGenerators(layout.samples[i], gens);
        for (uint32_t g = 0; g < count; ++g) {
            image.U16(gens[g].oper);
            image.U16(gens[g].amount);
        }
    }
    image.U32(0);
    image.End(igen);
}

void WriteSampleHeaders(ImageWriter& image, const ImageLayout& layout) {
    const uint32_t shdr = image.Begin("shdr");
    char name[20];
    for (uint32_t i = 0; i < layout.sampleCount; ++i) {
        const ImageSample& sample = layout.samples[i];
        const CapturedSample& capture = *sample.capture;
        SampleName(name, "Source", capture.source);
        image.Name(name, 20);
        image.U32(sample.smplStart);
        image.U32(sample.smplStart + capture.length);
        image.U32(sample.smplStart + capture.loopStart);
        image.U32(sample.smplStart + capture.loopEnd);
        image.U32(SoundFontSampleRate);
        if (sample.drumKey >= 0) {
            image.U8(static_cast<uint8_t>(sample.drumKey));
            image.U8(0);
        } else {
            const Instrument& instrument = InstrumentTable[capture.instrument];
            const SoundFontTuning tuning = TuningOfFrequency(InstrumentFrequency16(instrument), instrument.transposeCents);
            image.U8(tuning.rootKey);
            image.U8(static_cast<uint8_t>(tuning.correction));
        }
        image.U16(0); // link
        image.U16(1); // mono
    }
    image.Name("EOS", 20);
    for (uint32_t k = 0; k < 6; ++k) image.U32(0);
    image.U16(0);
    image.End(shdr);
}

} // namespace

uint32_t BuildSoundFontImage(uint8_t* out, uint32_t capacity) {
    ImageLayout layout;
    LayOutSamples(layout);
    ImageWriter image(out, capacity);
    const uint32_t riff = image.Begin("RIFF", "sfbk");
    WriteInfo(image);
    WriteSampleData(image, layout);
    const uint32_t pdta = image.Begin("LIST", "pdta");
    WritePresets(image, layout);
    WriteInstruments(image, layout);
    WriteSampleHeaders(image, layout);
    image.End(pdta);
    image.End(riff);
    return image.ok() ? image.size() : 0;
}

void SetSoundFontName(const char* name, uint32_t length) {
    uint32_t used = 0;
    for (uint32_t i = 0; name != nullptr && i < length && name[i] != '\0' && used < BankNameSize - 1; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c != 0x7F) BankName[used++] = static_cast<char>(c);
    }
    while (used > 0 && BankName[used - 1] == ' ') --used;
    BankName[used] = '\0';
}

bool SoundFontFileName(const char* capturePath, char* out, uint32_t outSize) {
    return NameBesideCapture(capturePath, ".sf2", out, outSize < FileNameSize ? outSize : FileNameSize);
}

bool WriteSoundFontFile() {
    PrintText("Writing SoundFont file...");
    CaptureNewInstruments();
    char path[FileNameSize];
    char name[FileNameSize];
    std::memcpy(path, FileName, FileNameSize);
    path[FileNameSize - 1] = '\0';
    bool ok = SoundFontFileName(path, name, sizeof name);
    const uint32_t size = ok ? BuildSoundFontImage(FileImage, sizeof FileImage) : 0;
    ok = size != 0;
    if (!ok || !CreateOutput(SoundFontFile, name)) {
        PrintLine("Error writing");
        return false;
    }
    if (WriteOutput(SoundFontFile, FileImage, size) && CloseOutput(SoundFontFile)) {
        PrintLine("Written");
        return true;
    }
    // A SoundFont cut short is not readable: nothing is left of it.
    DiscardOutput(SoundFontFile);
    PrintLine("Error writing");
    char message[FailureMessageSize];
    if (TakeOutputFailure(SoundFontFile, message, sizeof message)) PrintLine(message);
    return false;
}

double PresetEnvelopeLevel(uint32_t instrument) {
    if (instrument >= InstrumentCount) return 1.0;
    const int32_t index = CaptureSlot[instrument].load(std::memory_order_relaxed) - 1;
    if (index < 0 || static_cast<uint32_t>(index) >= CaptureCount.load(std::memory_order_acquire)) return 1.0;
    const FirstKeyOn& keyOn = SettledKeyOn(Captures[index]);
    return EnvelopeLevel(keyOn.adsr1, keyOn.gain, true);
}

void ResetSoundFont() {
    CaptureCount.store(0, std::memory_order_release);
    for (auto& capture : CaptureSlot) capture.store(NotCaptured, std::memory_order_relaxed);
    PoolFill = 0;
    BankName[0] = '\0';
}
