// BRR decoding into the SampleBuffer, at positions that follow the addresses.
#include <algorithm>

#include "dsp/event_log.h"
#include "dsp/samples.h"
#include "common/console_output.h"

namespace {

constexpr uint32_t LastDecodeBlock = 0xFFF7; // the last block that lies wholly in memory
constexpr uint32_t SlotCount = SampleBufferSize / BrrBlockSamples;
static_assert(SlotCount * BrrBlockBytes == LastDecodeBlock + 2); // one slot per block start that has one
constexpr uint32_t HighestShift = 12;        // ranges 13-15 scale like 12

// Filter coefficients of p1 and p2, in 256ths.
struct FilterCoefficients {
    int32_t c1;
    int32_t c2;
};
constexpr FilterCoefficients Filters[4] = {{0, 0}, {240, 0}, {488, -240}, {460, -208}};

int32_t Clamp16(int32_t value) {
    return value < -32768 ? -32768 : value > 32767 ? 32767 : value;
}

// The buffer index of the slot of a chain starting at address; 0 for a chain
// that has no slot (it starts at 65,529 or above and is never decoded).
uint32_t BufferIndexOf(uint32_t address) {
    const uint32_t slot = address / BrrBlockBytes;
    return slot < SlotCount ? slot * BrrBlockSamples : 0;
}

} // namespace

namespace {

// Decodes the block at address p into out[0..16), carrying the filter history;
// returns the block's header.
uint8_t DecodeBlock(uint32_t p, int16_t* out, int32_t& p1, int32_t& p2) {
    const uint8_t header = SampleMemoryByte(p);
    const uint32_t shift = header >> 4 <= HighestShift ? header >> 4 : HighestShift;
    const uint32_t filter = header >> 2 & 3;
    const FilterCoefficients k = Filters[filter];
    for (uint32_t i = 0; i < 16; ++i) {
        // A block at 65,528 reads one byte past the memory: it reads as 0.
        const uint32_t data = SampleMemoryByte(p + 1 + i / 2);
        const uint32_t nibble = (i & 1) == 0 ? data >> 4 : data & 15;
        const int32_t x = static_cast<int32_t>(nibble) - static_cast<int32_t>((nibble & 8) << 1);
        int32_t value = x * (int32_t{1} << shift);
        if (filter != 0) value = Clamp16(value + ((p1 * k.c1 + p2 * k.c2) >> 8));
        out[i] = static_cast<int16_t>(value);
        p2 = p1;
        p1 = value;
    }
    return header;
}

// The same as the sound chip decodes it, which is what a voice really plays:
// each sample is kept in 15 bits, the shift halves (so range 0 drops a
// nibble's lowest bit), each filter term is floored on its own, and after
// the 16-bit clamp the value is doubled with 16-bit wrap-around, so that a
// filter that overshoots folds over to the other sign instead of holding
// at full scale. out and the history p1, p2 hold the doubled 16-bit values.
template <uint32_t Filter>
void DecodeChipNibbles(uint32_t p, uint32_t range, int16_t* out, int32_t& a, int32_t& b) {
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t data = SampleMemoryByte(p + 1 + i / 2);
        const uint32_t nibble = (i & 1) == 0 ? data >> 4 : data & 15;
        const int32_t n = static_cast<int32_t>(nibble) - static_cast<int32_t>((nibble & 8) << 1);
        int32_t x = range <= HighestShift ? (n * (int32_t{1} << range)) >> 1 : (n < 0 ? -2048 : 0);
        if constexpr (Filter == 1) x += a + ((-a) >> 4);
        if constexpr (Filter == 2) x += 2 * a + ((-3 * a) >> 5) - b + (b >> 4);
        if constexpr (Filter == 3) x += 2 * a + ((-13 * a) >> 6) - b + ((3 * b) >> 4);
        const auto doubled = static_cast<int16_t>(static_cast<uint16_t>(Clamp16(x)) << 1);
        out[i] = doubled;
        b = a;
        a = doubled >> 1;
    }
}

uint8_t DecodeBlockAsChip(uint32_t p, int16_t* out, int32_t& p1, int32_t& p2) {
    const uint8_t header = SampleMemoryByte(p);
    const uint32_t range = header >> 4;
    int32_t a = p1 >> 1;
    int32_t b = p2 >> 1;
    switch (header >> 2 & 3) {
    case 0: DecodeChipNibbles<0>(p, range, out, a, b); break;
    case 1: DecodeChipNibbles<1>(p, range, out, a, b); break;
    case 2: DecodeChipNibbles<2>(p, range, out, a, b); break;
    default: DecodeChipNibbles<3>(p, range, out, a, b); break;
    }
    p1 = 2 * a;
    p2 = 2 * b;
    return header;
}

using BlockDecoder = uint8_t (*)(uint32_t p, int16_t* out, int32_t& p1, int32_t& p2);

// Decodes the chain at address into out (room for capacity samples, whole
// blocks only) until its end flag or the end of memory; returns the result.
template <BlockDecoder DecodeBlockOf = DecodeBlock>
ChainResult DecodeChainInto(uint32_t address, int16_t* out, uint32_t capacity, int32_t& p1, int32_t& p2) {
    ChainResult result{0, 0, 0};
    if (address > LastDecodeBlock + 1) return result;
    for (uint32_t p = address; result.samples + BrrBlockSamples <= capacity; p += BrrBlockBytes) {
        const uint8_t header = DecodeBlockOf(p, out + result.samples, p1, p2);
        result.samples += BrrBlockSamples;
        result.bytes += BrrBlockBytes;
        result.lastHeader = header;
        if ((header & BrrEndFlag) != 0 || p + BrrBlockBytes > LastDecodeBlock) break;
    }
    return result;
}

} // namespace

ChainResult DecodeChain(uint32_t address, int32_t& p1, int32_t& p2) {
    // The chain's slots run on to the end of the buffer, which is the end of
    // the memory: the room never stops the chain before the memory does.
    const uint32_t slot = address / BrrBlockBytes;
    if (slot >= SlotCount) return {0, 0, 0};
    SampleBufferWritten.store(true, std::memory_order_relaxed);
    return DecodeChainInto(address, SampleBuffer + slot * BrrBlockSamples, (SlotCount - slot) * BrrBlockSamples, p1,
                           p2);
}

VoiceSample DecodeVoiceSample(uint32_t source, int16_t* out, uint32_t capacity) {
    if (source >= 256) return VoiceSample{0, 0, false};
    return DecodeVoiceSampleAt(DirectoryEntry(source), out, capacity);
}

VoiceSample DecodeVoiceSampleAt(uint32_t entry, int16_t* out, uint32_t capacity) {
    VoiceSample sample{0, 0, false};
    if (out == nullptr) return sample;
    int32_t p1 = 0;
    int32_t p2 = 0;
    const ChainResult head = DecodeChainInto<DecodeBlockAsChip>(entry & 0xFFFF, out, capacity, p1, p2);
    sample.length = head.samples;
    sample.loopStart = head.samples;
    if ((head.lastHeader & BrrEndFlag) == 0 || (head.lastHeader & BrrLoopFlag) == 0) return sample;
    // The voice jumps to the loop address and decodes on with the history it has.
    const ChainResult loop =
        DecodeChainInto<DecodeBlockAsChip>(entry >> 16, out + head.samples, capacity - head.samples, p1, p2);
    if (loop.samples == 0) return sample;
    sample.length += loop.samples;
    sample.looped = true;
    return sample;
}

bool SettleVoiceLoop(uint32_t source, int16_t* out, uint32_t capacity, uint32_t wanted, VoiceSample& sample) {
    if (source >= 256) return true;
    return SettleVoiceLoopAt(DirectoryEntry(source), out, capacity, wanted, sample);
}

bool SettleVoiceLoopAt(uint32_t entry, int16_t* out, uint32_t capacity, uint32_t wanted, VoiceSample& sample) {
    const uint32_t pass = sample.length - sample.loopStart;
    if (!sample.looped || out == nullptr || pass < 2 || sample.length > capacity) return true;
    const uint32_t loop = entry >> 16;
    const uint32_t first = sample.loopStart;
    // The history a pass leaves is its last two samples.
    int32_t p1 = out[sample.length - 1];
    int32_t p2 = out[sample.length - 2];
    while (sample.length < wanted && sample.length + pass <= capacity) {
        const ChainResult next = DecodeChainInto<DecodeBlockAsChip>(loop, out + sample.length, pass, p1, p2);
        if (next.samples != pass) break;
        if (std::equal(out + sample.loopStart, out + sample.length, out + sample.length)) return true;
        sample.loopStart = sample.length;
        sample.length += pass;
    }
    sample.loopStart = first;
    return false;
}

void DecodeSample(uint32_t source) {
    if (source >= 256) return;
    DecodeSampleAt(DirectoryEntry(source), SampleTable[source]);
}

void DecodeSampleAt(uint32_t entry, SampleRecord& record) {
    const uint32_t start = entry & 0xFFFF;
    const uint32_t loop = entry >> 16;

    int32_t p1 = 0;
    int32_t p2 = 0;
    const ChainResult sample = DecodeChain(start, p1, p2);
    const uint32_t end = start + sample.bytes;
    record.bufferStart = BufferIndexOf(start);
    if ((sample.lastHeader & BrrLoopFlag) == 0) {
        record.bufferLoop = 0;
        return;
    }
    // A loop part inside the sample is already decoded in place.
    if (!(start <= loop && loop < end)) DecodeChain(loop, p1, p2);
    record.bufferLoop = BufferIndexOf(loop);
}

void DecodeKnownSamples() {
    PrintLine("Buffering BRR sound samples");
    for (uint32_t s = 0; s < 256; ++s) {
        if (SourceKnown.Has(s)) DecodeSample(s);
    }
}
