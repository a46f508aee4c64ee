// The info listing of the sample table and the BRROUT.WAV dump.
#include "dsp/listing.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dsp/event_log.h"
#include "dsp/gm_programs.h"
#include "dsp/instrument_map.h"
#include "dsp/instruments.h"
#include "dsp/program_uses.h"
#include "dsp/samples.h"
#include "platform/files.h"
#include "platform/wav_file.h"
#include "common/console_output.h"
#include "common/file_names.h"
#include "common/globals.h"

namespace {

// One row: source, start and loop address, valid/used flags, length, loop
// length and checksum, then 32 spaces (77 characters).
constexpr char RowTemplate[] = "                                                                             ";
static_assert(sizeof RowTemplate - 1 == 77);

struct DecimalColumn {
    uint32_t at;
    uint32_t width;
};
constexpr DecimalColumn SourceColumn{0, 3};
constexpr DecimalColumn StartColumn{7, 5};
constexpr DecimalColumn LoopColumn{13, 5};
constexpr uint32_t ValidColumn = 20;
constexpr uint32_t UsedColumn = 21;
constexpr DecimalColumn LengthColumn{24, 5};
constexpr DecimalColumn LoopLengthColumn{30, 5};
constexpr uint32_t ChecksumColumn = 37;

void PutDecimal(char* row, DecimalColumn column, uint32_t value) {
    FormatDecimal(value, row + column.at, column.width);
}

// BRROUT.WAV: 11,025 Hz mono 16-bit, the whole buffer (232,992 bytes): the
// file is 233,036 bytes long, its RIFF size 233,028.
constexpr WavFormat DumpFormat = {1, 11025, 16};
constexpr uint32_t SampleBufferBytes = SampleBufferSize * 2;
static_assert(WavHeaderBytes + SampleBufferBytes - 8 == 233028 && SampleBufferBytes == 0x38E20);
OutputFile DumpFile;
// The buffer is written as it lies in memory: 16-bit little-endian samples.
static_assert(std::endian::native == std::endian::little);

constexpr const char* NoteNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// The nearest MIDI note's name and the cents from it ("A4 +12c"); "-" when
// there is no frequency or it lies outside the MIDI notes.
void RootNote(uint32_t frequency16, char* out, size_t size) {
    const double note = frequency16 == 0 ? -1.0 : 69.0 + 12.0 * std::log2(frequency16 / 65536.0 / 440.0);
    const long nearest = std::lround(note);
    if (nearest < 0 || nearest > 127) {
        std::snprintf(out, size, "-");
        return;
    }
    const long cents = std::lround((note - static_cast<double>(nearest)) * 100.0);
    std::snprintf(out, size, "%s%ld %+ldc", NoteNames[nearest % 12], nearest / 12 - 1, cents);
}

// The programs of an instrument the song plays in more than one way, each
// with how it is played: "Fretless Bass (fast attack, keys 0-53); ...";
// false for an instrument of one use.
bool UseProgramsText(int32_t number, char* out, uint32_t size) {
    if (number <= 0 || static_cast<uint32_t>(number) >= ProgramUsesCount) return false;
    const InstrumentUses& uses = ProgramUses[number];
    const uint32_t count = uses.count.load(std::memory_order_acquire);
    if (count < 2) return false;
    uint32_t used = 0;
    out[0] = 0;
    for (uint32_t u = 0; u < count && used < size; ++u) {
        const NoteUse& use = uses.use[u].use;
        char keys[24] = "";
        if (use.lowestKey != 0 || use.highestKey != 127)
            std::snprintf(keys, sizeof keys, ", keys %u-%u", unsigned{use.lowestKey}, unsigned{use.highestKey});
        const int length = std::snprintf(out + used, size - used, "%s%s (%s attack%s)", u == 0 ? "" : "; ",
                                         GmProgramName(uses.use[u].program), use.slowAttack ? "slow" : "fast", keys);
        if (length < 0) break;
        used += static_cast<uint32_t>(length);
    }
    return true;
}

} // namespace

void ListSampleAnalysis() {
    PrintLine("Source  Frequency  Root      Kind   Drum  Patch  Confidence  Loudness  Program");
    Instrument instrument;
    for (ListedSample listed{}; NextListedSample(listed, instrument);) {
        const uint32_t s = listed.source;
        const SampleAnalysis& analysis = *listed.analysis;
        const uint64_t frequency16 = InstrumentFrequency16(instrument);
        const bool drum = instrument.drumKey != 0;
        char frequency[20] = "-"; // the widest value the format can give is 17 bytes
        char root[16] = "-";
        if (!drum && (instrument.frequency16 != 0 || analysis.frequency16 != 0)) {
            const uint64_t hundredths = (frequency16 * 100 + 32768) >> 16;
            std::snprintf(frequency, sizeof frequency, "%llu.%02llu", static_cast<unsigned long long>(hundredths / 100),
                          static_cast<unsigned long long>(hundredths % 100));
            RootNote(static_cast<uint32_t>(frequency16), root, sizeof root);
        }
        char drumKey[8] = "-";
        if (drum) std::snprintf(drumKey, sizeof drumKey, "%u", unsigned{instrument.drumKey});
        const uint32_t patchValue = instrument.patch.load(std::memory_order_relaxed);
        char patch[8] = "-";
        if (!drum && patchValue < 128) std::snprintf(patch, sizeof patch, "%u", patchValue + 1);
        const char* program = !drum && patchValue < 128 ? GmProgramName(static_cast<uint8_t>(patchValue)) : "-";
        char uses[320];
        if (!drum && UseProgramsText(listed.instrument, uses, sizeof uses)) program = uses;
        char row[448];
        std::snprintf(row, sizeof row, "%6u  %9s  %-9s %-5s  %4s  %5s  %10u  %8u  %s", s, frequency, root,
                      drum ? "drum" : "tonal", drumKey, patch, unsigned{analysis.confidence},
                      unsigned{instrument.loudness}, program);
        PrintLine(row);
    }
}

namespace {

// Creates the map beside the capture (never over a file there) and says so;
// InvalidFile when there is no name for it or it cannot be created.
FileHandle CreateInstrumentMap() {
    char path[MapNameSize];
    if (!InstrumentMapName(FileName, path, sizeof path)) return InvalidFile;
    char name[MapNameSize];
    PrintableName(path, name, sizeof name);
    char message[MapNameSize + 64];
    const FileHandle file = CreateNewFileForWrite(path);
    if (file == InvalidFile) {
        std::snprintf(message, sizeof message, "Instrument map %s exists or cannot be created: not written", name);
        PrintLine(message);
        return InvalidFile;
    }
    std::snprintf(message, sizeof message, "Writing instrument map %s", name);
    PrintLine(message);
    return file;
}

// The map's line for a listed sample, with the program or drum key and the
// pitch it got, for the user to edit; returns its length.
uint32_t FormatMapLine(const Instrument& instrument, const ListedSample& listed, char* row, uint32_t rowSize) {
    char sound[32] = "";
    const uint32_t patch = instrument.patch.load(std::memory_order_relaxed);
    if (instrument.drumKey != 0) {
        std::snprintf(sound, sizeof sound, "  drum=%u", unsigned{instrument.drumKey});
    } else if (patch < 128) {
        std::snprintf(sound, sizeof sound, "  program=%u", patch + 1);
    } else if (patch > 128) {
        std::snprintf(sound, sizeof sound, "  drum=%u", patch - 128);
    }
    char pitch[64] = "";
    if (instrument.drumKey == 0 && instrument.frequency16 != 0) {
        const uint64_t hundredths = (uint64_t{instrument.frequency16} * 100 + 32768) >> 16;
        std::snprintf(pitch, sizeof pitch, " freq=%llu.%02llu transpose=0 cents=0",
                      static_cast<unsigned long long>(hundredths / 100),
                      static_cast<unsigned long long>(hundredths % 100));
    }
    // A sample played in more than one way: the map's program would play all of them.
    static constexpr char UsesPrefix[] = "; auto plays it as ";
    constexpr uint32_t PrefixLength = sizeof UsesPrefix - 1;
    char uses[352] = "";
    if (instrument.drumKey == 0 && UseProgramsText(listed.instrument, uses + PrefixLength, sizeof uses - PrefixLength))
        std::memcpy(uses, UsesPrefix, PrefixLength);
    const int size = std::snprintf(row, rowSize, "%5u %5u  %08X%s%s velocity=1.00 channel=auto  # source %u%s\n",
                                   ListedNumber(instrument.length), ListedNumber(instrument.loopLength),
                                   instrument.checksum, sound, pitch, listed.source, uses);
    return static_cast<uint32_t>(size);
}

} // namespace

void WriteInstrumentMap() {
    const FileHandle file = CreateInstrumentMap();
    if (file == InvalidFile) return;
    static constexpr char Heading[] =
        "# Varnotel instrument map: one line per sample, named by its length, loop length and checksum as\n"
        "# -info lists them, then settings: program=1-128 or drum=1-127 (GM drum key, channel 10),\n"
        "# freq=<Hz at pitch $1000>, transpose=<semitones>, cents=<cents>, velocity=<scale 0.00-4.00>,\n"
        "# channel=1-16 or auto. Lines win over the analysis; '#' starts a comment.\n";
    bool ok = WriteFile(file, Heading, sizeof Heading - 1) == sizeof Heading - 1;
    Instrument instrument;
    for (ListedSample listed{}; ok && NextListedSample(listed, instrument);) {
        char row[640];
        const uint32_t size = FormatMapLine(instrument, listed, row, sizeof row);
        ok = WriteFile(file, row, size) == size;
    }
    CloseFile(file);
    if (!ok) PrintLine("Error writing the instrument map");
}

void ListSamples() {
    PrintLine("Sample    Offset   Valid  Len Loop   Checksum");
    for (uint32_t s = 0; s < 256; ++s) {
        const SampleRecord& record = SampleTable[s];
        char row[sizeof RowTemplate];
        std::memcpy(row, RowTemplate, sizeof row);
        PutDecimal(row, SourceColumn, s);
        PutDecimal(row, StartColumn, record.directoryEntry & 0xFFFF);
        PutDecimal(row, LoopColumn, record.directoryEntry >> 16);
        if (SourceKnown.Has(s)) row[ValidColumn] = 'v';
        if (SourceUsed.Has(s)) row[UsedColumn] = 'u';
        PutDecimal(row, LengthColumn, record.length);
        PutDecimal(row, LoopLengthColumn, record.loopLength);
        for (uint32_t i = 0; i < 8; ++i) row[ChecksumColumn + i] = HexDigits[record.checksum >> (28 - 4 * i) & 15];
        PrintLine(row);
    }
}

void DumpSamples() {
    std::memset(SampleBuffer, 0, sizeof SampleBuffer);
    DecodeKnownSamples();
    PrintLine("Exporting entire buffer to BRROUT.WAV");
    // Truncated when it exists, so that a longer old file leaves no tail. A
    // file that cannot be created is not written, silently; a failed write
    // is reported, and the file keeps the samples that reached it.
    if (StartWavFile(DumpFile, "BRROUT.WAV", DumpFormat, SampleBufferBytes)) {
        WriteOutput(DumpFile, SampleBuffer, SampleBufferBytes);
        FinishWavFile(DumpFile, DumpFormat);
    }
    char message[FailureMessageSize];
    if (TakeOutputFailure(DumpFile, message, sizeof message)) PrintLine(message);
}
