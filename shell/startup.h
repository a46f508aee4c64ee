// The program's start-up and shut-down sequence.
#pragma once

#include "common/result.h"

extern const char BannerText[];

// Runs the whole program; returns the exit status.
int RunProgram(int argc, char** argv);

// The run of one capture once it is loaded (or failed to load): analysis,
// listing, or play and conversion, up to the shut-down; the exit status.
// Also what each worker of a batch conversion runs.
int RunCapture(Result loaded);
