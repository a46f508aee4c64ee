// The info listing of the sample table and the BRROUT.WAV dump.
#include "dsp/listing.h"

#include <bit>
#include <cstring>

#include "dsp/event_log.h"
#include "dsp/samples.h"
#include "platform/wav_file.h"
#include "common/console_output.h"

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

} // namespace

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
