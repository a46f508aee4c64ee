/*
 * Turns a path or a name from outside into one that can be used for a file or printed.
 * NamePartOfPath only measures, returning offsets into the path, and NameBesideCapture copies the
 * pieces those offsets mark out and adds an extension. SafeEntryName and PrintableName work on
 * their own, cutting a long name to the buffer where NameBesideCapture refuses it.
 */
#include "common/file_names.h"

#include <cstring>

#include "common/globals.h"

// NameBesideCapture reads this at each call, so a change between two calls can give one capture's
// outputs different stems.
bool OutputNamesKeepWholeStem = false;

CaptureNamePart NamePartOfPath(const char* path, size_t length, bool wholeStem) {
    CaptureNamePart part{0, 0, length};
    for (size_t i = 1; i < length; ++i)
        if (path[i] == '\\' || path[i] == ':' || path[i] == '/') part.start = i + 1;
    part.stemStart = part.start;
    while (part.stemStart < length && path[part.stemStart] == '.') ++part.stemStart;
    if (part.stemStart == length) { // nothing but dots: the name as it is
        part.stemStart = part.start;
        part.stemEnd = part.start;
        return part;
    }
    // For "a/.b.c.spc" start is 2 and stemStart 3; stemEnd is 4, or 6 with wholeStem, where each
    // later dot overwrites the one before.
    for (size_t i = part.stemStart; i < length; ++i)
        if (path[i] == '.') {
            part.stemEnd = i;
            if (!wholeStem) break;
        }
    return part;
}

bool NameBesideCapture(const char* capturePath, const char* extension, char* out, uint32_t outSize) {
    if (capturePath == nullptr || extension == nullptr || out == nullptr || outSize == 0) return false;
    const size_t pathLength = strnlen(capturePath, FileNameSize);
    if (pathLength >= FileNameSize) return false;
    const CaptureNamePart part = NamePartOfPath(capturePath, pathLength, OutputNamesKeepWholeStem);
    const size_t stem = part.stemEnd - part.stemStart;
    const size_t extensionSize = std::strlen(extension) + 1; // with the terminating zero
    // Tested before the first write, so a refused name leaves out untouched.
    if (part.start + stem + extensionSize > outSize) return false;
    std::memcpy(out, capturePath, part.start);
    std::memmove(out + part.start, capturePath + part.stemStart, stem);
    std::memcpy(out + part.start + stem, extension, extensionSize);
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
    // An extension that would leave no room for a stem character is given up and cut like the
    // rest.
    if (extension + 1 >= outSize) extension = 0;
    size_t stem = length - extension;
    // With outSize 10, "longname.spc" keeps 10 - 1 - 4 = 5 stem characters: "longn.spc".
    if (stem + extension >= outSize) stem = outSize - 1 - extension;
    std::memcpy(out, name, stem);
    std::memcpy(out + stem, name + length - extension, extension);
    length = stem + extension;
    out[length] = '\0';
    for (size_t i = 0; i < length; ++i) {
        // Unsigned, so that bytes from 0x80 up don't compare as negative and become "_".
        const auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c == 0x7F || std::strchr(":*?\"<>|", c) != nullptr) out[i] = '_';
    }
    // Tested again because the cut can create these names: "..a" with outSize 3 becomes "..".
    if (std::strcmp(out, ".") == 0 || std::strcmp(out, "..") == 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}

void PrintableName(const char* name, char* out, uint32_t outSize) {
    if (out == nullptr || outSize == 0) return;
    uint32_t size = 0;
    // A null name prints as an empty one; size + 1 keeps the terminator's place free.
    for (const char* c = name != nullptr ? name : ""; *c != '\0' && size + 1 < outSize; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        out[size++] = byte < 0x20 || byte == 0x7F ? '_' : *c;
    }
    out[size] = '\0';
}
