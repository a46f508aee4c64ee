// Archives and captures for the batch conversion's tests and benchmarks: the
// demo capture with a tag of its own (so that each copy converts to a file of
// its own), archives written by libarchive's writer (ZIP, 7z, tar with a
// filter), and RAR 4 archives of stored entries, written by hand (libarchive
// reads RAR but does not write it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The demo capture's bytes with an ID666 text tag: the title "Song <n>", a
// play length of 1 + n % 3 seconds and a fade of one second. Empty when the
// demo capture cannot be read.
std::vector<uint8_t> TaggedDemoCapture(const std::string& demoPath, int n);

struct ArchiveFixtureEntry {
    std::string name;           // the entry's path as stored
    std::vector<uint8_t> bytes; // its data
    std::string linkTarget;     // not empty: a symbolic link instead of a file
};

enum class ArchiveKind { Zip, SevenZip, TarGzip, TarZstd };
// Writes the entries as an archive of that kind; false when it cannot.
bool WriteArchive(const std::string& path, ArchiveKind kind, const std::vector<ArchiveFixtureEntry>& entries);
// An archive holding first the entries before, then one named zeroName of
// `size` zero bytes (written a block at a time, so that no such amount is
// ever held), then the entries after.
bool WriteArchiveWithZeroEntry(const std::string& path, ArchiveKind kind, const std::vector<ArchiveFixtureEntry>& before,
                               const std::string& zeroName, uint64_t size,
                               const std::vector<ArchiveFixtureEntry>& after = {});

// A RAR 4 archive: the marker, the main header, one stored file header with
// its data per entry and the end block; every header and file CRC is right.
std::vector<uint8_t> Rar4StoredArchive(const std::vector<ArchiveFixtureEntry>& entries);
