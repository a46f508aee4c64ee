#include "common/file_names.h"

#include <cstring>

#include "common/globals.h"

bool NameBesideCapture(const char* capturePath, const char* extension, char* out, uint32_t outSize) {
    if (capturePath == nullptr || extension == nullptr || out == nullptr || outSize == 0) return false;
    const size_t pathLength = strnlen(capturePath, FileNameSize);
    if (pathLength >= FileNameSize) return false;
    size_t nameStart = 0;
    for (size_t i = 1; i < pathLength; ++i)
        if (capturePath[i] == '\\' || capturePath[i] == ':' || capturePath[i] == '/') nameStart = i + 1;
    size_t stem = pathLength;
    for (size_t i = nameStart; i < pathLength; ++i)
        if (capturePath[i] == '.') {
            stem = i;
            break;
        }
    const size_t extensionSize = std::strlen(extension) + 1; // with the terminating zero
    if (stem + extensionSize > outSize) return false;
    std::memcpy(out, capturePath, stem);
    std::memcpy(out + stem, extension, extensionSize);
    return true;
}
