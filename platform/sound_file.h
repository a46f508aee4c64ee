// Audio files (WAV, FLAC) written with libsndfile, loaded on the first open:
// a run that writes no audio file does not load it. The file's bytes go
// through a checked output file (platform/files.h), so that a failed write is
// kept, reported and leaves what reached the disk readable, as for every
// other output of the program.
#pragma once

#include <cstdint>

#include "platform/files.h"

constexpr char SoundFileLibraryName[] = "libsndfile.so.1";
constexpr uint32_t SoundFileErrorSize = 256;

enum class SoundFileFormat : uint8_t { Wav, Flac };

// The texts the file carries (each may be empty).
struct SoundFileTags {
    const char* title;
    const char* album;  // the game
    const char* artist;
};

// Whether the library loads (loading it on the first call); and why not.
bool SoundFileLibraryAvailable();
const char* SoundFileLibraryFailure();
// Test hook: the library is looked for under this name instead (again).
void UseSoundFileLibrary(const char* name);

// One file at a time: a stereo file of 16-bit samples at `rate`, written into
// `file`, which the caller has created and which stays the caller's to report
// on. False (and the reason in problem) when the library is missing or will
// not make the file; the caller then discards it.
bool OpenSoundFile(OutputFile& file, SoundFileFormat format, uint32_t rate, const SoundFileTags& tags, char* problem,
                   uint32_t problemSize);
// Appends frames of interleaved left, right samples. False once a write has
// failed (the output has stopped; later frames are dropped).
bool WriteSoundFrames(const int16_t* stereo, uint32_t frames);
// Completes the file (the library patches its header) and closes `file`.
// After a failed write a WAV file is cut to the whole frames that reached it
// and its sizes patched to them. False when anything failed.
bool CloseSoundFile();
bool SoundFileOpen();
