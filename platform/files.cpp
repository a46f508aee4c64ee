/*
 * Reads files through plain descriptors, and writes outputs into a temporary that gets the final
 * name only when it is closed. CreateOutput opens the temporary and enters it in shared slots,
 * WriteOutput and PatchOutput fill it through one common loop, then CloseOutput renames it or
 * DiscardOutput deletes it. The first error stays in the OutputFile, stops further sequential
 * writes and is handed out once as a message, while a process-wide flag records that some output
 * failed. A fault setting, from the environment or from a test, can make one chosen operation
 * fail.
 */
#include "platform/files.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// name is compared with the last component of an output's path. writeNumber counts from 1 and
// matters for FaultPoint::Write only.
struct FaultSetting {
    char name[256];
    FaultPoint point;
    uint32_t writeNumber;
    int error;
};

// ArmFault copies the matching setting into an output when it is created, so a later change does
// not reach outputs already open.
FaultSetting Fault = {};

// The outputs whose temporaries exist, for RemoveTemporaryOutputs: a signal
// handler reads them, so lock-free atomic slots (a run has at most four
// outputs open at once: the MIDI file, the SoundFont, a dump, the WAV file).
constexpr uint32_t OpenOutputSlots = 8;
std::atomic<OutputFile*> OpenOutputs[OpenOutputSlots] = {};
static_assert(std::atomic<OutputFile*>::is_always_lock_free);

// The exchange claims a free slot in one step, so two threads cannot take the same one. A failed
// exchange overwrites its expected value, which is why none is set anew for each slot. With every
// slot taken the file stays unregistered, and RemoveTemporaryOutputs does not see it.
void RegisterTemporary(OutputFile& file) {
    for (std::atomic<OutputFile*>& slot : OpenOutputs) {
        OutputFile* none = nullptr;
        if (slot.compare_exchange_strong(none, &file)) return;
    }
}

// Called once the temporary has been renamed or deleted. The slot is emptied before the name, so a
// signal handler arriving in between no longer finds the file. For a file that was not registered
// only the name changes.
void ForgetTemporary(OutputFile& file) {
    for (std::atomic<OutputFile*>& slot : OpenOutputs) {
        OutputFile* self = &file;
        slot.compare_exchange_strong(self, nullptr);
    }
    file.temporary[0] = '\0';
}
bool FaultSettled = false; // the environment was read, or a test set the fault
// Set by Fail for whichever output fails, and cleared only by ResetFileFaults.
std::atomic<bool> SomeOutputFailed{false};

// Takes one of the listed names or a decimal number: "EIO" gives EIO, "5" gives 5. Other text
// makes atoi return 0 and so becomes ENOSPC.
int ErrorNumberNamed(const char* text) {
    struct Named {
        const char* name;
        int number;
    };
    constexpr Named names[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EFBIG", EFBIG}, {"EDQUOT", EDQUOT}};
    for (const Named& n : names)
        if (std::strcmp(text, n.name) == 0) return n.number;
    const int number = std::atoi(text);
    return number > 0 ? number : ENOSPC;
}

// "<name>:<N|patch|close>[:<error>]"
void ReadFaultFromEnvironment() {
    FaultSettled = true;
    const char* text = std::getenv("VARNOTEL_FILE_FAULT");
    if (text == nullptr || text[0] == '\0') return;
    // The extra 64 bytes leave room for the point and the error after the longest name.
    char copy[sizeof Fault.name + 64];
    std::snprintf(copy, sizeof copy, "%s", text);
    char* point = std::strchr(copy, ':');
    if (point == nullptr) return;
    *point++ = '\0';
    char* error = std::strchr(point, ':');
    if (error != nullptr) *error++ = '\0';
    FaultSetting setting{};
    std::snprintf(setting.name, sizeof setting.name, "%.255s", copy);
    setting.error = error != nullptr ? ErrorNumberNamed(error) : ENOSPC;
    if (std::strcmp(point, "patch") == 0) {
        setting.point = FaultPoint::Patch;
    } else if (std::strcmp(point, "close") == 0) {
        setting.point = FaultPoint::Close;
    } else {
        // "song.mid:3:EIO" makes the third write to song.mid fail with EIO. A number of 0, or a
        // word that is neither "patch" nor "close", leaves no fault set.
        const long number = std::atol(point);
        if (number <= 0) return;
        setting.point = FaultPoint::Write;
        setting.writeNumber = static_cast<uint32_t>(number);
    }
    Fault = setting;
}

const char* LastComponent(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The environment is read once, when the first output is created, unless a test has settled the
// fault before. The name has to match the whole last component, whatever the folder.
void ArmFault(OutputFile& file) {
    if (!FaultSettled) ReadFaultFromEnvironment();
    file.faultPoint = static_cast<uint8_t>(FaultPoint::None);
    if (Fault.point == FaultPoint::None || std::strcmp(LastComponent(file.name), Fault.name) != 0) return;
    file.faultPoint = static_cast<uint8_t>(Fault.point);
    file.faultWrite = Fault.writeNumber;
    file.faultError = Fault.error;
}

// Whether this write (already counted) is the one the fault hook fails.
bool FaultHits(const OutputFile& file, bool patch) {
    // Patches raise the same counter as sequential writes, so write number 2 can turn out to be a
    // patch.
    switch (static_cast<FaultPoint>(file.faultPoint)) {
    case FaultPoint::Write: return file.writes == file.faultWrite;
    case FaultPoint::Patch: return patch;
    default: return false;
    }
}

// Exchanging only from 0 keeps the first error, the one that explains those after it. An error of
// 0 is stored as EIO, because 0 in the field means that nothing failed.
void Fail(OutputFile& file, int error) {
    int none = 0;
    file.error.compare_exchange_strong(none, error != 0 ? error : EIO);
    SomeOutputFailed.store(true, std::memory_order_release);
}

// Writes all count bytes at offset (or at the file position when offset is
// negative), going on after short writes and interrupted calls. Returns the
// bytes that reached the file; sets error when not all did.
uint32_t WriteAll(OutputFile& file, int64_t offset, const uint8_t* data, uint32_t count, int& error, bool patch) {
    ++file.writes;
    uint32_t limit = count;
    const bool faulty = FaultHits(file, patch);
    if (faulty) {
        // Half the data still goes out, as on a device that fills up midway: a failing write of 10
        // bytes puts 5 in the file and then reports the error.
        limit = count / 2;
        file.faultPoint = static_cast<uint8_t>(FaultPoint::None); // one operation fails
    }
    uint32_t done = 0;
    error = 0;
    while (done < limit) {
        // pwrite leaves the file position alone, so a patch does not move the place where the next
        // sequential write lands.
        const ssize_t n = offset < 0 ? write(file.handle, data + done, limit - done)
                                     : pwrite(file.handle, data + done, limit - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC; // a write that takes nothing: the device is full
            return done;
        }
        done += static_cast<uint32_t>(n);
    }
    if (faulty) error = file.faultError;
    return done;
}

// The temporary beside the final name: ".<name>.tmpXXXXXX" in the same folder
// (so that the rename stays within one file system), the name part cut so
// that the whole fits in one path component. O_EXCL makes it anew: nothing
// already there, a link least of all, is opened.
int OpenTemporary(OutputFile& file) {
    constexpr char Suffix[] = ".tmp";
    constexpr size_t RandomLength = 6;
    constexpr char Alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    const char* base = LastComponent(file.name);
    const size_t folderLength = static_cast<size_t>(base - file.name);
    size_t baseLength = std::strlen(base);
    // With a NAME_MAX of 255 this leaves 244 characters: the leading dot takes 1, the suffix 4 and
    // the random part 6.
    const size_t room = NAME_MAX - 1 - (sizeof Suffix - 1) - RandomLength;
    if (baseLength > room) baseLength = room;
    // For "out/a.mid" the sum is 4 + 1 + 5 + 4 + 6 + 1 = 21, the last 1 being the terminator.
    if (folderLength + 1 + baseLength + (sizeof Suffix - 1) + RandomLength + 1 > sizeof file.temporary) {
        file.createError = ENAMETOOLONG;
        return -1;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The counter separates calls within this process, the process number separates runs, and
        // the clock changes the name between attempts.
        uint64_t seed = (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull ^
                        static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(now.tv_nsec);
        char random[RandomLength + 1];
        // Takes the lowest base-36 digit each time; sizeof counts the terminator, hence the - 1. A
        // seed of 38 would give "cbaaaa".
        for (size_t i = 0; i < RandomLength; ++i, seed /= sizeof Alphabet - 1)
            random[i] = Alphabet[seed % (sizeof Alphabet - 1)];
        random[RandomLength] = '\0';
        std::snprintf(file.temporary, sizeof file.temporary, "%.*s.%.*s%s%s", static_cast<int>(folderLength),
                      file.name, static_cast<int>(baseLength), base, Suffix, random);
        int fd;
        do fd = open(file.temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) return fd;
        // Only a name already taken is worth another try; a missing folder or a denied access
        // would fail the same way under the next name.
        if (errno != EEXIST) {
            file.createError = errno;
            return -1;
        }
    }
    file.createError = EEXIST;
    return -1;
}

} // namespace

FileHandle OpenFileForRead(const char* path) {
    int fd;
    do fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? InvalidFile : fd;
}

// O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and is taken off again once
// the file is known to be regular. The test uses the open descriptor, so what was checked is what
// gets read. notRegular stays false when the open itself fails.
FileHandle OpenRegularFileForRead(const char* path, bool& notRegular) {
    notRegular = false;
    int fd;
    do fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return InvalidFile;
    struct stat status{};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        notRegular = true;
        close(fd);
        return InvalidFile;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Works on the final name directly: an existing file is emptied at once, with no temporary as in
// CreateOutput.
FileHandle CreateFileForWrite(const char* path) {
    int fd;
    do fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? InvalidFile : fd;
}

// O_EXCL makes this fail when the name exists, even as a dangling link.
FileHandle CreateNewFileForWrite(const char* path) {
    int fd;
    do fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? InvalidFile : fd;
}

bool SeekFile(FileHandle file, uint32_t offset) {
    return file >= 0 && lseek(file, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

// Drops the error, so a short count may mean the end of the file or a failure; ReadFully tells
// them apart.
uint32_t ReadFile(FileHandle file, void* data, uint32_t count) { return ReadFully(file, data, count).bytes; }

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

// Fewer bytes than count with error 0 means the end of the file. Bytes read before an error are
// still counted.
FileRead ReadFully(FileHandle file, void* data, uint32_t count) {
    FileRead result{0, file >= 0 ? 0 : EBADF};
    while (file >= 0 && result.bytes < count) {
        const ssize_t n = read(file, static_cast<char*>(data) + result.bytes, count - result.bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result.error = errno;
        if (n <= 0) break;
        result.bytes += static_cast<uint32_t>(n);
    }
    return result;
}

// Reads instead of seeking, so it also works on a pipe and counts only bytes that exist. Skipping
// 10000 takes parts of 4096, 4096 and 1808; a short part ends the loop.
FileRead SkipForward(FileHandle file, uint32_t count) {
    char scratch[4096];
    FileRead result{0, 0};
    while (result.bytes < count) {
        const uint32_t part = count - result.bytes < sizeof scratch ? count - result.bytes : sizeof scratch;
        const FileRead read = ReadFully(file, scratch, part);
        result.bytes += read.bytes;
        result.error = read.error;
        if (read.bytes < part) break;
    }
    return result;
}

// The fields are reset before anything can fail, so DiscardOutput finds neither a descriptor nor a
// temporary after an early return. ArmFault needs file.name and therefore comes after it is set.
bool CreateOutput(OutputFile& file, const char* path) {
    file.handle = InvalidFile;
    std::snprintf(file.name, sizeof file.name, "%s", path);
    file.position = file.end = 0;
    file.error.store(0);
    file.reported.store(false);
    file.writes = 0;
    file.temporary[0] = '\0';
    file.createError = 0;
    ArmFault(file);
    // What the final name holds must be something the file may replace: not
    // a folder, nor a file that may not be written (a link is replaced).
    struct stat existing{};
    // A rename needs write permission on the folder only, so without this test a write-protected
    // file would be replaced.
    if (lstat(path, &existing) == 0 && !S_ISLNK(existing.st_mode)) {
        if (S_ISDIR(existing.st_mode)) file.createError = EISDIR;
        else if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) file.createError = errno;
        if (file.createError != 0) return false;
    }
    const int fd = OpenTemporary(file);
    if (fd < 0) {
        // After a failed open the buffer may hold a name that belongs to someone else's file;
        // emptying it keeps DiscardOutput from deleting that file.
        file.temporary[0] = '\0';
        // Not a failed output: a file that cannot be created has its own
        // message, given by the caller.
        return false;
    }
    file.handle = fd;
    RegisterTemporary(file);
    return true;
}

bool OutputIsOpen(const OutputFile& file) { return file.handle != InvalidFile; }
bool OutputHasFailed(const OutputFile& file) { return file.error.load(std::memory_order_acquire) != 0; }

// Refuses once the output has failed, so no later data lands behind a gap. position and end
// advance by what really reached the file, even when the write fails.
bool WriteOutput(OutputFile& file, const void* data, uint32_t count) {
    if (!OutputIsOpen(file) || OutputHasFailed(file)) return false;
    int error = 0;
    const uint32_t done = WriteAll(file, -1, static_cast<const uint8_t*>(data), count, error, false);
    file.position += done;
    if (file.position > file.end) file.end = file.position;
    if (error == 0) return true;
    Fail(file, error);
    return false;
}

// Unlike WriteOutput this still works after a failure, so bytes already in the file can be
// corrected. position stays as it is; end grows only when the patch reaches past it.
bool PatchOutput(OutputFile& file, uint32_t offset, const void* data, uint32_t count) {
    if (!OutputIsOpen(file)) return false;
    int error = 0;
    const uint32_t done = WriteAll(file, offset, static_cast<const uint8_t*>(data), count, error, true);
    if (offset + done > file.end) file.end = offset + done;
    if (error == 0) return true;
    Fail(file, error);
    return false;
}

bool TruncateOutput(OutputFile& file, uint32_t size) {
    if (!OutputIsOpen(file)) return false;
    // Only shrinks: asking for 150 when end is 100 keeps 100, where ftruncate would have added
    // zeros.
    if (size > file.end) size = file.end;
    int result;
    do result = ftruncate(file.handle, static_cast<off_t>(size));
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        Fail(file, errno);
        return false;
    }
    file.end = size;
    if (file.position > size) file.position = size;
    return true;
}

// For an output already closed this only repeats the outcome. An injected close fault is recorded
// after the real close, so the descriptor is released and the rename still takes place.
bool CloseOutput(OutputFile& file) {
    if (!OutputIsOpen(file)) return !OutputHasFailed(file);
    const bool faulty = static_cast<FaultPoint>(file.faultPoint) == FaultPoint::Close;
    // The descriptor is released whatever close returns; EINTR is no failure.
    const int result = close(file.handle);
    const int error = result != 0 && errno != EINTR ? errno : 0;
    file.handle = InvalidFile;
    if (error != 0) Fail(file, error);
    if (faulty) Fail(file, file.faultError);
    // What reached the file is left readable under its name, also after a
    // failure; the rename replaces whatever the name held, a link included.
    if (rename(file.temporary, file.name) != 0) {
        // Reached, for example, when the final name has become a folder since CreateOutput looked.
        // The data is then given up with the temporary.
        Fail(file, errno);
        unlink(file.temporary);
    }
    ForgetTemporary(file);
    return !OutputHasFailed(file);
}

// Leaves a finished file alone: CloseOutput has emptied the temporary name, so there is nothing to
// unlink. The result of close does not matter for data that is thrown away.
void DiscardOutput(OutputFile& file) {
    if (OutputIsOpen(file)) close(file.handle);
    file.handle = InvalidFile;
    if (file.temporary[0] != '\0') unlink(file.temporary);
    ForgetTemporary(file);
}

// Keeps to atomic loads and unlink, which a signal handler may call. Descriptors stay open and
// slots stay filled.
void RemoveTemporaryOutputs() {
    for (std::atomic<OutputFile*>& slot : OpenOutputs) {
        const OutputFile* file = slot.load();
        if (file != nullptr && file->temporary[0] != '\0') unlink(file->temporary);
    }
}

void FormatCreateFailure(const OutputFile& file, char* message, uint32_t size) {
    char reason[256];
    // This form of strerror_r returns the text, which need not be in reason, so only the returned
    // pointer is used.
    const char* text = strerror_r(file.createError != 0 ? file.createError : EIO, reason, sizeof reason);
    std::snprintf(message, size, "Error creating %s: %s", file.name, text);
}

bool TakeOutputFailure(OutputFile& file, char* message, uint32_t size) {
    const int error = file.error.load(std::memory_order_acquire);
    // The exchange lets one caller take the message even when several threads ask. While error is
    // 0 it is not reached, so a later failure can still be reported.
    if (error == 0 || file.reported.exchange(true, std::memory_order_acq_rel)) return false;
    char reason[256];
    const char* text = strerror_r(error, reason, sizeof reason);
    std::snprintf(message, size, "! Could not write %s: %s", file.name, text);
    // The name is an outside name: no byte of it reaches the terminal as a
    // control code.
    for (char* c = message; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) *c = '_';
    return true;
}

bool AnyOutputFailed() { return SomeOutputFailed.load(std::memory_order_acquire); }

// By default this signal ends the process when a write passes the file size limit. Ignored, it
// lets the write return EFBIG, which then takes the usual error path.
void IgnoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }

// Marking the fault as settled keeps the environment from overwriting it when the next output is
// created.
void SetFileFault(const char* name, FaultPoint point, uint32_t writeNumber, int error) {
    FaultSettled = true;
    Fault = FaultSetting{};
    std::snprintf(Fault.name, sizeof Fault.name, "%s", name);
    Fault.point = point;
    Fault.writeNumber = writeNumber;
    Fault.error = error;
}

// Also drops a fault taken from the environment, which is not read again. Errors stored in the
// outputs themselves remain.
void ResetFileFaults() {
    FaultSettled = true;
    Fault = FaultSetting{};
    SomeOutputFailed.store(false, std::memory_order_release);
}
