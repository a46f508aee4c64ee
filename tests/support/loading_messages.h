// The loader's progress line and failure messages as the user sees them,
// written out here once for the tests that expect them.
#pragma once

#include <string>

namespace loading_messages {
constexpr char LoadingLine[] = "Loading CPU and DSP state.\r\n";
constexpr char UnknownType[] =
    "Unrecognized filetype. Varnotel can only load SPC captures and savestates.\r\n"
    "Valid filetypes are SPC, ZST, or ZMV.\r\n";
// The file's name and the system's reason (strerror's text).
inline std::string CannotOpen(const std::string& name, const std::string& reason) {
    return "Could not open the given file " + name + ": " + reason + "\r\n";
}
constexpr char NoSoundData[] = "File does not contain SPC data.\r\n";
} // namespace loading_messages
