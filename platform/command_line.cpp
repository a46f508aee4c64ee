/*
 * Joins the arguments into a fixed static buffer and hands that buffer out only if the whole line
 * could be built.
 */
#include "platform/command_line.h"

#include <cstring>

namespace {
char CommandLine[CommandLineSize];
bool CommandLineValid = false;

bool NeedsQuotes(const char* argument) {
    return argument[0] == '/' || std::strpbrk(argument, " \t") != nullptr;
}
} // namespace

bool JoinCommandLine(int argc, const char* const* argv, char* out, uint32_t outSize) {
    if (outSize == 0) return false;
    uint32_t used = 0;
    auto put = [&](const char* text, size_t length) {
        // The strict bound keeps one byte free for the terminator and used below outSize, so the
        // subtraction cannot wrap. With outSize 4, three characters fit and a fourth is refused.
        if (length >= outSize - used) return false;
        std::memcpy(out + used, text, length);
        used += static_cast<uint32_t>(length);
        return true;
    };
    out[0] = '\0';
    for (int i = 0; i < argc; ++i) {
        const char* argument = argv[i] != nullptr ? argv[i] : "";
        const bool quoted = NeedsQuotes(argument);
        // Evaluation stops at the first failure, so separator, quotes and text are written
        // strictly in this order.
        if (std::strchr(argument, '"') != nullptr || (i > 0 && !put(" ", 1)) || (quoted && !put("\"", 1)) ||
            !put(argument, std::strlen(argument)) || (quoted && !put("\"", 1))) {
            out[0] = '\0';
            return false;
        }
    }
    out[used] = '\0';
    return true;
}

void SetCommandLineArguments(int argc, const char* const* argv) {
    CommandLineValid = JoinCommandLine(argc, argv, CommandLine, CommandLineSize);
}

const char* GetCommandLineA() { return CommandLineValid ? CommandLine : nullptr; }
