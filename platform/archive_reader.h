// Archives (RAR, ZIP, 7z, tar and its compressed forms; also cpio, CAB, LHA
// and ISO 9660), read entry by entry with libarchive. Archives are outside
// input: an entry's data is read only up to a limit the caller gives, and what
// the reader drops to reach the next entry is limited per archive, so that an
// entry that inflates to any size costs a bounded amount of work.
//
// The library is loaded when the first archive is opened, so a run that reads
// none never loads it (nor the dozen libraries it pulls in), and a system
// without it converts all the rest.
#pragma once

#include <cstddef>
#include <cstdint>

struct archive;

constexpr uint32_t ArchiveErrorSize = 256;
// The most data one archive may make the reader drop (entries that are not
// read, and the rest of entries read only in part) before it is given up. A
// ZIP archive's entries are passed without inflating them, and count nothing.
constexpr uint64_t ArchiveDropBudget = 64u << 20;

struct ArchiveReader {
    archive* handle = nullptr;
    uint64_t dropped = 0;           // bytes dropped so far
    bool entryOpen = false;         // the current entry's data is not yet dropped
    char error[ArchiveErrorSize] = {}; // the last failure, one line
};

// The library's file name, as the dynamic loader looks it up.
constexpr char ArchiveLibraryName[] = "libarchive.so.13";
// Loads the library on the first call (later calls report the outcome of the
// first): false when it is missing or lacks an entry point used here.
bool ArchiveLibraryAvailable();
// Why the library could not be loaded, one line ("Archive library not found:
// libarchive.so.13"); empty while it has not failed.
const char* ArchiveLibraryFailure();
// For tests: the library to look for from the next open on (null: the usual
// one), for instance one that is not there.
void UseArchiveLibrary(const char* name);

// Whether a file may be an archive, told from its name and first bytes
// without the library: an archive's extension, or the signature of a format
// or filter read here (a file that is not a regular file, by its name only).
// A file so named that the library then cannot read is not an archive after
// all; a file not so named is never given to the library.
bool LooksLikeArchive(const char* path);

// Opens a file, or bytes in memory, as an archive of any supported format and
// filter; false (with the reason in error) when it is not one, cannot be read
// or the library cannot be loaded.
bool OpenArchive(ArchiveReader& reader, const char* path);
bool OpenArchiveInMemory(ArchiveReader& reader, const void* data, size_t size);
void CloseArchive(ArchiveReader& reader);

struct ArchiveEntry {
    const char* path;  // the name as stored; valid until the next step (never null)
    bool regularFile;  // a plain file (not a folder, link, device or hard link)
    int64_t size;      // the size the header claims; -1 when it gives none
};
enum class ArchiveStep { Entry, End, Failed };
// Moves to the next entry, dropping what is left of the current one. Failed
// (with error set) when the archive is damaged or more than ArchiveDropBudget
// would have to be dropped; no entry can be read after that.
ArchiveStep NextArchiveEntry(ArchiveReader& reader, ArchiveEntry& entry);

// Reads the current entry's data into out, at most capacity bytes. truncated
// tells that the entry holds more (the rest is not read); failed that its data
// is damaged (error set).
struct ArchiveRead {
    uint32_t bytes;
    bool truncated;
    bool failed;
};
ArchiveRead ReadArchiveEntry(ArchiveReader& reader, uint8_t* out, uint32_t capacity);
