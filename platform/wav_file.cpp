/*
 * Builds the 44-byte PCM header field by field and writes it at both ends of a recording.
 * StartWavFile puts it at the front with the size expected, the caller appends samples, and
 * FinishWavFile rebuilds it from file.end, which counts the header too. Both calls need the same
 * format, because the frame size decides where the data is cut.
 */
#include "platform/wav_file.h"

#include <cstring>

namespace {

void PutLittleEndian(uint8_t* out, uint32_t value, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Bytes in one frame over the channels: 2 channels of 16 bits give 2 * 16 / 8 = 4.
uint32_t BlockAlign(const WavFormat& format) { return format.channels * format.bitsPerSample / 8u; }

} // namespace

void BuildWavHeader(uint8_t out[WavHeaderBytes], const WavFormat& format, uint32_t dataBytes) {
    std::memcpy(out, "RIFF", 4);
    // The RIFF size leaves out its own tag and length field: 1000 data bytes give 44 - 8 + 1000 =
    // 1036.
    PutLittleEndian(out + 4, WavHeaderBytes - 8 + dataBytes, 4);
    std::memcpy(out + 8, "WAVEfmt ", 8);
    PutLittleEndian(out + 16, 16, 4);
    PutLittleEndian(out + 20, 1, 2); // PCM
    PutLittleEndian(out + 22, format.channels, 2);
    PutLittleEndian(out + 24, format.sampleRate, 4);
    PutLittleEndian(out + 28, format.sampleRate * BlockAlign(format), 4);
    PutLittleEndian(out + 32, BlockAlign(format), 2);
    PutLittleEndian(out + 34, format.bitsPerSample, 2);
    std::memcpy(out + 36, "data", 4);
    PutLittleEndian(out + 40, dataBytes, 4);
}

bool StartWavFile(OutputFile& file, const char* path, const WavFormat& format, uint32_t dataBytes) {
    if (!CreateOutput(file, path)) return false;
    uint8_t header[WavHeaderBytes];
    BuildWavHeader(header, format, dataBytes);
    if (WriteOutput(file, header, sizeof header)) return true;
    DiscardOutput(file);
    return false;
}

bool FinishWavFile(OutputFile& file, const WavFormat& format) {
    if (!OutputIsOpen(file)) return !OutputHasFailed(file);
    if (file.end < WavHeaderBytes) {
        DiscardOutput(file);
        return false;
    }
    const uint32_t align = BlockAlign(format) != 0 ? BlockAlign(format) : 1;
    // Rounds down to whole frames: with 4-byte frames and file.end at 1051, 1007 bytes become 1004
    // and the file is cut to 1048.
    const uint32_t dataBytes = (file.end - WavHeaderBytes) / align * align;
    uint8_t header[WavHeaderBytes];
    BuildWavHeader(header, format, dataBytes);
    // A failed patch is tried once more: without it the sizes are wrong.
    bool ok = PatchOutput(file, 0, header, sizeof header);
    if (!ok) PatchOutput(file, 0, header, sizeof header);
    if (file.end > WavHeaderBytes + dataBytes) ok = TruncateOutput(file, WavHeaderBytes + dataBytes) && ok;
    ok = CloseOutput(file) && ok;
    return ok && !OutputHasFailed(file);
}
