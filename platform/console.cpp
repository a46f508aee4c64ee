/*
 * Sends each text to one of three places: the capture string while one is set, redirected output
 * unchanged, or a terminal after translation to UTF-8. ConsoleWrite makes that choice under
 * WriteLock, which also guards the sink pointer and the shared translation buffer. Whether output
 * is a terminal is cached in OutputTerminal, so a child that replaces its standard output must
 * call ConsoleAfterFork before it writes.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

// Unicode code points of code page 437's bytes 0x80-0xFF.
constexpr uint16_t Cp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
constexpr uint16_t UpArrow = 0x2191;   // code page 437 byte 0x18
constexpr uint16_t DownArrow = 0x2193; // code page 437 byte 0x19

std::string* CaptureSink = nullptr;
// One text at a time: a line printed by the render thread (a failed
// recording) does not mix with the main thread's.
std::mutex WriteLock;
int OutputTerminal = -1; // -1: not yet asked

// Room for one whole print-line text (2047 characters and CR LF) translated.
constexpr uint32_t TranslateBufferSize = 3 * 2049 + 3;
char TranslateBuffer[TranslateBufferSize];

void WriteAll(const char* data, uint32_t count) {
    while (count > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, count);
        // An interrupted write has sent nothing, so it is repeated with the same data. Any other
        // error, or a result of 0, drops the remainder, and the caller is not told.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        count -= static_cast<uint32_t>(n);
    }
}

} // namespace

uint32_t Cp437ToUtf8(uint8_t byte, char out[3]) {
    uint16_t code = byte;
    if (byte == 0x18) code = UpArrow;
    else if (byte == 0x19) code = DownArrow;
    else if (byte >= 0x80) code = Cp437High[byte - 0x80];
    // The code point's size picks the UTF-8 length. Byte 0x80 maps to 0x00C7 and gives C3 87; byte
    // 0x18 maps to 0x2191 and gives E2 86 91. The table holds 16-bit values, so three bytes are
    // enough.
    if (code < 0x80) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<char>(0xC0 | code >> 6);
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | code >> 12);
    out[1] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
}

// Querying the flags fails on a closed descriptor and transfers no data.
bool ConsoleOutputValid() { return fcntl(STDOUT_FILENO, F_GETFL) != -1; }
bool ConsoleInputValid() { return fcntl(STDIN_FILENO, F_GETFL) != -1; }

bool ConsoleInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

bool ConsoleOutputIsTerminal() {
    if (OutputTerminal < 0) OutputTerminal = isatty(STDOUT_FILENO) ? 1 : 0;
    return OutputTerminal == 1;
}

void ConsoleAfterFork() { OutputTerminal = -1; }

void CaptureConsoleOutput(std::string* sink) {
    // Waits for a text in progress, so once this returns no write still uses the previous sink.
    const std::lock_guard<std::mutex> lock(WriteLock);
    CaptureSink = sink;
}

void ConsoleWrite(const void* data, uint32_t count) {
    const std::lock_guard<std::mutex> lock(WriteLock);
    const char* bytes = static_cast<const char*>(data);
    if (CaptureSink != nullptr) {
        CaptureSink->append(bytes, count);
        return;
    }
    if (!ConsoleOutputIsTerminal()) {
        WriteAll(bytes, count);
        return;
    }
    uint32_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // One byte can become three, so the buffer is flushed when fewer than three places are
        // left; exactly three still suffice.
        if (used > TranslateBufferSize - 3) {
            WriteAll(TranslateBuffer, used);
            used = 0;
        }
        used += Cp437ToUtf8(static_cast<uint8_t>(bytes[i]), TranslateBuffer + used);
    }
    WriteAll(TranslateBuffer, used);
}
