// Loads arbitrary bytes as a capture file: the first byte chooses the
// extension (.spc, .zst or .zmv: its value mod 3), the rest is the file. With
// bit 7 of the first byte set an SPC file is made whole: the signature over
// its first bytes and zeros up to a whole capture's size (the rest follows
// as its tag), so that short inputs reach the header and the tag as well as
// the checks that fail the others.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
    static std::vector<uint8_t> bytes;
    bytes.assign(data + 1, data + size);
    if ((data[0] & 0x80) != 0 && data[0] % 3 == 0) {
        if (bytes.size() < SpcCaptureSize) bytes.resize(SpcCaptureSize, 0);
        std::memcpy(bytes.data(), SpcSignature, SpcSignatureSize);
    }
    std::fwrite(bytes.data(), 1, bytes.size(), file);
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
