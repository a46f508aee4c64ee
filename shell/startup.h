// The program's start-up and shut-down sequence.
#pragma once

extern const char BannerText[];
extern const char UsageText[];
extern const char* const LongUsageText; // the usage text and a line for each later option (--help)

// Runs the whole program; returns the exit status.
int RunProgram(int argc, char** argv);
