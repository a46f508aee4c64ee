// The program's start-up and shut-down sequence.
#pragma once

#include "common/result.h"

extern const char BannerText[];
extern const char UsageText[];
extern const char* const LongUsageText; // the usage text and a line for each later option (--help)

// Runs the whole program; returns the exit status.
int RunProgram(int argc, char** argv);

// The run of one capture once it is loaded (or failed to load): analysis,
// listing, or play and conversion, up to the shut-down; the exit status.
int RunCapture(Result loaded);
