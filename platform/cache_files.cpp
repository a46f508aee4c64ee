/*
 * Finds and creates the user's cache folder, takes a regular file's size and time stamp, and moves
 * a cache file to or from memory as one block. The functions share no state and report trouble
 * only as false. Writing goes through a temporary and a rename, reading insists on the exact
 * length.
 */
#include "platform/cache_files.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// mkdir makes one level only, so UserCacheFolder calls this for the base folder first and then for
// the one inside it. A name held by something other than a folder gives false.
bool MakeFolder(const char* path) {
    struct stat info {};
    if (stat(path, &info) == 0) return S_ISDIR(info.st_mode);
    return mkdir(path, 0700) == 0;
}

} // namespace

bool UserCacheFolder(char* out, uint32_t size) {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    int length = 0;
    if (cache != nullptr && cache[0] == '/') {
        length = std::snprintf(out, size, "%s", cache);
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') return false;
        length = std::snprintf(out, size, "%s/.cache", home);
    }
    // snprintf returns the length it wanted: with size 16, a path of 16 characters is refused,
    // since the terminator has no room.
    if (length <= 0 || static_cast<uint32_t>(length) >= size || !MakeFolder(out)) return false;
    const int full = std::snprintf(out + length, size - static_cast<uint32_t>(length), "/varnotel");
    return full > 0 && static_cast<uint32_t>(length + full) < size && MakeFolder(out);
}

bool FileVersion(const char* path, uint64_t& size, int64_t& modified) {
    struct stat info {};
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    size = static_cast<uint64_t>(info.st_size);
    modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

bool WriteCacheFile(const char* path, const void* data, uint32_t size) {
    char temporary[512];
    // The process number keeps two runs that write the same cache file out of each other's
    // temporary.
    const int length = std::snprintf(temporary, sizeof temporary, "%s.%ld", path, static_cast<long>(getpid()));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof temporary) return false;
    const int file = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t written = 0;
    while (written < size) {
        const ssize_t n = write(file, bytes + written, size - written);
        if (n <= 0) break;
        written += static_cast<uint32_t>(n);
    }
    const bool closed = close(file) == 0;
    // The result of close counts too, since some file systems report a failed write only there.
    if (written != size || !closed || std::rename(temporary, path) != 0) {
        unlink(temporary);
        return false;
    }
    return true;
}

bool ReadCacheFile(const char* path, void* data, uint32_t size) {
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    auto* bytes = static_cast<uint8_t*>(data);
    uint32_t got = 0;
    while (got < size) {
        const ssize_t n = read(file, bytes + got, size - got);
        if (n <= 0) break;
        got += static_cast<uint32_t>(n);
    }
    uint8_t extra = 0;
    // One byte more is asked for: 0 proves that the file ends at size, while a longer file returns
    // 1 and is refused.
    const bool exact = got == size && read(file, &extra, 1) == 0;
    close(file);
    return exact;
}
