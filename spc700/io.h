// Data accesses of the instructions, with the I/O registers at $00F0-$00FF.
#pragma once

#include <cstdint>

uint8_t ReadByte(uint16_t address);
void WriteByte(uint16_t address, uint8_t value);
