#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

FileHandle OpenFileForRead(const char* path) {
    int fd;
    do fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? InvalidFile : fd;
}

FileHandle CreateFileForWrite(const char* path) {
    int fd;
    do fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? InvalidFile : fd;
}

FileHandle CreateNewFileForWrite(const char* path) {
    int fd;
    do fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? InvalidFile : fd;
}

bool SeekFile(FileHandle file, uint32_t offset) {
    return file >= 0 && lseek(file, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

uint32_t ReadFile(FileHandle file, void* data, uint32_t count) {
    uint32_t done = 0;
    while (file >= 0 && done < count) {
        ssize_t n = read(file, static_cast<char*>(data) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

uint32_t WriteFile(FileHandle file, const void* data, uint32_t count) {
    uint32_t done = 0;
    while (file >= 0 && done < count) {
        ssize_t n = write(file, static_cast<const char*>(data) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

void CloseFile(FileHandle file) {
    if (file >= 0) close(file);
}
