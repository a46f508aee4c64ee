// Names of the files written beside the capture.
#pragma once

#include <cstdint>

// The capture's path up to the first "." of its name part (which begins
// after the last "\", ":" or "/"; the path's first character never counts as
// a separator), followed by extension. False when the path is null or longer
// than a file name, or the result and its terminator do not fit in outSize.
bool NameBesideCapture(const char* capturePath, const char* extension, char* out, uint32_t outSize);
