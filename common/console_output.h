// Console output and number formatting.
#pragma once

#include <cstdint>

extern const char HexDigits[17]; // "0123456789ABCDEF"

void WriteBytes(const void* data, uint32_t count);
void PrintText(const char* text);
void PrintLine(const char* text);
// Writes value right-aligned into field[0..width); returns the fill count.
uint32_t FormatDecimal(uint32_t value, char* field, uint32_t width);
// value with commas between groups of three digits ("66,048"), terminated;
// cut to fit outSize.
void FormatThousands(uint32_t value, char* out, uint32_t outSize);
