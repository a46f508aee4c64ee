// The info listing of the sample table and the BRROUT.WAV dump.
#include "dsp/listing.h"

#include <bit>
#include <cstring>

#include "dsp/event_log.h"
#include "dsp/samples.h"
#include "platform/files.h"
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

constexpr uint32_t WavHeaderSize = 44;
constexpr uint32_t SampleBufferBytes = SampleBufferSize * 2;
constexpr uint8_t WavHeader[WavHeaderSize] = {
    'R', 'I', 'F', 'F', 0x44, 0x8E, 0x03, 0x00, // file size minus 8: 233,028
    'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
    16, 0, 0, 0,                                // format chunk size
    1, 0, 1, 0,                                 // PCM, one channel
    0x11, 0x2B, 0, 0,                           // 11,025 samples per second
    0x22, 0x56, 0, 0,                           // 22,050 bytes per second
    2, 0, 16, 0,                                // block align 2, 16 bits
    'd', 'a', 't', 'a', 0x20, 0x8E, 0x03, 0x00, // data size: 232,992
};
static_assert(WavHeaderSize + SampleBufferBytes - 8 == 233028 && SampleBufferBytes == 0x38E20);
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
    // Truncated when it exists, so that a longer old file leaves no tail.
    const FileHandle file = CreateFileForWrite("BRROUT.WAV");
    if (file == InvalidFile) return;
    WriteFile(file, WavHeader, WavHeaderSize);
    WriteFile(file, SampleBuffer, SampleBufferBytes);
    CloseFile(file);
}
