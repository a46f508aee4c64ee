/*
 * Builds the inputs for archive tests: a capture with a known tag, and archives that hold given
 * entries in a given order. Zip, 7z and compressed tar go through libarchive: OpenWriter sets
 * format and filter, WriteEntries adds the entries, and CloseWriter finishes the file and frees
 * the writer whether or not the writing worked. RAR 4 is laid out byte by byte, since libarchive
 * has no RAR writer, and comes back in memory instead of going to a path.
 */
#include "tests/support/archive_fixtures.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <iterator>

// The number n tells the copies apart: n = 4 gives the title "Song 4" and a play length of 1 + 4 %
// 3 = 2 seconds. A file that is missing or shorter than 0x100 bytes gives an empty vector.
std::vector<uint8_t> TaggedDemoCapture(const std::string& demoPath, int n) {
    std::ifstream in(demoPath, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 0x100) return {};
    // Does no bounds check of its own; the size test above covers the offsets used below.
    auto put = [&file](size_t offset, const std::string& text) {
        for (size_t i = 0; i < text.size(); ++i) file[offset + i] = static_cast<uint8_t>(text[i]);
    };
    file[0x23] = 26; // a tag is present
    // Zeros first, so that no old text is left behind a shorter new one.
    std::fill(file.begin() + 0x2E, file.begin() + 0xD2, uint8_t{0});
    put(0x2E, "Song " + std::to_string(n)); // title
    put(0xA9, std::to_string(1 + n % 3));   // play length, seconds
    put(0xAC, "1000");                      // fade, milliseconds
    return file;
}

namespace {

// Stops at the first entry that fails. An entry with a link target becomes a symbolic link, and
// its bytes are ignored.
bool WriteEntries(archive* writer, const std::vector<ArchiveFixtureEntry>& entries) {
    for (const ArchiveFixtureEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_mtime(entry, 1700000000, 0);
        if (!e.linkTarget.empty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink(entry, e.linkTarget.c_str());
            archive_entry_set_size(entry, 0);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            // The size has to be known before the header is written, because tar stores it ahead
            // of the data.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
        }
        bool ok = archive_write_header(writer, entry) == ARCHIVE_OK;
        // A short write counts as a failure too, as the call returns the number of bytes it took.
        if (ok && e.linkTarget.empty() && !e.bytes.empty())
            ok = archive_write_data(writer, e.bytes.data(), e.bytes.size()) == static_cast<la_ssize_t>(e.bytes.size());
        archive_entry_free(entry);
        if (!ok) return false;
    }
    return true;
}

// The caller owns the writer returned and must hand it to CloseWriter; on failure it is already
// freed and the result is null.
archive* OpenWriter(const std::string& path, ArchiveKind kind) {
    archive* writer = archive_write_new();
    int status = ARCHIVE_OK;
    switch (kind) {
    case ArchiveKind::Zip: status = archive_write_set_format_zip(writer); break;
    case ArchiveKind::SevenZip: status = archive_write_set_format_7zip(writer); break;
    case ArchiveKind::TarGzip:
        status = archive_write_set_format_pax_restricted(writer);
        if (status == ARCHIVE_OK) status = archive_write_add_filter_gzip(writer);
        break;
    case ArchiveKind::TarZstd:
        status = archive_write_set_format_pax_restricted(writer);
        if (status == ARCHIVE_OK) status = archive_write_add_filter_zstd(writer);
        break;
    }
    // ARCHIVE_WARN counts as failure as well. After a failed setup the output file is not even
    // opened.
    if (status != ARCHIVE_OK || archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
        archive_write_free(writer);
        return nullptr;
    }
    return writer;
}

bool CloseWriter(archive* writer, bool ok) {
    // The close stands before "&& ok" so that it runs even after a failed write; it can itself
    // fail, as it writes the archive's end.
    ok = archive_write_close(writer) == ARCHIVE_OK && ok;
    archive_write_free(writer);
    return ok;
}

uint32_t Crc32(const uint8_t* bytes, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        // The subtraction turns the low bit into a mask of all ones or all zeros, so the
        // polynomial is applied only when that bit is 1.
        for (int bit = 0; bit < 8; ++bit) crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Lowest byte first: 0x8000 in 2 bytes becomes 00 80. Higher bytes that don't fit are dropped.
void PutLittle(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A RAR 4 block: its CRC (the low 16 bits of the CRC-32 of everything after
// the CRC field) first.
void PutBlock(std::vector<uint8_t>& out, const std::vector<uint8_t>& body) {
    // The body starts at the type byte, yet the size field inside it must also count the two CRC
    // bytes added here.
    const uint32_t crc = Crc32(body.data(), body.size());
    PutLittle(out, crc & 0xFFFF, 2);
    out.insert(out.end(), body.begin(), body.end());
}

} // namespace

bool WriteArchive(const std::string& path, ArchiveKind kind, const std::vector<ArchiveFixtureEntry>& entries) {
    archive* writer = OpenWriter(path, kind);
    if (writer == nullptr) return false;
    return CloseWriter(writer, WriteEntries(writer, entries));
}

// The zeros come from one 1 MiB buffer written repeatedly, so memory use doesn't grow with the
// entry's size.
bool WriteArchiveWithZeroEntry(const std::string& path, ArchiveKind kind, const std::vector<ArchiveFixtureEntry>& before,
                               const std::string& zeroName, uint64_t size,
                               const std::vector<ArchiveFixtureEntry>& after) {
    archive* writer = OpenWriter(path, kind);
    if (writer == nullptr) return false;
    bool ok = WriteEntries(writer, before);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, zeroName.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    ok = ok && archive_write_header(writer, entry) == ARCHIVE_OK;
    archive_entry_free(entry);
    const std::vector<uint8_t> zeros(1u << 20, 0);
    for (uint64_t written = 0; ok && written < size; written += zeros.size()) {
        // The last part may be shorter: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
        const size_t part = size - written < zeros.size() ? static_cast<size_t>(size - written) : zeros.size();
        ok = archive_write_data(writer, zeros.data(), part) == static_cast<la_ssize_t>(part);
    }
    return CloseWriter(writer, ok && WriteEntries(writer, after));
}

std::vector<uint8_t> Rar4StoredArchive(const std::vector<ArchiveFixtureEntry>& entries) {
    std::vector<uint8_t> out = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}; // marker block
    std::vector<uint8_t> main = {0x73};                                     // main header
    PutLittle(main, 0, 2);                                                  // flags
    // 11 bytes of body and 2 of CRC.
    PutLittle(main, 13, 2);                                                 // header size
    PutLittle(main, 0, 2);                                                  // reserved
    PutLittle(main, 0, 4);
    PutBlock(out, main);
    for (const ArchiveFixtureEntry& e : entries) {
        const auto size = static_cast<uint32_t>(e.bytes.size());
        std::vector<uint8_t> file = {0x74};
        PutLittle(file, 0x8000, 2); // flags: the data size follows the header
        // 30 fixed bytes, 2 of CRC and the name: a five-letter name gives 37.
        PutLittle(file, static_cast<uint32_t>(32 + e.name.size()), 2);
        PutLittle(file, size, 4);   // packed size
        PutLittle(file, size, 4);   // unpacked size
        file.push_back(0);          // host: MS-DOS
        PutLittle(file, Crc32(e.bytes.data(), e.bytes.size()), 4);
        PutLittle(file, 0x5A210000, 4); // DOS date and time
        file.push_back(29);             // version needed: 2.9
        file.push_back(0x30);           // method: stored
        PutLittle(file, static_cast<uint32_t>(e.name.size()), 2);
        PutLittle(file, 0x20, 4); // attributes: an archived file
        file.insert(file.end(), e.name.begin(), e.name.end());
        // The block's CRC covers header and name only; the data follows raw, under its own full
        // CRC-32 in the header.
        PutBlock(out, file);
        out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    }
    std::vector<uint8_t> end = {0x7B};
    PutLittle(end, 0x4000, 2);
    PutLittle(end, 7, 2);
    PutBlock(out, end);
    return out;
}
