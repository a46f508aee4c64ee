/*
 * Turns PCM into BRR blocks by trial: each block is encoded with every permitted filter and range,
 * and the attempt with the smallest squared error is kept. Encoder and model decoder share one
 * routine for decoding a nibble, so the samples reported with an encoding agree with what the
 * model gives for its bytes. The two previous decoded samples link the blocks, so blocks have to
 * be handled in order.
 */
#include "tests/support/brr_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace {

// The last two decoded samples, p1 the newer; the filters predict from them.
struct History {
    int32_t p1 = 0;
    int32_t p2 = 0;
};

// One decoded sample, exactly as the program's decoder computes it.
int32_t DecodeNibble(int32_t nibble, unsigned range, unsigned filter, const History& h) {
    // Ranges above 12 count as 12. Filter 0 needs no clamp, because the scaled nibble then lies
    // between -8 * 4096 = -32768 and 7 * 4096 = 28672.
    const int32_t scaled = nibble * (1 << (range > 12 ? 12 : range));
    int32_t out = scaled;
    switch (filter) {
    case 1: out = scaled + ((h.p1 * 240) >> 8); break;
    case 2: out = scaled + ((h.p1 * 488 - h.p2 * 240) >> 8); break;
    case 3: out = scaled + ((h.p1 * 460 - h.p2 * 208) >> 8); break;
    default: return out;
    }
    return std::clamp(out, -32768, 32767);
}

// One attempt at a block. The error starts at the largest value so that the first real attempt
// replaces it.
struct BlockChoice {
    uint8_t data[8] = {};
    int16_t out[16] = {};
    History after;
    int64_t error = std::numeric_limits<int64_t>::max();
    int32_t maxError = 0;
};

BlockChoice TryBlock(const int32_t* target, unsigned range, unsigned filter, History h) {
    BlockChoice choice;
    choice.error = 0;
    for (int i = 0; i < 16; ++i) {
        int32_t bestNibble = 0;
        int32_t bestOut = 0;
        int64_t bestErr = std::numeric_limits<int64_t>::max();
        for (int32_t nibble = -8; nibble <= 7; ++nibble) {
            const int32_t out = DecodeNibble(nibble, range, filter, h);
            // The choice is greedy: each nibble is the one closest to its own sample, without
            // regard to how it shifts the predictions for later samples.
            const int64_t err = std::llabs(static_cast<int64_t>(out) - target[i]);
            if (err < bestErr) {
                bestErr = err;
                bestNibble = nibble;
                bestOut = out;
            }
        }
        choice.error += bestErr * bestErr;
        choice.maxError = std::max(choice.maxError, static_cast<int32_t>(bestErr));
        choice.out[i] = static_cast<int16_t>(bestOut);
        // The low four bits in two's complement, so -3 is stored as 13. The even sample of each
        // pair takes the high half of the byte.
        const uint8_t bits = static_cast<uint8_t>(bestNibble & 15);
        if (i % 2 == 0)
            choice.data[i / 2] = static_cast<uint8_t>(bits << 4);
        else
            choice.data[i / 2] = static_cast<uint8_t>(choice.data[i / 2] | bits);
        // The history takes the decoded value, not the target, since that is what a decoder will
        // have at this point; otherwise the errors would drift.
        h.p2 = h.p1;
        h.p1 = bestOut;
    }
    choice.after = h;
    return choice;
}

} // namespace

BrrEncoding EncodeBrr(std::span<const int16_t> pcm, const BrrEncodeOptions& options) {
    BrrEncoding result;
    // Rounded up: 17 samples take two blocks, and an empty input still takes one block of silence.
    const size_t blocks = std::max<size_t>(1, (pcm.size() + 15) / 16);
    result.blocks = static_cast<uint32_t>(blocks);
    History history;
    for (size_t b = 0; b < blocks; ++b) {
        int32_t target[16];
        for (size_t i = 0; i < 16; ++i) {
            const size_t at = b * 16 + i;
            target[i] = at < pcm.size() ? pcm[at] : 0;
        }
        const bool plain = options.plainFirstBlocks && (b == 0 || (options.loop && b == options.loopBlock));
        BlockChoice best;
        unsigned bestRange = 0, bestFilter = 0;
        for (unsigned filter = 0; filter < (plain ? 1u : 4u); ++filter)
            for (unsigned range = 0; range <= 12; ++range) {
                BlockChoice choice = TryBlock(target, range, filter, history);
                // Of equal errors the first attempt stays, so the lowest filter and then the
                // lowest range win; silence gets filter 0 at range 0.
                if (choice.error < best.error) {
                    best = choice;
                    bestRange = range;
                    bestFilter = filter;
                }
            }
        const bool last = b + 1 == blocks;
        result.bytes.push_back(BrrHeader(bestRange, bestFilter, options.loop, last));
        result.bytes.insert(result.bytes.end(), best.data, best.data + 8);
        result.decoded.insert(result.decoded.end(), best.out, best.out + 16);
        result.maxError = std::max(result.maxError, best.maxError);
        // Only the winning attempt's history goes on to the next block; the other attempts worked
        // on copies.
        history = best.after;
    }
    return result;
}

std::vector<int16_t> DecodeBrrModel(std::span<const uint8_t> bytes) {
    std::vector<int16_t> out;
    History h;
    for (size_t at = 0; at + 9 <= bytes.size(); at += 9) {
        const uint8_t header = bytes[at];
        // The reverse of BrrHeader: 0xC3 is range 12, filter 0, with loop and end set.
        const unsigned range = header >> 4;
        const unsigned filter = header >> 2 & 3;
        for (int i = 0; i < 16; ++i) {
            const uint8_t byte = bytes[at + 1 + static_cast<size_t>(i / 2)];
            const int32_t raw = i % 2 == 0 ? byte >> 4 : byte & 15;
            // Restores the sign of the four-bit value: 13 becomes -3.
            const int32_t nibble = raw >= 8 ? raw - 16 : raw;
            const int32_t value = DecodeNibble(nibble, range, filter, h);
            out.push_back(static_cast<int16_t>(value));
            h.p2 = h.p1;
            h.p1 = value;
        }
        // Tested after the samples are appended, because the block with the end flag still sounds.
        if (header & 1) break;
    }
    return out;
}
