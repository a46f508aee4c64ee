// The command line: options and the capture file name.
#pragma once

#include <cstdint>

#include "common/result.h"

Result ParseCommandLine();                      // the process command line
Result ParseCommandLineText(const char* text);  // a whole command line, program path first

// One keyword of the option table and its handler. The handler starts right
// after the keyword, consumes its value (if any) and leaves position on the
// character that must then be a separator.
struct OptionEntry {
    const char* keyword;
    Result (*handler)(const char*& position);
};
constexpr uint32_t OptionCount = 38;
// In matching order: the first keyword that is a prefix of the text wins.
extern const OptionEntry OptionTable[OptionCount];

// The longest file name the command line takes (FileName holds it and the
// terminator).
constexpr uint32_t FileNameLimit = 259;
