// Names of the files written beside the capture.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the name part of a path of length characters begins (after the last
// "\", ":" or "/"; the path's first character never counts as a separator),
// and where its stem ends (its first ".", else the path's end).
struct CaptureNamePart {
    size_t start;
    size_t stemEnd;
};
CaptureNamePart NamePartOfPath(const char* path, size_t length);

// The capture's path up to the first "." of its name part (which begins
// after the last "\", ":" or "/"; the path's first character never counts as
// a separator), followed by extension. False when the path is null or longer
// than a file name, or the result and its terminator do not fit in outSize.
bool NameBesideCapture(const char* capturePath, const char* extension, char* out, uint32_t outSize);

// A file name for an entry of an archive, which is outside input: the part of
// entryPath after its last "/" or "\", with control characters and
// : * ? " < > | replaced by "_", cut to fit outSize with its last extension
// kept. It names a file inside the folder it is put in, never a path: false
// (out empty) when nothing usable is left ("", "." or "..").
bool SafeEntryName(const char* entryPath, char* out, uint32_t outSize);
