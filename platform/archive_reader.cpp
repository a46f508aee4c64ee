#include "platform/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <initializer_list>

namespace {

constexpr size_t ReadBlock = 64 * 1024;

void KeepError(ArchiveReader& reader, const char* fallback) {
    const char* text = reader.handle != nullptr ? archive_error_string(reader.handle) : nullptr;
    std::snprintf(reader.error, sizeof reader.error, "%s", text != nullptr && text[0] != '\0' ? text : fallback);
    // One line: the library's texts may hold line ends.
    for (char& c : reader.error)
        if (c == '\n' || c == '\r') c = ' ';
}

bool Begin(ArchiveReader& reader) {
    CloseArchive(reader);
    reader.handle = archive_read_new();
    if (reader.handle == nullptr) {
        KeepError(reader, "out of memory");
        return false;
    }
    // The archive formats and the filters built into the library, by name:
    // not all of them, since some (mtree) name files on the disk to read,
    // and others run outside programs.
    for (auto support : {archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
                         archive_read_support_filter_xz, archive_read_support_filter_lzma,
                         archive_read_support_filter_lzip, archive_read_support_filter_zstd,
                         archive_read_support_filter_lz4, archive_read_support_filter_compress,
                         archive_read_support_format_rar, archive_read_support_format_rar5,
                         archive_read_support_format_zip, archive_read_support_format_7zip,
                         archive_read_support_format_tar, archive_read_support_format_cpio,
                         archive_read_support_format_cab, archive_read_support_format_lha,
                         archive_read_support_format_iso9660})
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
    if ((archive_format(reader.handle) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP) {
        archive_read_data_skip(reader.handle);
        return true;
    }
    static char scratch[ReadBlock];
    for (;;) {
        if (reader.dropped > ArchiveDropBudget) {
            std::snprintf(reader.error, sizeof reader.error, "more than %u MB beyond its captures; not read further",
                          static_cast<unsigned>(ArchiveDropBudget >> 20));
            return false;
        }
        const la_ssize_t n = archive_read_data(reader.handle, scratch, sizeof scratch);
        if (n == 0) return true;
        if (n < 0) return true; // damaged data of an entry not read: the next step fails if nothing follows
        reader.dropped += static_cast<uint64_t>(n);
    }
}

} // namespace

bool OpenArchive(ArchiveReader& reader, const char* path) {
    if (!Begin(reader)) return false;
    return Opened(reader, archive_read_open_filename(reader.handle, path, ReadBlock));
}

bool OpenArchiveInMemory(ArchiveReader& reader, const void* data, size_t size) {
    if (!Begin(reader)) return false;
    return Opened(reader, archive_read_open_memory(reader.handle, data, size));
}

void CloseArchive(ArchiveReader& reader) {
    if (reader.handle != nullptr) archive_read_free(reader.handle);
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
    int status = archive_read_next_header(reader.handle, &header);
    if (status == ARCHIVE_EOF) return ArchiveStep::End;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
        KeepError(reader, "damaged archive");
        CloseArchive(reader);
        return ArchiveStep::Failed;
    }
    reader.entryOpen = true;
    const char* path = archive_entry_pathname(header);
    if (path == nullptr) path = archive_entry_pathname_utf8(header);
    entry.path = path != nullptr ? path : "";
    entry.regularFile = archive_entry_filetype(header) == AE_IFREG && archive_entry_hardlink(header) == nullptr &&
                        archive_entry_symlink(header) == nullptr;
    entry.size = archive_entry_size_is_set(header) ? archive_entry_size(header) : -1;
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
        const la_ssize_t n = archive_read_data(reader.handle, into, room);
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
