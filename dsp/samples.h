// The sample directory, BRR validation and BRR decoding.
#pragma once

#include <cstdint>

#include "common/source_set.h"

constexpr uint32_t SampleBufferSize = 116496; // 7,281 slots of 16 samples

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
extern SourceSet SourceDecoded;

struct ChainResult {
    uint32_t samples;
    uint32_t bytes;
    uint8_t lastHeader;
};

void ResetSampleState();
void ScanSamples();
uint32_t Checksum(uint32_t start, uint32_t count, uint32_t sum);
void DecodeSample(uint32_t source);
void DecodeKnownSamples();
ChainResult DecodeChain(uint32_t address, int32_t& p1, int32_t& p2);
