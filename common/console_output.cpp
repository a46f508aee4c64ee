#include "common/console_output.h"

#include <cstring>

#include "platform/console.h"

const char HexDigits[17] = "0123456789ABCDEF";

namespace {
constexpr uint32_t PrintLimit = 2047; // characters of one printed text
char LineBuffer[PrintLimit + 2];      // a print-line text and its CR LF

uint32_t PrintLength(const char* text) {
    const size_t length = strnlen(text, PrintLimit + 1);
    return length > PrintLimit ? PrintLimit : static_cast<uint32_t>(length);
}
} // namespace

void WriteBytes(const void* data, uint32_t count) { ConsoleWrite(data, count); }

void PrintText(const char* text) { WriteBytes(text, PrintLength(text)); }

void PrintLine(const char* text) {
    const uint32_t length = PrintLength(text);
    std::memcpy(LineBuffer, text, length);
    LineBuffer[length] = '\r';
    LineBuffer[length + 1] = '\n';
    WriteBytes(LineBuffer, length + 2);
}

uint32_t FormatDecimal(uint32_t value, char* field, uint32_t width) {
    if (width == 0) return 0;
    uint32_t position = width;
    do {
        field[--position] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && position > 0);
    for (uint32_t i = 0; i < position; ++i) field[i] = ' ';
    return position;
}
