// PCM WAV files written through a checked output file: the 44-byte header,
// the samples, and at the end the header's sizes patched to the samples that
// reached the file, so that a file cut short by a failed write still reads.
#pragma once

#include <cstdint>

#include "platform/files.h"

constexpr uint32_t WavHeaderBytes = 44;

struct WavFormat {
    uint16_t channels;
    uint32_t sampleRate;
    uint16_t bitsPerSample;
};

// The header of a PCM file holding dataBytes bytes of samples.
void BuildWavHeader(uint8_t out[WavHeaderBytes], const WavFormat& format, uint32_t dataBytes);
// Creates the file and writes its header for dataBytes of samples. False when
// it cannot be created (the file is then absent) or the header cannot be
// written (the file is removed; the failure stays in file for the message).
bool StartWavFile(OutputFile& file, const char* path, const WavFormat& format, uint32_t dataBytes);
// Patches the header (a second time when the first fails) to the whole
// sample frames that reached the file, cuts the file after them and closes
// it. False when this or any write before failed (a file whose header never
// reached it whole is removed).
bool FinishWavFile(OutputFile& file, const WavFormat& format);
