#include "common/console_output.h"

#include <cstring>

#include "platform/console.h"

const char HexDigits[17] = "0123456789ABCDEF";

namespace {
constexpr uint32_t PrintLimit = 2047; // characters of one printed text

uint32_t PrintLength(const char* text) {
    const size_t length = strnlen(text, PrintLimit + 1);
    return length > PrintLimit ? PrintLimit : static_cast<uint32_t>(length);
}
} // namespace

void WriteBytes(const void* data, uint32_t count) { ConsoleWrite(data, count); }

void PrintText(const char* text) { WriteBytes(text, PrintLength(text)); }

// A line goes out in one console write, from a buffer of the calling thread's
// own, so that any thread may print one.
void PrintLine(const char* text) {
    char line[PrintLimit + 2]; // the text and its CR LF
    const uint32_t length = PrintLength(text);
    std::memcpy(line, text, length);
    line[length] = '\r';
    line[length + 1] = '\n';
    WriteBytes(line, length + 2);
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

void FormatThousands(uint32_t value, char* out, uint32_t outSize) {
    if (outSize == 0) return;
    char digits[10];
    const uint32_t first = FormatDecimal(value, digits, sizeof digits);
    const uint32_t count = sizeof digits - first;
    uint32_t size = 0;
    for (uint32_t i = 0; i < count && size + 1 < outSize; ++i) {
        if (i > 0 && (count - i) % 3 == 0) {
            out[size++] = ',';
            if (size + 1 >= outSize) break;
        }
        out[size++] = digits[first + i];
    }
    out[size] = '\0';
}
