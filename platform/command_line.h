// The process command line as one string, rebuilt from the argument vector:
// the arguments joined by single spaces, the program path first, and every
// argument that holds a space or a tab or begins with "/" in double quotes (so
// an absolute path reads as a file name, never as an option).
#pragma once

#include <cstdint>

constexpr uint32_t CommandLineSize = 32768; // characters including the terminator

// Joins argv[0..argc) into out; false when an argument holds a double quote
// (which the rebuilt line cannot express) or the line does not fit.
bool JoinCommandLine(int argc, const char* const* argv, char* out, uint32_t outSize);

// Keeps the process arguments (called once at the start of the program).
void SetCommandLineArguments(int argc, const char* const* argv);
// The rebuilt command line; null when it cannot be expressed (or no arguments
// were kept).
const char* GetCommandLineA();
