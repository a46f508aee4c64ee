// The render pass's block, which the pass and the outputs it mixes share: the
// most device samples one pass mixes, and the distance in ticks beyond which
// a pass is a jump (a seek, reverse play) rather than play going on.
#pragma once

#include <cstdint>

constexpr uint32_t MixBufferSize = 4095;
constexpr uint32_t JumpThreshold = 12798;
