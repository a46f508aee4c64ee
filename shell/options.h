// The command line: options and the capture file name.
#pragma once

#include "common/result.h"

Result ParseCommandLine();                      // the process command line
Result ParseCommandLineText(const char* text);  // a whole command line, program path first
