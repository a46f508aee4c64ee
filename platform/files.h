// Files: thin wrappers over POSIX open, lseek, read, write and close, and
// output files whose every write is checked.
#pragma once

#include <atomic>
#include <cstdint>

using FileHandle = int;
constexpr FileHandle InvalidFile = -1;

// Opens an existing file for reading.
FileHandle OpenFileForRead(const char* path);
// Opens an existing regular file for reading without waiting on it:
// InvalidFile, with notRegular set, for a FIFO, a device or a folder (which
// a plain open would block on or read as no file).
FileHandle OpenRegularFileForRead(const char* path, bool& notRegular);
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

// ---- sequential reading ----

// The outcome of a read: the bytes that arrived, and the system's error
// number when a read failed (0 when it stopped at the end of the file).
struct FileRead {
    uint32_t bytes;
    int error;
};
// Reads from the current position until count bytes have arrived or the file
// ends, going on after short reads and interrupted calls, so that a pipe or
// FIFO delivers what a plain file does.
FileRead ReadFully(FileHandle file, void* data, uint32_t count);
// Reads and drops count bytes: moving forward in a file that cannot seek.
FileRead SkipForward(FileHandle file, uint32_t count);

// ---- checked output files ----

// An output file is written under a temporary name in its own folder
// (".<name>.tmpXXXXXX", made anew, never through a link) and renamed into
// place when it is closed: a run that ends halfway never leaves a short file
// under the final name, and a link at that name is replaced, not followed.
//
// Every write, header patch and close is checked. The
// first failure is kept with the system's error number; after it Write does
// nothing more (the output has stopped), while Patch and Truncate still try,
// so that what reached the file can be left readable. `end` counts the bytes
// that reached the file from its start.
//
// A file written on one thread may be asked for its failure from another:
// the error and the reported mark are atomic; everything else belongs to the
// writing thread.
constexpr uint32_t OutputNameSize = 4096;

struct OutputFile {
    FileHandle handle = InvalidFile;
    char name[OutputNameSize] = {};      // the path as given: the final name, for messages
    char temporary[OutputNameSize] = {}; // where the bytes go until the close renames the file
    int createError = 0;                 // why the last CreateOutput failed (an errno value)
    uint32_t position = 0;          // where the next Write goes
    uint32_t end = 0;               // bytes that reached the file
    std::atomic<int> error{0};      // the first failure's error number; 0 while none
    std::atomic<bool> reported{false};
    // Fault hook state, set at creation (see SetFileFault).
    uint32_t writes = 0;
    uint8_t faultPoint = 0;
    uint32_t faultWrite = 0;
    int faultError = 0;
};

// Creates the file's temporary; false when it cannot (createError says why).
// That is not a failure of the output (no error is kept, AnyOutputFailed
// stays as it was). A file already at path is left as it is until the close
// replaces it.
bool CreateOutput(OutputFile& file, const char* path);
// Appends count bytes at the write position. False once anything failed.
bool WriteOutput(OutputFile& file, const void* data, uint32_t count);
// Writes count bytes at offset without moving the write position (a header
// patch); tried even after an earlier failure. False when this write failed.
bool PatchOutput(OutputFile& file, uint32_t offset, const void* data, uint32_t count);
// Cuts the file to size bytes (it never grows); tried even after a failure.
bool TruncateOutput(OutputFile& file, uint32_t size);
// Closes the file and renames it into place (what reached it, also after a
// failed write, is readable); false when the close, the rename or anything
// before failed.
bool CloseOutput(OutputFile& file);
// Closes and removes the temporary: nothing readable could be made of it (a
// file already under the final name stays).
void DiscardOutput(OutputFile& file);
bool OutputIsOpen(const OutputFile& file);
bool OutputHasFailed(const OutputFile& file);

// The console line for the file's first failure,
// "! Could not write <name>: <reason>" (without the line end), given once:
// true and the text in message the first time after a failure, false before
// a failure and after it was taken.
bool TakeOutputFailure(OutputFile& file, char* message, uint32_t size);
constexpr uint32_t FailureMessageSize = OutputNameSize + 128;

// True once any output file of the run has failed: the run's exit status.
bool AnyOutputFailed();

// Removes the temporaries of the outputs still open, leaving their final
// names as they were: for a process that ends at once (a stop signal outside
// play, a worker whose batch has gone). Async-signal-safe (unlink(2) only).
void RemoveTemporaryOutputs();

// "Error creating <name>: <reason>" for a CreateOutput that failed.
void FormatCreateFailure(const OutputFile& file, char* message, uint32_t size);

// Lets a write beyond a file-size limit fail with EFBIG instead of ending the
// process by SIGXFSZ.
void IgnoreFileSizeSignal();

// ---- fault hook ----

// Makes one operation on output files named `name` (the last component of
// the path given to CreateOutput) fail with `error`: the Nth write of the
// file (Write and Patch calls counted from 1; half of its bytes reach the
// file first, as when a disk fills), its first patch, or its close. The
// environment variable VARNOTEL_FILE_FAULT sets one at the first creation:
// "<name>:<N|patch|close>[:<ENOSPC|EIO|EFBIG|number>]" (ENOSPC when left out).
enum class FaultPoint : uint8_t { None, Write, Patch, Close };
void SetFileFault(const char* name, FaultPoint point, uint32_t writeNumber, int error);
// No fault (the environment variable is not read again), no failure seen.
void ResetFileFaults();
