// The user's cache folder and what tells a file's version: for results worth
// keeping between runs (the General MIDI SoundFont's renders).
#pragma once

#include <cstdint>

// $XDG_CACHE_HOME/varnotel, or ~/.cache/varnotel, made when missing; false
// when neither variable gives a folder or it cannot be made or does not fit.
bool UserCacheFolder(char* out, uint32_t size);
// The size and modification time (nanoseconds) of a file; false when it cannot be read.
bool FileVersion(const char* path, uint64_t& size, int64_t& modified);
// Writes a cache file whole: into a file of this process's own beside it,
// then put in place at once, so that a reader (another run) sees the old
// file or the new one, never half of either.
bool WriteCacheFile(const char* path, const void* data, uint32_t size);
// Reads a cache file of exactly size bytes; false when it is missing or of another size.
bool ReadCacheFile(const char* path, void* data, uint32_t size);
