// The command line: options and the capture file name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

// The texts the options h and ? (UsageText) and --help return.
extern const char UsageText[];
extern const char* const LongUsageText; // the usage text and a line for each later option (--help)

Result ParseCommandLine(); // the process command line
// A whole command line, program path first. Where a batch conversion may
// follow (midi and fast, with standard input not a terminal or a silent
// conversion), the line may name several files; otherwise a second name
// fails.
Result ParseCommandLineText(const char* text, bool inputIsTerminal = true);

// midi (or wav, flac) and fast with no device to sound (noda, and no MIDI
// device): once the file is complete there is nothing left to play, so the run reads no keys
// and ends by itself, a terminal as input or not.
bool SilentConversion();

// Every file name of the command line in order, FileName first.
const std::vector<std::string>& CommandLineFileNames();
// j#: conversions at once in a batch; 0 when not given (the processors).
extern uint32_t BatchJobs;

// One keyword of the option table and its handler. The handler starts right
// after the keyword, consumes its value (if any) and leaves position on the
// character that must then be a separator.
struct OptionEntry {
    const char* keyword;
    Result (*handler)(const char*& position);
};
constexpr uint32_t OptionCount = 41;
// In matching order: the first keyword that is a prefix of the text wins.
extern const OptionEntry OptionTable[OptionCount];

// The longest file name the command line takes (FileName holds it and the
// terminator).
constexpr uint32_t FileNameLimit = 259;
