// Files: thin wrappers over POSIX open, lseek, read, write and close.
#pragma once

#include <cstdint>

using FileHandle = int;
constexpr FileHandle InvalidFile = -1;

// Opens an existing file for reading.
FileHandle OpenFileForRead(const char* path);
// Creates a file for writing, replacing (truncating) an existing one.
FileHandle CreateFileForWrite(const char* path);
// Creates a file for writing only when none exists by that name (an existing
// file is never replaced); InvalidFile when it exists or cannot be made.
FileHandle CreateNewFileForWrite(const char* path);
// Moves the file position to offset from the start; false on failure.
bool SeekFile(FileHandle file, uint32_t offset);
// Reads up to count bytes; returns the number read (0 at end or on error).
uint32_t ReadFile(FileHandle file, void* data, uint32_t count);
// Writes count bytes; returns the number written.
uint32_t WriteFile(FileHandle file, const void* data, uint32_t count);
void CloseFile(FileHandle file);
