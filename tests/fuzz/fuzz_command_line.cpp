// Parses arbitrary bytes as a whole command line, program path first.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/globals.h"
#include "shell/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<char> text;
    text.assign(data, data + size);
    text.push_back('\0');
    ResetGlobals();
    const Result result = ParseCommandLineText(text.data());
    // Every outcome is a success or a message, and the file name stays terminated.
    if ((!result.ok && result.message == nullptr) || std::memchr(FileName, 0, FileNameSize) == nullptr)
        __builtin_trap();
    return 0;
}
