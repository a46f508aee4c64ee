// A set of 256 bits, one per source number (SourceUsed, SourceKnown, SourceDecoded).
#pragma once

#include <cstdint>

struct SourceSet {
    uint32_t bits[8];
    bool Has(uint32_t source) const { return source < 256 && (bits[source >> 5] >> (source & 31) & 1u) != 0; }
    void Add(uint32_t source) { if (source < 256) bits[source >> 5] |= 1u << (source & 31); }
    void Clear() { for (auto& word : bits) word = 0; }
};
