/*
 * Finds the parts of a path and builds file names in buffers the caller supplies.
 * NameBesideCapture takes its stem end from NamePartOfPath, whereas SafeEntryName scans by itself
 * because ":" is no separator there but a character to replace. Both return false on failure;
 * NameBesideCapture then leaves out untouched.
 */
#include "common/file_names.h"

#include <cstring>

#include "common/globals.h"

CaptureNamePart NamePartOfPath(const char* path, size_t length) {
    CaptureNamePart part{0, length};
    for (size_t i = 1; i < length; ++i)
        if (path[i] == '\\' || path[i] == ':' || path[i] == '/') part.start = i + 1;
    // Starting at the name keeps a folder's dot from ending the stem: "a.b/song.x.spc" gives start
    // 4 and stemEnd 8.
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

bool SafeEntryName(const char* entryPath, char* out, uint32_t outSize) {
    if (out == nullptr || outSize == 0) return false;
    out[0] = '\0';
    if (entryPath == nullptr || outSize < 2) return false;
    const char* name = entryPath;
    for (const char* c = entryPath; *c != '\0'; ++c)
        if (*c == '/' || *c == '\\') name = c + 1;
    size_t length = std::strlen(name);
    if (length == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    // Too long: the stem is cut, the last extension (at most 16 characters) kept.
    const char* dot = std::strrchr(name, '.');
    size_t extension = dot != nullptr && name + length - dot <= 16 ? static_cast<size_t>(name + length - dot) : 0;
    // An extension that leaves no room for a stem character is dropped, so the subtraction below
    // cannot wrap. With outSize 8, "longname.spc" keeps ".spc" and a stem of 3, giving "lon.spc".
    if (extension + 1 >= outSize) extension = 0;
    size_t stem = length - extension;
    if (stem + extension >= outSize) stem = outSize - 1 - extension;
    std::memcpy(out, name, stem);
    std::memcpy(out + stem, name + length - extension, extension);
    length = stem + extension;
    out[length] = '\0';
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c == 0x7F || std::strchr(":*?\"<>|", c) != nullptr) out[i] = '_';
    }
    // Checked again because cutting can create such a name: "..abc" with outSize 3 becomes "..".
    if (std::strcmp(out, ".") == 0 || std::strcmp(out, "..") == 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}
