// Loads arbitrary bytes as a capture file: the first byte chooses the
// extension (.spc, .zst or .zmv), the rest is the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "capture/loader.h"
#include "platform/console.h"

namespace {
std::string Directory() {
    static std::string dir = [] {
        char pattern[] = "/tmp/varnotel-fuzz-capture-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return dir;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const Extensions[] = {".spc", ".zst", ".zmv"};
    static std::string output;
    if (size == 0) return 0;
    const std::string path = Directory() + "/capture" + Extensions[data[0] % 3];
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);

    ResetCaptureState();
    output.clear();
    CaptureConsoleOutput(&output);
    const Result result = LoadCaptureFile(path.c_str());
    CaptureConsoleOutput(nullptr);
    if (!result.ok && result.message == nullptr) __builtin_trap();
    unlink(path.c_str());
    return 0;
}
