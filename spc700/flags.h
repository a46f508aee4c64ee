// PSW in the emulator's internal order and its conversion to the SPC700's own.
//
// Internal order: bit 7 N, 6 Z, 5 P, 4 H, 3 B, 2 I, 1 V, 0 C.
// SPC700 order (stack, capture files): N V P B H I Z C from bit 7 down.
#pragma once

#include <array>
#include <cstdint>

namespace PSW {
constexpr uint8_t N = 1u << 7;
constexpr uint8_t Z = 1u << 6;
constexpr uint8_t P = 1u << 5;
constexpr uint8_t H = 1u << 4;
constexpr uint8_t B = 1u << 3;
constexpr uint8_t I = 1u << 2;
constexpr uint8_t V = 1u << 1;
constexpr uint8_t C = 1u << 0;
} // namespace PSW

// Exchanges bits 1 and 6 and bits 3 and 4; the table is its own inverse.
constexpr std::array<uint8_t, 256> MakeSwapFlagOrder() {
    std::array<uint8_t, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        unsigned kept = value & 0xA5u;
        unsigned swapped = ((value >> 1 & 1u) << 6) | ((value >> 6 & 1u) << 1) | ((value >> 3 & 1u) << 4) |
                           ((value >> 4 & 1u) << 3);
        table[value] = static_cast<uint8_t>(kept | swapped);
    }
    return table;
}
inline constexpr std::array<uint8_t, 256> SwapFlagOrder = MakeSwapFlagOrder();
