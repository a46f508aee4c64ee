// The sample directory and the validation of every source's BRR chain.
#include <cstring>

#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/samples.h"
#include "common/console_output.h"
#include "spc700/memory.h"

SampleRecord SampleTable[256];
int16_t SampleBuffer[SampleBufferSize];
std::atomic<bool> SampleBufferWritten{false};
SourceSet SourceDecoded;
SourceSet SourceValid;

namespace {

constexpr uint32_t LowestSampleAddress = 0x200;
constexpr uint32_t LastScanBlock = 0xFFB7; // a block must end below $FFC0
constexpr uint8_t HighestValidHeader = 0xDF; // ranges 14 and 15 are above it
constexpr uint32_t ShortestOneShot = 48;     // three blocks

// Walks one chain of blocks from address, adding what is wrong to errors.
// A walk that stops before examining any header has 0 as its last header.
ChainResult WalkChain(uint32_t address, uint32_t& errors) {
    if (address < LowestSampleAddress) ++errors;
    const uint8_t first = SampleMemoryByte(address);
    uint32_t samples = 0;
    uint32_t p = address;
    uint8_t header = 0;
    for (;;) {
        if (p > LastScanBlock) {
            ++errors;
            break;
        }
        header = SampleMemoryByte(p);
        p += BrrBlockBytes;
        if (header > HighestValidHeader) ++errors;
        samples += BrrBlockSamples;
        if ((header & BrrEndFlag) != 0) break;
        if (((header ^ first) & BrrLoopFlag) != 0) ++errors;
    }
    return {samples, p - address, header};
}

} // namespace

uint8_t SampleMemoryByte(uint32_t address) {
    return address < 0x10000 ? LoadShared(SpcRam[address]) : 0;
}

uint32_t DirectoryEntry(uint32_t source) {
    const uint32_t at = uint32_t{LoadShared(DspRegisters[DspRegister::SourceDirectory])} * 256 + 4 * (source & 0xFF);
    uint32_t entry = 0;
    for (uint32_t i = 0; i < 4; ++i) entry |= uint32_t{SampleMemoryByte(at + i)} << (8 * i);
    return entry;
}

void ResetSampleState() {
    SourceUsed.Clear();
    SourceKnown.Clear();
    SourceDecoded.Clear();
    SourceValid.Clear();
    for (auto& record : SampleTable) {
        record.bufferStart = 0;
        record.bufferLoop = 0;
        record.length = 0;
        record.loopLength = 0;
    }
    if (SampleBufferWritten.exchange(false, std::memory_order_relaxed)) std::memset(SampleBuffer, 0, sizeof SampleBuffer);
    ResetInstruments(); // also maps every source to the default instrument
}

uint32_t Checksum(uint32_t start, uint32_t count, uint32_t sum) {
    uint32_t at = start;
    uint32_t left = count;
    // Whole words inside memory are read straight; only the words that would
    // run past its end go byte by byte.
    for (; left >= 4 && at <= 0x10000 - 4; at += 4, left -= 4)
        sum += uint32_t{SpcRam[at]} | uint32_t{SpcRam[at + 1]} << 8 | uint32_t{SpcRam[at + 2]} << 16 |
               uint32_t{SpcRam[at + 3]} << 24;
    while (left != 0) {
        const uint32_t take = left < 4 ? left : 4;
        uint32_t word = 0;
        for (uint32_t i = 0; i < take; ++i) word |= uint32_t{SampleMemoryByte(at + i)} << (8 * i);
        sum += word;
        at += take;
        left -= take;
    }
    return sum;
}

SampleRecord ScanSampleAt(uint32_t entry, bool& valid) {
    const uint32_t start = entry & 0xFFFF;
    const uint32_t loop = entry >> 16;

    uint32_t errors = 0;
    const ChainResult sample = WalkChain(start, errors);
    const uint32_t end = start + sample.bytes;
    uint32_t checksum = Checksum(start, sample.bytes, 0);
    uint32_t loopLength = 0;

    if ((sample.lastHeader & BrrLoopFlag) == 0) {
        if (sample.samples < ShortestOneShot) ++errors;
    } else {
        if (start <= loop && loop < end && (end - loop) % BrrBlockBytes != 0) ++errors;
        const ChainResult loopPart = WalkChain(loop, errors);
        // An inner loop part is summed again: its bytes count twice.
        checksum = Checksum(loop, loopPart.bytes, checksum);
        if ((loopPart.lastHeader & BrrLoopFlag) == 0) ++errors;
        loopLength = loopPart.samples;
    }
    valid = errors == 0;
    SampleRecord record{};
    record.directoryEntry = entry;
    record.length = sample.samples;
    record.loopLength = loopLength;
    record.checksum = checksum;
    return record;
}

void ScanSamples() {
    PrintLine("Checking valid BRR samples");
    bool validInScan[256];
    for (uint32_t s = 0; s < 256; ++s) {
        const uint32_t entry = DirectoryEntry(s);
        // Many sources may share one entry (a directory of one sample, or
        // of zeros): each distinct entry is walked and summed once, since a
        // chain may run to the end of memory.
        uint32_t same = 0;
        while (same < s && SampleTable[same].directoryEntry != entry) ++same;
        bool valid = false;
        const SampleRecord scanned = same < s ? SampleTable[same] : ScanSampleAt(entry, valid);
        if (same < s) valid = validInScan[same];
        validInScan[s] = valid;
        if (valid) {
            SourceKnown.Add(s);
            SourceValid.Add(s);
        }
        SampleRecord& record = SampleTable[s];
        record.checksum = scanned.checksum;
        record.loopLength = scanned.loopLength;
        record.length = scanned.length;
        record.directoryEntry = scanned.directoryEntry;
    }
}
