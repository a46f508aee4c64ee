// Batch conversion of several captures, folders and archives: each capture is
// converted by a worker process of its own, exactly as it would be alone,
// several at once, with one line for each as it finishes and a summary.
#pragma once

#include <cstdint>

#include "common/result.h"

// True when the command line asks for a batch: midi and fast with standard
// input not a terminal, and more than one file name, or one that is a folder
// or an archive. One capture alone keeps the single run.
bool IsBatchConversion();

// The run of one loaded capture (or its load failure) to its exit status, as
// the single run does it; each worker calls it.
using CaptureRun = int (*)(Result loaded);

// Converts everything the command line names, each capture by runCapture;
// the exit status (1 when any capture failed).
int RunBatchConversion(CaptureRun runCapture);

// The folder an archive's outputs go to: beside it, named after it without its
// extension (Game.rsn: Game; Game.tar.gz: Game); an archive without one
// gets "<name>_files".
void ArchiveOutputFolder(const char* archivePath, char* out, uint32_t outSize);
