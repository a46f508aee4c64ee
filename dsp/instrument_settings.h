// The neutral values of an instrument's own settings, the ones the user's
// instrument map may set and the instrument table holds.
#pragma once

#include <cstdint>

constexpr uint8_t NoChannelOverride = 0xFF; // the voice's own channel (channel=auto)
constexpr uint16_t UnitVelocityScale = 256; // the velocity as computed
