// Archives over libarchive, loaded on the first open: it pulls in libxml2,
// ICU, nettle, the compression libraries and the shared C++ runtime, whose
// loading a run that reads no archive should not pay for. Its headers give the
// types only; every entry point is looked up in the loaded library.
#include "platform/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/files.h"
#include "platform/shared_library.h"

namespace {

// ---- The library ----

// Every entry point used, by its name in the library.
#define VARNOTEL_ARCHIVE_ENTRY_POINTS(X)                                                                               \
    X(archive_error_string)                                                                                            \
    X(archive_format)                                                                                                  \
    X(archive_read_new)                                                                                                \
    X(archive_read_free)                                                                                               \
    X(archive_read_support_filter_gzip)                                                                                \
    X(archive_read_support_filter_bzip2)                                                                               \
    X(archive_read_support_filter_xz)                                                                                  \
    X(archive_read_support_filter_lzma)                                                                                \
    X(archive_read_support_filter_lzip)                                                                                \
    X(archive_read_support_filter_zstd)                                                                                \
    X(archive_read_support_filter_lz4)                                                                                 \
    X(archive_read_support_filter_compress)                                                                            \
    X(archive_read_support_format_rar)                                                                                 \
    X(archive_read_support_format_rar5)                                                                                \
    X(archive_read_support_format_zip)                                                                                 \
    X(archive_read_support_format_7zip)                                                                                \
    X(archive_read_support_format_tar)                                                                                 \
    X(archive_read_support_format_cpio)                                                                                \
    X(archive_read_support_format_cab)                                                                                 \
    X(archive_read_support_format_lha)                                                                                 \
    X(archive_read_support_format_iso9660)                                                                             \
    X(archive_read_open_filename)                                                                                      \
    X(archive_read_open_memory)                                                                                        \
    X(archive_read_next_header)                                                                                        \
    X(archive_read_data)                                                                                               \
    X(archive_read_data_skip)                                                                                          \
    X(archive_entry_pathname)                                                                                          \
    X(archive_entry_pathname_utf8)                                                                                     \
    X(archive_entry_filetype)                                                                                          \
    X(archive_entry_hardlink)                                                                                          \
    X(archive_entry_symlink)                                                                                           \
    X(archive_entry_size_is_set)                                                                                       \
    X(archive_entry_size)

struct ArchiveEntryPoints {
#define VARNOTEL_ARCHIVE_POINTER(name) decltype(&::name) name;
    VARNOTEL_ARCHIVE_ENTRY_POINTS(VARNOTEL_ARCHIVE_POINTER)
#undef VARNOTEL_ARCHIVE_POINTER
};

// Main thread: the library is looked for once (again only after a test names
// another one).
struct ArchiveLibrary {
    const char* name;
    bool tried;
    void* handle; // stays loaded for the rest of the run
    ArchiveEntryPoints entry;
    char failure[ArchiveErrorSize]; // why it could not be loaded
};
ArchiveLibrary Library = {ArchiveLibraryName, false, nullptr, {}, {}};

// The name of the first entry point missing; null when there are all.
const char* ResolveEntryPoints(void* handle, ArchiveEntryPoints& entry) {
#define VARNOTEL_ARCHIVE_RESOLVE(name)                                                                                 \
    entry.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                                           \
    if (entry.name == nullptr) return #name;
    VARNOTEL_ARCHIVE_ENTRY_POINTS(VARNOTEL_ARCHIVE_RESOLVE)
#undef VARNOTEL_ARCHIVE_RESOLVE
    return nullptr;
}

// Loads the library and looks up its entry points on the first call; later
// calls report the outcome of the first.
bool LoadLibrary() {
    if (Library.tried) return Library.handle != nullptr;
    Library.tried = true;
    static ArchiveEntryPoints found; // taken into the table only when all are there
    Library.handle = OpenSharedLibrary(
        Library.name, "Archive library", [](void* handle) { return ResolveEntryPoints(handle, found); },
        Library.failure, sizeof Library.failure);
    if (Library.handle != nullptr) Library.entry = found;
    return Library.handle != nullptr;
}

const ArchiveEntryPoints& Archive() { return Library.entry; }

// ---- Recognising an archive ----

// The extensions of the formats and filters read here, in lower case.
constexpr const char* ArchiveExtensions[] = {
    "rar", "rsn", "zip", "7z",  "tar",  "tgz", "tbz", "tbz2", "txz", "tlz", "tzst", "gz", "bz2", "xz",
    "lzma", "lz", "zst", "lz4", "z",   "cpio", "cab", "lha", "lzh", "iso",
};

struct ArchiveSignature {
    uint32_t offset;
    uint8_t size;
    uint8_t bytes[6];
};
constexpr ArchiveSignature ArchiveSignatures[] = {
    {0, 6, {'R', 'a', 'r', '!', 0x1A, 0x07}},       // RAR 4 and 5
    {0, 4, {'P', 'K', 0x03, 0x04}},                 // ZIP: an entry
    {0, 4, {'P', 'K', 0x05, 0x06}},                 //      an empty archive
    {0, 4, {'P', 'K', 0x07, 0x08}},                 //      a split one
    {0, 2, {'M', 'Z'}},                             // self-extracting (RAR, ZIP, CAB, LHA)
    {0, 6, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}},     // 7z
    {257, 5, {'u', 's', 't', 'a', 'r'}},            // tar (POSIX and GNU)
    {0, 5, {'0', '7', '0', '7', '0'}},              // cpio, in characters
    {0, 2, {0xC7, 0x71}},                           // cpio, binary
    {0, 2, {0x71, 0xC7}},                           //
    {0, 4, {'M', 'S', 'C', 'F'}},                   // CAB
    {2, 3, {'-', 'l', 'h'}},                        // LHA
    {2, 3, {'-', 'l', 'z'}},                        //
    {32769, 5, {'C', 'D', '0', '0', '1'}},          // ISO 9660: the first volume descriptor
    {0, 2, {0x1F, 0x8B}},                           // gzip
    {0, 3, {'B', 'Z', 'h'}},                        // bzip2
    {0, 6, {0xFD, '7', 'z', 'X', 'Z', 0x00}},       // xz
    {0, 3, {0x5D, 0x00, 0x00}},                     // lzma
    {0, 4, {'L', 'Z', 'I', 'P'}},                   // lzip
    {0, 4, {0x28, 0xB5, 0x2F, 0xFD}},               // zstd
    {0, 4, {0x04, 0x22, 0x4D, 0x18}},               // lz4
    {0, 4, {0x02, 0x21, 0x4C, 0x18}},               // lz4, legacy
    {0, 2, {0x1F, 0x9D}},                           // compress
};
constexpr uint32_t SignatureHead = 512; // the signatures within it are read at once

bool HasArchiveExtension(const char* path) {
    const char* name = std::strrchr(path, '/');
    name = name != nullptr ? name + 1 : path;
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || dot == name) return false;
    for (const char* extension : ArchiveExtensions)
        if (strcasecmp(dot + 1, extension) == 0) return true;
    return false;
}

bool HasArchiveSignature(const char* path) {
    struct stat status{};
    // A FIFO or a device is for the one reader that reads it.
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const FileHandle file = OpenFileForRead(path);
    if (file == InvalidFile) return false;
    uint8_t head[SignatureHead] = {};
    const uint32_t headBytes = ReadFully(file, head, sizeof head).bytes;
    bool found = false;
    for (const ArchiveSignature& signature : ArchiveSignatures) {
        const uint8_t* at = nullptr;
        uint8_t far[sizeof signature.bytes] = {};
        if (signature.offset + signature.size <= headBytes) {
            at = head + signature.offset;
        } else if (headBytes == sizeof head && signature.offset >= sizeof head &&
                   static_cast<uint64_t>(signature.offset) + signature.size <= static_cast<uint64_t>(status.st_size) &&
                   SeekFile(file, signature.offset) && ReadFully(file, far, signature.size).bytes == signature.size) {
            at = far;
        }
        if (at != nullptr && std::memcmp(at, signature.bytes, signature.size) == 0) {
            found = true;
            break;
        }
    }
    CloseFile(file);
    return found;
}

// ---- Reading ----

constexpr size_t ReadBlock = 64 * 1024;

void KeepError(ArchiveReader& reader, const char* fallback) {
    const char* text = reader.handle != nullptr ? Archive().archive_error_string(reader.handle) : nullptr;
    std::snprintf(reader.error, sizeof reader.error, "%s", text != nullptr && text[0] != '\0' ? text : fallback);
    // One line: the library's texts may hold line ends.
    for (char& c : reader.error)
        if (c == '\n' || c == '\r') c = ' ';
}

bool Begin(ArchiveReader& reader) {
    CloseArchive(reader);
    if (!LoadLibrary()) {
        std::snprintf(reader.error, sizeof reader.error, "%s", Library.failure);
        return false;
    }
    reader.handle = Archive().archive_read_new();
    if (reader.handle == nullptr) {
        KeepError(reader, "out of memory");
        return false;
    }
    // The archive formats and the filters built into the library, by name:
    // not all of them, since some (mtree) name files on the disk to read,
    // and others run outside programs.
    const ArchiveEntryPoints& a = Archive();
    for (auto support : {a.archive_read_support_filter_gzip, a.archive_read_support_filter_bzip2,
                         a.archive_read_support_filter_xz, a.archive_read_support_filter_lzma,
                         a.archive_read_support_filter_lzip, a.archive_read_support_filter_zstd,
                         a.archive_read_support_filter_lz4, a.archive_read_support_filter_compress,
                         a.archive_read_support_format_rar, a.archive_read_support_format_rar5,
                         a.archive_read_support_format_zip, a.archive_read_support_format_7zip,
                         a.archive_read_support_format_tar, a.archive_read_support_format_cpio,
                         a.archive_read_support_format_cab, a.archive_read_support_format_lha,
                         a.archive_read_support_format_iso9660})
        support(reader.handle);
    return true;
}

bool Opened(ArchiveReader& reader, int status) {
    if (status == ARCHIVE_OK || status == ARCHIVE_WARN) return true;
    KeepError(reader, "not an archive");
    CloseArchive(reader);
    return false;
}

// Drops the rest of the current entry within the budget (reading it through,
// since most formats can only be inflated to be passed): false when the
// budget ran out.
bool DropEntry(ArchiveReader& reader) {
    if (!reader.entryOpen) return true;
    reader.entryOpen = false;
    // A ZIP archive read from a file or from memory is read through its
    // central directory, which gives each entry's compressed size: the
    // library moves past the data without inflating it.
    if ((Archive().archive_format(reader.handle) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP) {
        Archive().archive_read_data_skip(reader.handle);
        return true;
    }
    static char scratch[ReadBlock];
    for (;;) {
        if (reader.dropped > ArchiveDropBudget) {
            std::snprintf(reader.error, sizeof reader.error, "more than %u MB beyond its captures; not read further",
                          static_cast<unsigned>(ArchiveDropBudget >> 20));
            return false;
        }
        const la_ssize_t n = Archive().archive_read_data(reader.handle, scratch, sizeof scratch);
        if (n == 0) return true;
        if (n < 0) return true; // damaged data of an entry not read: the next step fails if nothing follows
        reader.dropped += static_cast<uint64_t>(n);
    }
}

} // namespace

bool ArchiveLibraryAvailable() { return LoadLibrary(); }

const char* ArchiveLibraryFailure() { return Library.failure; }

void UseArchiveLibrary(const char* name) {
    // A library loaded before stays loaded, and its entry points stay in the
    // table until another library replaces them.
    Library.name = name != nullptr ? name : ArchiveLibraryName;
    Library.tried = false;
    Library.handle = nullptr;
    Library.failure[0] = '\0';
}

bool LooksLikeArchive(const char* path) { return HasArchiveExtension(path) || HasArchiveSignature(path); }

bool OpenArchive(ArchiveReader& reader, const char* path) {
    if (!Begin(reader)) return false;
    return Opened(reader, Archive().archive_read_open_filename(reader.handle, path, ReadBlock));
}

bool OpenArchiveInMemory(ArchiveReader& reader, const void* data, size_t size) {
    if (!Begin(reader)) return false;
    return Opened(reader, Archive().archive_read_open_memory(reader.handle, data, size));
}

void CloseArchive(ArchiveReader& reader) {
    if (reader.handle != nullptr) Archive().archive_read_free(reader.handle);
    reader.handle = nullptr;
    reader.dropped = 0;
    reader.entryOpen = false;
}

ArchiveStep NextArchiveEntry(ArchiveReader& reader, ArchiveEntry& entry) {
    if (reader.handle == nullptr) return ArchiveStep::Failed;
    if (!DropEntry(reader)) {
        CloseArchive(reader);
        return ArchiveStep::Failed;
    }
    archive_entry* header = nullptr;
    int status = Archive().archive_read_next_header(reader.handle, &header);
    if (status == ARCHIVE_EOF) return ArchiveStep::End;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
        KeepError(reader, "damaged archive");
        CloseArchive(reader);
        return ArchiveStep::Failed;
    }
    reader.entryOpen = true;
    const char* path = Archive().archive_entry_pathname(header);
    if (path == nullptr) path = Archive().archive_entry_pathname_utf8(header);
    entry.path = path != nullptr ? path : "";
    entry.regularFile = Archive().archive_entry_filetype(header) == AE_IFREG && Archive().archive_entry_hardlink(header) == nullptr &&
                        Archive().archive_entry_symlink(header) == nullptr;
    entry.size = Archive().archive_entry_size_is_set(header) ? Archive().archive_entry_size(header) : -1;
    return ArchiveStep::Entry;
}

ArchiveRead ReadArchiveEntry(ArchiveReader& reader, uint8_t* out, uint32_t capacity) {
    ArchiveRead read{0, false, false};
    if (reader.handle == nullptr || !reader.entryOpen) {
        read.failed = true;
        return read;
    }
    for (;;) {
        uint8_t probe = 0;
        const bool full = read.bytes == capacity;
        uint8_t* into = full ? &probe : out + read.bytes;
        const size_t room = full ? 1 : capacity - read.bytes;
        const la_ssize_t n = Archive().archive_read_data(reader.handle, into, room);
        if (n == 0) return read;
        if (n < 0) {
            // The library moves past the rest of a damaged entry itself, or
            // fails the next step.
            KeepError(reader, "damaged data");
            reader.entryOpen = false;
            read.failed = true;
            return read;
        }
        if (full) {
            read.truncated = true; // the rest is dropped with the entry
            reader.dropped += 1;
            return read;
        }
        read.bytes += static_cast<uint32_t>(n);
    }
}
