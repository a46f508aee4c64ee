// Names of the files written beside the capture.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the name part of a path of length characters begins (after the last
// "\", ":" or "/"; the path's first character never counts as a separator),
// and its stem: after the dots the name begins with (an output never comes
// out hidden, nor as a bare extension), up to the next "." (else the path's
// end). With wholeStem the stem runs to the name's last "." instead, so that
// only the extension is left out.
struct CaptureNamePart {
    size_t start;
    size_t stemStart;
    size_t stemEnd;
};
CaptureNamePart NamePartOfPath(const char* path, size_t length, bool wholeStem = false);

// How the outputs beside a capture are named: false (the usual rule) by the
// name up to its first ".", so that song.v2.spc gives song.mid; true by the
// name without its extension, which a batch uses for the captures of one
// folder whose names differ only after their first "." ("Mr. Nutz -
// Title.spc" and "Mr. Nutz - Boss.spc").
extern bool OutputNamesKeepWholeStem;

// The capture's folder and the stem of its name part (above), followed by
// extension. False when the path is null or longer than a file name, or the
// result and its terminator do not fit in outSize.
bool NameBesideCapture(const char* capturePath, const char* extension, char* out, uint32_t outSize);

// A file name for an entry of an archive, which is outside input: the part of
// entryPath after its last "/" or "\", with control characters and
// : * ? " < > | replaced by "_", cut to fit outSize with its last extension
// kept. It names a file inside the folder it is put in, never a path: false
// (out empty) when nothing usable is left ("", "." or "..").
bool SafeEntryName(const char* entryPath, char* out, uint32_t outSize);

// A name from outside (a folder's file names, the command line, a path) as it
// may be printed: control characters made "_", so that no byte of it reaches
// the terminal as a control code; cut to fit outSize.
void PrintableName(const char* name, char* out, uint32_t outSize);
