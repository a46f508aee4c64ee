// BRR encoding for test samples.
//
// The PCM is in the scale of the program's decoder: a nibble x at range r
// decodes to x * 2^r (r 0-12), so full scale is -32768..32767 at range 12,
// and the filters 1-3 add floor((p1*c1 + p2*c2) / 256) with clamping to 16
// bits. For every block the encoder tries all filters and ranges 0-12,
// choosing each nibble against an exact simulation of that decoder (floor
// and clamp included, filter history carried from block to block), and keeps
// the choice with the least squared error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct BrrEncodeOptions {
    // Loop flag on every block (and end+loop on the last). Without it every
    // block has the loop flag clear and the last one only the end flag.
    bool loop = false;
    // The block the loop starts at (the loop address is start + 9 * loopBlock).
    uint32_t loopBlock = 0;
    // Filter 0 on the first block and on the loop block, so that the decoded
    // loop does not depend on the history before it.
    bool plainFirstBlocks = true;
};

struct BrrEncoding {
    std::vector<uint8_t> bytes;    // 9 bytes per block
    std::vector<int16_t> decoded;  // what the decoder gives for bytes, 16 per block
    int32_t maxError = 0;          // largest |decoded - pcm| (the padding counts as 0)
    uint32_t blocks = 0;
};

// Encodes pcm (padded with zeros to a multiple of 16 samples; at least one
// block even for an empty input).
BrrEncoding EncodeBrr(std::span<const int16_t> pcm, const BrrEncodeOptions& options = {});

// The encoder's model of the decoder, for one chain of blocks laid out one
// after another: decodes every block of bytes (up to and including the first
// block with the end flag), starting from p1 = p2 = 0.
std::vector<int16_t> DecodeBrrModel(std::span<const uint8_t> bytes);

// One BRR header byte.
constexpr uint8_t BrrHeader(unsigned range, unsigned filter, bool loop, bool end) {
    return static_cast<uint8_t>((range & 15) << 4 | (filter & 3) << 2 | (loop ? 2 : 0) | (end ? 1 : 0));
}
