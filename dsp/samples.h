// The sample directory, BRR validation and BRR decoding.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/source_set.h"

constexpr uint32_t SampleBufferSize = 116496; // 7,281 slots of 16 samples

// BRR blocks: a header byte and eight data bytes holding sixteen samples.
constexpr uint32_t BrrBlockBytes = 9;
constexpr uint32_t BrrBlockSamples = 16;
constexpr uint8_t BrrEndFlag = 0x01;
constexpr uint8_t BrrLoopFlag = 0x02;

struct SampleRecord {
    uint32_t directoryEntry; // bits 15-0 start address, 31-16 loop address
    uint32_t length;
    uint32_t loopLength;
    uint32_t checksum;
    uint32_t bufferStart;
    uint32_t bufferLoop;
};

extern SampleRecord SampleTable[256];
extern int16_t SampleBuffer[SampleBufferSize];
// Whether anything has been decoded into the SampleBuffer since it was last
// cleared: ResetSampleState clears it only then, so that a process does not
// touch the untouched (all-zero) buffer's pages at start-up. Set by the
// decoder on either thread.
extern std::atomic<bool> SampleBufferWritten;
extern SourceSet SourceDecoded;
extern SourceSet SourceValid; // the sources whose sample passed the start-up scan

struct ChainResult {
    uint32_t samples;
    uint32_t bytes;
    uint8_t lastHeader;
};

// A byte of the sample memory; addresses beyond the 64 KB read as 0.
uint8_t SampleMemoryByte(uint32_t address);
// Source's directory entry (start in bits 15-0, loop in 31-16) from the
// current DIR and memory; directory bytes beyond the memory read as 0.
uint32_t DirectoryEntry(uint32_t source);

// Empties the source sets, the table's lengths and buffer positions and the
// buffer, and leaves only the default instrument (also the reset for tests).
void ResetSampleState();
void ScanSamples();
// The record of the sample at a directory entry (start in bits 15-0, loop in
// 31-16) in the current memory, as the scan makes it (buffer positions 0);
// valid tells whether its chains pass the scan's checks.
SampleRecord ScanSampleAt(uint32_t entry, bool& valid);
uint32_t Checksum(uint32_t start, uint32_t count, uint32_t sum);
// Decodes source's sample from the current memory and sets its bufferStart
// and bufferLoop. A part that has no slot (see DecodeChain) gets position 0.
void DecodeSample(uint32_t source);
// The same for the sample at a directory entry, into record's buffer positions.
void DecodeSampleAt(uint32_t entry, SampleRecord& record);
void DecodeKnownSamples();

// A source's sample as a voice plays it, decoded in a line from the current
// memory: the chain from the start address up to its end block, then (when
// that block has the loop flag) the chain from the loop address once, with
// the filter history carried over. out[loopStart..length) is the part that
// repeats while the voice sounds; loopStart == length when it does not loop.
struct VoiceSample {
    uint32_t length;
    uint32_t loopStart;
    bool looped;
};
constexpr uint32_t VoiceSampleLimit = 2 * SampleBufferSize; // room for any sample and its loop
VoiceSample DecodeVoiceSample(uint32_t source, int16_t* out, uint32_t capacity);
// A loop whose filter history differs on its next pass sounds otherwise the
// second time round: decodes sample's loop on, pass after pass with the
// history carried, until a pass repeats the one before it (that pass becomes
// the loop, the earlier ones part of the head) or out holds `wanted` samples.
// Returns false when no pass repeated: out[loopStart..length) then holds the
// passes decoded, one after another.
bool SettleVoiceLoop(uint32_t source, int16_t* out, uint32_t capacity, uint32_t wanted, VoiceSample& sample);
// The same for the sample at a directory entry.
VoiceSample DecodeVoiceSampleAt(uint32_t entry, int16_t* out, uint32_t capacity);
bool SettleVoiceLoopAt(uint32_t entry, int16_t* out, uint32_t capacity, uint32_t wanted, VoiceSample& sample);
// Decodes the chain at address into slot address div 9 onward, carrying the
// filter history p1, p2. A chain starting at 65,529 or above has no slot: it
// is not decoded and gives 0 samples, 0 bytes and header 0.
ChainResult DecodeChain(uint32_t address, int32_t& p1, int32_t& p2);
