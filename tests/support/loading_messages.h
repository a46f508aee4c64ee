// The loader's progress line and failure messages as the user sees them,
// written out here once for the tests that expect them.
#pragma once

namespace loading_messages {
constexpr char LoadingLine[] = "Loading CPU and DSP state.\r\n";
constexpr char UnknownType[] =
    "Unrecognized filetype. Varnotel can only load SPC captures and savestates.\r\n"
    "Valid filetypes are SPC, ZST, or ZMV.\r\n";
constexpr char CannotOpen[] = "Could not open the given file. Check the spelling and path.\r\n";
constexpr char NoSoundData[] = "File does not contain SPC data.\r\n";
} // namespace loading_messages
