#include "common/file_names.h"

#include <cstring>

#include "common/globals.h"

CaptureNamePart NamePartOfPath(const char* path, size_t length) {
    CaptureNamePart part{0, length};
    for (size_t i = 1; i < length; ++i)
        if (path[i] == '\\' || path[i] == ':' || path[i] == '/') part.start = i + 1;
    for (size_t i = part.start; i < length; ++i)
        if (path[i] == '.') {
            part.stemEnd = i;
            break;
        }
    return part;
}

bool NameBesideCapture(const char* capturePath, const char* extension, char* out, uint32_t outSize) {
    if (capturePath == nullptr || extension == nullptr || out == nullptr || outSize == 0) return false;
    const size_t pathLength = strnlen(capturePath, FileNameSize);
    if (pathLength >= FileNameSize) return false;
    const size_t stem = NamePartOfPath(capturePath, pathLength).stemEnd;
    const size_t extensionSize = std::strlen(extension) + 1; // with the terminating zero
    if (stem + extensionSize > outSize) return false;
    std::memcpy(out, capturePath, stem);
    std::memcpy(out + stem, extension, extensionSize);
    return true;
}
