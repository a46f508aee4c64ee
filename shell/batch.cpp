// The batch: the command line's names are expanded into a list of captures
// (a folder into the captures in it, by name; an archive into its capture
// entries, listed in a first pass), then a worker process is forked for each
// capture, at most BatchJobs at a time. An archive entry is read by the parent
// in a second pass as its turn comes and handed to the worker as a file in
// memory, named as it would be in the archive's output folder; the worker
// loads it from there and converts it as the single run does, with its console
// output going to the parent, which keeps only what explains a failure.
#include "shell/batch.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture/loader.h"
#include "common/console_output.h"
#include "common/file_names.h"
#include "common/globals.h"
#include "dsp/instruments.h"
#include "platform/archive_reader.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/worker_process.h"
#include "render/audio_file.h"
#include "render/midi/midi_file.h"
#include "render/midi/smf_summary.h"
#include "shell/options.h"
#include "shell/play_loop.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Test hook: the worker of the capture of this file name ends itself by
// SIGKILL as it starts, as a crashed worker would end.
constexpr char WorkerFaultVariable[] = "VARNOTEL_WORKER_FAULT";
// Test hook: the archive library is looked for under this file name, as on a
// system that does not have it.
constexpr char ArchiveLibraryVariable[] = "VARNOTEL_ARCHIVE_LIBRARY";

constexpr char NotACapture[] = "! Not a capture (SPC, ZST, ZMV), a folder or an archive";
constexpr char CannotOpen[] = "Could not open the given file";

struct Job {
    std::string shown;   // the capture as its line names it (printable)
    std::string capture; // the worker's FileName
    int archive = -1;    // an entry of this archive (index into Batch::archives)
    uint32_t entry = 0;  // the entry's number in its archive
    std::string failure; // set: the job fails without a worker
    bool wholeStem = false; // its outputs are named by the whole name without the extension
};

struct ArchiveSource {
    std::string path;
    std::string folder;
    ArchiveReader reader; // the second pass
    uint32_t next = 0;    // number of the entry the next step gives
    size_t lastJob = 0;   // the archive is closed once this job has started
};

// The output stems taken in one archive folder, and for each stem the copy
// number to try next, so that many entries of one name are named in one pass.
struct FolderStems {
    std::set<std::string> taken;
    std::map<std::string, uint32_t> nextCopy;
};

struct Batch {
    std::vector<Job> jobs;
    std::vector<ArchiveSource> archives;
    std::map<std::string, FolderStems> stems; // output stems taken in each archive folder
    uint32_t skipped = 0;          // files that are not captures, in folders and archives
};

// What a worker sends back at its end, through its report pipe.
struct WorkerReport {
    uint8_t loaded;
    uint8_t midiCreated;
    uint8_t audioCreated;
    uint8_t summaryValid;
    uint8_t stopped; // play was left for the stop signal, before the conversion's end
    int32_t status;
    uint32_t notes;
    uint32_t milliseconds;
    uint32_t instruments;
    char message[256]; // the first line of the load failure
};

// Archive entries pass through here, in both passes.
uint8_t EntryBuffer[LargestCaptureRead];

// The name "null" alone stands for no capture, as for the single run.
bool IsNullName(const std::string& name) { return name == "null"; }

std::string Printable(const std::string& name) {
    std::vector<char> out(name.size() + 1);
    PrintableName(name.c_str(), out.data(), static_cast<uint32_t>(out.size()));
    return out.data();
}

// A .zst file that begins with the zstd frame magic is a compressed file (a
// .tar.zst archive), never a ZST savestate.
bool IsZstdFile(const std::string& path) {
    struct stat status{};
    // A FIFO is for the loader alone to read.
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const FileHandle file = OpenFileForRead(path.c_str());
    uint8_t magic[4] = {};
    const FileRead read = ReadFully(file, magic, sizeof magic);
    CloseFile(file);
    return read.bytes == 4 && magic[0] == 0x28 && magic[1] == 0xB5 && magic[2] == 0x2F && magic[3] == 0xFD;
}

// A capture by the loader's rules: by the extension of its name (the name
// part of path, or the name given apart, which a long path does not hide).
bool IsCaptureFile(const std::string& path, const std::string& name) {
    const CaptureType type = CaptureTypeOf(name.c_str());
    return type == CaptureType::Spc || (type == CaptureType::Zst && !IsZstdFile(path));
}
bool IsCaptureFile(const std::string& path) { return IsCaptureFile(path, path); }

std::string MidiNameOf(const std::string& capture, bool wholeStem) {
    char name[FileNameSize];
    const bool usual = OutputNamesKeepWholeStem;
    OutputNamesKeepWholeStem = wholeStem;
    const bool fits = MidiFileName(capture.c_str(), name, sizeof name);
    OutputNamesKeepWholeStem = usual;
    return fits ? name : capture;
}

std::string MidiNameOf(const Job& job) { return MidiNameOf(job.capture, job.wholeStem); }

// The audio file's name under the job's naming, as its worker makes it.
std::string AudioNameOf(const Job& job) {
    char name[FileNameSize];
    const bool usual = OutputNamesKeepWholeStem;
    OutputNamesKeepWholeStem = job.wholeStem;
    const bool fits = AudioFileName(job.capture.c_str(), name, sizeof name);
    OutputNamesKeepWholeStem = usual;
    return fits ? name : job.capture;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Where a path leads, by the file system's identity rather than its
// spelling: the device and inode of the nearest folder on the way that
// exists, then the rest of the path from there (an archive's output folder
// is made only when its turn comes). "b/x.mid" with b a link to a, and
// "$PWD/a/x.mid", are both "a/x.mid".
std::string PlaceOf(const std::string& path) {
    const fs::path normal = fs::path(path).lexically_normal();
    fs::path folder = normal.parent_path();
    std::string rest = normal.filename().string();
    for (;;) {
        struct stat status{};
        if (stat(folder.empty() ? "." : folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + "/" + rest;
        if (folder.empty() || folder == folder.parent_path()) return normal.string();
        rest = folder.filename().string() + "/" + rest;
        folder = folder.parent_path();
    }
}

// A capture of the batch; its outputs are checked against the others' once
// all are known (NameOutputs).
void AddCapture(Batch& batch, const std::string& shown, const std::string& capture, int archive = -1,
                uint32_t entry = 0) {
    Job job{Printable(shown), capture, archive, entry, {}};
    if (capture.size() >= FileNameSize) job.failure = "! File name too long (" + std::to_string(capture.size()) +
                                                      " characters; at most " + std::to_string(FileNameSize - 1) + ")";
    batch.jobs.push_back(std::move(job));
}

void AddFailure(Batch& batch, const std::string& shown, const std::string& failure) {
    batch.jobs.push_back({Printable(shown), shown, -1, 0, failure});
}

// The outputs of the captures of one folder never collide. Captures whose
// names give one output stem by the usual rule (up to the first ".": "Mr.
// Nutz - Title.spc" and "Mr. Nutz - Boss.spc" both "Mr") are named by their
// whole names without the extension instead; a capture whose MIDI file an
// earlier capture still writes fails (x.spc and x.sp1), and the same capture
// named twice is converted once. Archive entries are named unique already.
void NameOutputs(Batch& batch) {
    auto normal = [](const std::string& path) { return fs::path(path).lexically_normal().string(); };
    std::map<std::string, std::set<std::string>> capturesOfStem; // usual output -> the captures giving it
    for (const Job& job : batch.jobs)
        if (job.failure.empty() && job.archive < 0)
            capturesOfStem[PlaceOf(MidiNameOf(job.capture, false))].insert(PlaceOf(job.capture));
    std::set<std::string> outputs;
    std::set<std::string> converted;
    std::vector<Job> named;
    named.reserve(batch.jobs.size());
    for (Job& job : batch.jobs) {
        if (!job.failure.empty()) {
            named.push_back(std::move(job));
            continue;
        }
        if (job.archive < 0) {
            job.wholeStem = capturesOfStem[PlaceOf(MidiNameOf(job.capture, false))].size() > 1;
            if (!converted.insert(PlaceOf(job.capture)).second) continue; // named twice, however spelt
        }
        const std::string output = normal(MidiNameOf(job));
        if (!outputs.insert(PlaceOf(output)).second)
            job.failure =
                "! Its MIDI file " + Printable(output) + " is the output of an earlier capture too; not converted";
        named.push_back(std::move(job));
    }
    batch.jobs = std::move(named);
}

void AddFolder(Batch& batch, const std::string& folder) {
    std::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind;
        if (!it->is_regular_file(kind)) continue;
        const std::string name = it->path().filename().string();
        // Told by the name itself, which a long folder path does not hide:
        // a capture whose path is too long fails with its line.
        if (!IsCaptureFile(JoinPath(folder, name), name)) {
            ++batch.skipped;
            continue;
        }
        names.push_back(name);
    }
    if (error) {
        AddFailure(batch, folder, "! Could not read the folder: " + error.message());
        return;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) AddCapture(batch, JoinPath(folder, name), JoinPath(folder, name));
}

// A capture entry's file name in the archive's folder, unique there by its
// stem (the part that names the outputs): "01 Title.spc", "01 Title (2).spc";
// empty for an entry that is not a capture.
std::string UniqueEntryName(const ArchiveSource& source, const ArchiveEntry& entry, FolderStems& stems) {
    constexpr uint32_t SuffixRoom = 8;
    const size_t used = source.folder.size() + 1 + SuffixRoom;
    if (used + 8 >= FileNameSize) return {};
    char safe[FileNameSize];
    if (!SafeEntryName(entry.path, safe, static_cast<uint32_t>(FileNameSize - used))) return {};
    if (CaptureTypeOf(safe) == CaptureType::None) return {};
    const std::string name = safe;
    const size_t stemEnd = std::min(name.find('.', 1), name.size());
    const std::string base = name.substr(0, stemEnd);
    // Copies of one name go on from the last copy number given to it, so
    // that n entries of one name cost n look-ups, not n * n / 2.
    uint32_t& copy = stems.nextCopy[base];
    for (copy = std::max(copy, 1u); copy < 10000000; ++copy) {
        const std::string stem = base + (copy == 1 ? "" : " (" + std::to_string(copy) + ")");
        if (stems.taken.insert(stem).second) return stem + name.substr(stemEnd);
    }
    return {};
}

// The first pass reads a capture entry's data as the second pass will;
// false, with the entry's failure added, when it is damaged or (an entry
// that is no SPC capture, or only the start of one) not whole: no folder is
// made for it and no worker runs.
bool EntryReadWhole(Batch& batch, const std::string& shown, const std::string& name, ArchiveReader& reader) {
    const ArchiveRead read = ReadArchiveEntry(reader, EntryBuffer, sizeof EntryBuffer);
    if (read.failed) {
        AddFailure(batch, shown, std::string("! Damaged entry: ") + reader.error);
        return false;
    }
    if (CaptureTypeOf(name.c_str()) == CaptureType::Spc) {
        const SpcShape shape = ShapeOfSpc(EntryBuffer, read.bytes);
        if (shape != SpcShape::Whole) {
            char problem[64];
            AddFailure(batch, shown, std::string("! ") + SpcShapeProblem(shape, read.bytes, problem, sizeof problem));
            return false;
        }
    }
    return true;
}

// The first pass over an archive: its capture entries become jobs. Their data
// is read as the second pass reads it, so that both reach the same entries.
void AddArchive(Batch& batch, const std::string& path, ArchiveReader& reader) {
    ArchiveSource source;
    source.path = path;
    char folder[FileNameSize];
    ArchiveOutputFolder(path.c_str(), folder, sizeof folder);
    source.folder = folder;
    const int index = static_cast<int>(batch.archives.size());
    FolderStems& stems = batch.stems[source.folder];
    ArchiveEntry entry{};
    for (uint32_t number = 0;; ++number) {
        const ArchiveStep step = NextArchiveEntry(reader, entry);
        if (step == ArchiveStep::End) break;
        if (step == ArchiveStep::Failed) {
            AddFailure(batch, path, std::string("! Damaged archive: ") + reader.error);
            break;
        }
        if (!entry.regularFile) continue;
        const std::string name = UniqueEntryName(source, entry, stems);
        if (name.empty()) {
            ++batch.skipped;
            continue;
        }
        const std::string shown = path + ": " + name;
        if (EntryReadWhole(batch, shown, name, reader)) AddCapture(batch, shown, JoinPath(source.folder, name), index, number);
    }
    CloseArchive(reader);
    batch.archives.push_back(std::move(source));
}

// A file that is neither a folder nor a capture by its name: an archive,
// where it looks like one and the archive library is there to read it.
void AddArchiveFile(Batch& batch, const std::string& name) {
    // Only a file that may be an archive loads the archive library.
    if (!LooksLikeArchive(name.c_str())) {
        AddFailure(batch, name, NotACapture);
        return;
    }
    if (!ArchiveLibraryAvailable()) {
        AddFailure(batch, name, std::string("! ") + ArchiveLibraryFailure());
        return;
    }
    ArchiveReader reader;
    if (!OpenArchive(reader, name.c_str())) {
        AddFailure(batch, name, std::string(NotACapture) + " (" + reader.error + ")");
        return;
    }
    AddArchive(batch, name, reader);
}

void AddName(Batch& batch, const std::string& name) {
    struct stat status{};
    const bool exists = stat(name.c_str(), &status) == 0;
    const int statError = exists ? 0 : errno;
    if (exists && S_ISDIR(status.st_mode)) {
        AddFolder(batch, name);
        return;
    }
    if (IsNullName(name)) {
        AddCapture(batch, name, name);
        return;
    }
    // A batch runs unattended: a FIFO or a device, which the single run (or
    // the archive library) waits on for its writer, would hold it for ever.
    if (exists && !S_ISREG(status.st_mode)) {
        AddFailure(batch, name, "! Not a regular file (a FIFO or a device); a batch reads files only");
        return;
    }
    if (IsCaptureFile(name)) {
        AddCapture(batch, name, name);
        return;
    }
    if (!exists) {
        AddFailure(batch, name, std::string(CannotOpen) + " " + name + ": " + std::strerror(statError));
        return;
    }
    AddArchiveFile(batch, name);
}

// ---- the second pass over an archive ----

// The archive's output folder, made where it is not there yet; false with the
// reason in failure when there is no real folder to write into.
bool MakeOutputFolder(const ArchiveSource& source, std::string& failure) {
    std::error_code error;
    fs::create_directory(source.folder, error);
    // The outputs go into a real folder beside the archive: a link there
    // (to anywhere) is not followed.
    if (fs::is_symlink(source.folder, error)) {
        failure = "! The output folder " + source.folder + " is a link; not followed";
        return false;
    }
    if (!fs::is_directory(source.folder, error)) {
        failure = "! Could not create the folder " + Printable(source.folder);
        return false;
    }
    return true;
}

// The second pass on to entry `number` (the archive opened at the first
// job's turn); false with the reason in failure when the archive ends or
// fails before it.
bool ReachEntry(ArchiveSource& source, uint32_t number, std::string& failure) {
    if (source.reader.handle == nullptr) {
        if (source.next != 0 || !OpenArchive(source.reader, source.path.c_str())) {
            failure = std::string("! Damaged archive: ") + source.reader.error;
            return false;
        }
    }
    ArchiveEntry entry{};
    while (source.next <= number) {
        if (NextArchiveEntry(source.reader, entry) != ArchiveStep::Entry) {
            failure = std::string("! Damaged archive: ") + source.reader.error;
            source.next = number + 1; // no later entry is reached either
            return false;
        }
        ++source.next;
    }
    return true;
}

// The entry's data in a file in memory, read at the job's turn; -1 with the
// reason in failure when it cannot be had.
int ExtractEntry(ArchiveSource& source, uint32_t number, std::string& failure) {
    if (!MakeOutputFolder(source, failure) || !ReachEntry(source, number, failure)) return -1;
    const ArchiveRead read = ReadArchiveEntry(source.reader, EntryBuffer, sizeof EntryBuffer);
    if (read.failed) {
        failure = std::string("! Damaged entry: ") + source.reader.error;
        return -1;
    }
    const int file = CreateMemoryFile("capture");
    if (file < 0 || WriteFile(file, EntryBuffer, read.bytes) != read.bytes || !SeekFile(file, 0)) {
        CloseFile(file);
        failure = "! Could not hold the entry in memory";
        return -1;
    }
    return file;
}

// ---- the worker ----

bool WorkerFaultRequested(const Job& job) {
    const char* name = std::getenv(WorkerFaultVariable);
    return name != nullptr && name[0] != '\0' && fs::path(job.capture).filename() == name;
}

uint32_t InstrumentsIdentified() {
    uint32_t count = 0;
    for (uint32_t word : InstrumentUsed) count += static_cast<uint32_t>(std::popcount(word));
    return count > 0 ? count - 1 : 0; // without the default instrument
}

// The MIDI file as written: its notes and length.
SmfSummary SummaryOfFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    const FileHandle file = OpenFileForRead(path.c_str());
    if (file == InvalidFile) return {false, 0, 0};
    for (;;) {
        constexpr uint32_t Step = 1u << 20;
        const size_t size = bytes.size();
        bytes.resize(size + Step);
        const FileRead read = ReadFully(file, bytes.data() + size, Step);
        bytes.resize(size + read.bytes);
        if (read.bytes < Step || read.error != 0) break;
    }
    CloseFile(file);
    return SummariseSmf(bytes.data(), bytes.size());
}

// What a worker is started with.
struct WorkerTask {
    const Job* job;
    CaptureRun runCapture;
};

// The first line of the load failure, for the report: "! <capture>:
// <problem>" says "! <problem>" on the line that names the capture already.
void TakeLoadFailure(const char* text, WorkerReport& report) {
    char shown[FileNameSize];
    PrintableName(FileName, shown, sizeof shown);
    const size_t shownLength = std::strlen(shown);
    if (std::strncmp(text, "! ", 2) == 0 && std::strncmp(text + 2, shown, shownLength) == 0 &&
        std::strncmp(text + 2 + shownLength, ": ", 2) == 0) {
        std::memcpy(report.message, "! ", 2);
        text += 2 + shownLength + 2;
        const size_t rest = std::min(std::strcspn(text, "\r\n"), sizeof report.message - 3);
        std::memcpy(report.message + 2, text, rest);
        text = "";
    }
    const size_t length = std::min(std::strcspn(text, "\r\n"), sizeof report.message - 1);
    std::memcpy(report.message, text, length);
}

// What the run made: its outputs, its instruments, and the MIDI file's notes
// and length as written.
void TakeRunOutcome(const Job& job, WorkerReport& report) {
    report.stopped = PlayStoppedBySignal() ? 1 : 0;
    report.midiCreated = MidiFileCreated() ? 1 : 0;
    report.audioCreated = AudioFileCreated() ? 1 : 0;
    report.instruments = InstrumentsIdentified();
    if (report.midiCreated) {
        const SmfSummary summary = SummaryOfFile(MidiNameOf(job));
        report.summaryValid = summary.valid ? 1 : 0;
        report.notes = summary.notes;
        report.milliseconds = summary.milliseconds;
    }
}

int RunWorker(void* context) {
    const WorkerTask& task = *static_cast<const WorkerTask*>(context);
    const Job& job = *task.job;
    if (WorkerFaultRequested(job)) raise(SIGKILL);
    // A stop from the batch ends play as Esc does, and one that comes before
    // or after play leaves the conversion and its report whole.
    HoldPlaySignalMode();
    std::snprintf(FileName, FileNameSize, "%s", job.capture.c_str());
    OutputNamesKeepWholeStem = job.wholeStem;
    const Result loaded = job.archive >= 0 ? LoadCaptureFrom(WorkerInputFd, FileName) : LoadCapture();
    WorkerReport report{};
    report.loaded = loaded.ok ? 1 : 0;
    if (!loaded.ok) TakeLoadFailure(loaded.message != nullptr ? loaded.message : "", report);
    report.status = task.runCapture(loaded);
    TakeRunOutcome(job, report);
    WriteFile(WorkerReportFd, &report, sizeof report);
    return report.status;
}

// ---- the parent ----

constexpr uint32_t TranscriptLimit = 64 * 1024; // console output kept from each worker

struct Running {
    WorkerProcess process;
    size_t job = 0;
    Clock::time_point start;
    std::string transcript;
    WorkerReport report{};
    uint32_t reportBytes = 0;
};

std::string Thousands(uint32_t value) {
    std::string digits = std::to_string(value);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

std::string Seconds(Clock::duration elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(elapsed).count());
    return text;
}

// The first line of the worker's console output that begins with prefix;
// empty when there is none.
std::string TranscriptLine(const Running& run, const char* prefix) {
    size_t at = 0;
    while (at < run.transcript.size()) {
        const size_t lineEnd = std::min(run.transcript.find_first_of("\r\n", at), run.transcript.size());
        if (run.transcript.compare(at, std::strlen(prefix), prefix) == 0)
            return run.transcript.substr(at, lineEnd - at);
        at = lineEnd + 1;
    }
    return {};
}

// The line of a worker that failed: what its end, its report or its console
// output ("!" lines) tells.
std::string FailureOf(const Running& run, const WorkerEnd& end) {
    if (end.signalled) {
        const char* name = strsignal(end.code);
        return "! The conversion ended by signal " + std::to_string(end.code) + " (" + (name != nullptr ? name : "?") +
               ")";
    }
    if (run.reportBytes < sizeof run.report)
        return "! The conversion ended without a report (exit status " + std::to_string(end.code) + ")";
    if (run.report.loaded == 0) return run.report.message;
    const std::string line = TranscriptLine(run, "!");
    if (!line.empty()) return line;
    return "! The conversion failed (exit status " + std::to_string(end.code) + ")";
}

class Dispatcher {
public:
    Dispatcher(Batch& batch, uint32_t jobs, CaptureRun runCapture)
        : batch_(batch), slots_(jobs), runCapture_(runCapture) {}

    int Run() {
        const Clock::time_point start = Clock::now();
        EnterPlaySignalMode(); // a stop signal ends the batch as the workers end
        bool stopping = false;
        while (next_ < batch_.jobs.size() || !running_.empty()) {
            if (StopRequested() && !stopping) {
                stopping = true;
                for (const Running& run : running_) SignalWorker(run.process, SIGTERM);
            }
            while (!stopping && running_.size() < slots_ && next_ < batch_.jobs.size()) StartNext();
            if (running_.empty()) break;
            std::vector<WorkerProcess> processes;
            for (const Running& run : running_) processes.push_back(run.process);
            // Once stopping, the stop's wake-up stays readable: no longer waited on.
            WaitForWorkers(processes.data(), static_cast<uint32_t>(processes.size()),
                           stopping ? -1 : StopWakeDescriptor(), 200);
            for (size_t i = 0; i < running_.size();) {
                if (Drain(running_[i])) {
                    Finish(running_[i], stopping);
                    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
            }
        }
        LeavePlaySignalMode();
        const size_t notStarted = batch_.jobs.size() - next_;
        std::string summary = std::to_string(converted_) + " converted, " + std::to_string(failed_) + " failed";
        if (notStarted > 0) summary += ", " + std::to_string(notStarted) + " not started (stopped)";
        if (batch_.skipped == 1) summary += ", 1 file skipped (not a capture)";
        if (batch_.skipped > 1) summary += ", " + std::to_string(batch_.skipped) + " files skipped (not captures)";
        PrintLine((summary + " in " + Seconds(Clock::now() - start)).c_str());
        return failed_ > 0 || notStarted > 0 ? 1 : 0;
    }

private:
    void PrintNumbered(const Job& job, const std::string& text) {
        ++finished_;
        const std::string line = "[" + std::to_string(finished_) + "/" + std::to_string(batch_.jobs.size()) + "] " +
                                 job.shown + text;
        PrintLine(line.c_str());
    }

    void Fail(const Job& job, const std::string& reason) {
        ++failed_;
        PrintNumbered(job, ": " + Printable(reason));
    }

    void StartNext() {
        const size_t index = next_++;
        Job& job = batch_.jobs[index];
        if (!job.failure.empty()) {
            Fail(job, job.failure);
            return;
        }
        Running run;
        run.job = index;
        run.start = Clock::now();
        int input = -1;
        if (job.archive >= 0) {
            ArchiveSource& source = batch_.archives[static_cast<size_t>(job.archive)];
            std::string failure;
            input = ExtractEntry(source, job.entry, failure);
            if (source.lastJob == index) CloseArchive(source.reader);
            if (input < 0) {
                Fail(job, failure);
                return;
            }
        }
        // The worker is forked at once, with its own copy of the task.
        WorkerTask task{&job, runCapture_};
        const bool started = StartWorker(run.process, input, RunWorker, &task);
        CloseFile(input);
        if (!started) {
            Fail(job, "! Could not start a worker process");
            return;
        }
        running_.push_back(std::move(run));
    }

    // Takes what the worker's pipes hold; true once both have ended.
    static bool Drain(Running& run) {
        char buffer[4096];
        while (uint32_t n = ReadWorkerPipe(run.process.console, buffer, sizeof buffer))
            if (run.transcript.size() < TranscriptLimit) run.transcript.append(buffer, n);
        auto* report = reinterpret_cast<char*>(&run.report);
        while (run.process.report >= 0) {
            const uint32_t room = static_cast<uint32_t>(sizeof run.report) - run.reportBytes;
            const uint32_t n = room > 0 ? ReadWorkerPipe(run.process.report, report + run.reportBytes, room)
                                        : ReadWorkerPipe(run.process.report, buffer, sizeof buffer);
            if (n == 0) break;
            if (room > 0) run.reportBytes += n;
        }
        return run.process.console < 0 && run.process.report < 0;
    }

    void Finish(Running& run, bool stopping) {
        const WorkerEnd end = ReapWorker(run.process);
        const Job& job = batch_.jobs[run.job];
        const bool clean = !end.signalled && end.code == 0 && run.reportBytes == sizeof run.report &&
                           run.report.loaded != 0;
        const bool wantsFiles = !HasFlags(GlobalFlags, GF::Info) && !HasFlags(GlobalFlags, GF::Dbrr);
        const bool wantsMidi = wantsFiles && HasFlags(GlobalFlags, GF::MidiFile);
        const bool wantsAudio = wantsFiles && HasFlags(GlobalFlags, GF::AudioFile);
        const bool reported = !end.signalled && run.reportBytes == sizeof run.report && run.report.loaded != 0;
        if (wantsMidi && reported && run.report.midiCreated == 0) {
            // The worker's own line says which file and why: a failed write
            // ("! Could not write ..."), else "Error creating ...: <reason>".
            const std::string failed = TranscriptLine(run, "!");
            // It follows "Opening MIDI file..." on its line.
            const size_t at = run.transcript.find("Error creating");
            const std::string line =
                at == std::string::npos ? std::string()
                                        : run.transcript.substr(at, run.transcript.find_first_of("\r\n", at) - at);
            Fail(job, !failed.empty() ? failed
                                      : "! " + (line.empty() ? "Error creating " + Printable(MidiNameOf(job)) : line));
            return;
        }
        // A stopped conversion that had already finished its song is reported
        // as it ended.
        if (stopping && reported && run.report.stopped != 0) {
            Fail(job, "! Stopped before its end");
            return;
        }
        if (!clean) {
            Fail(job, FailureOf(run, end));
            return;
        }
        if (wantsAudio && run.report.audioCreated == 0) {
            Fail(job, "! Error creating " + Printable(AudioNameOf(job)));
            return;
        }
        ++converted_;
        std::string text = wantsMidi ? " -> " + Printable(MidiNameOf(job)) + " " : "";
        if (wantsMidi && run.report.summaryValid != 0) {
            const uint32_t seconds = run.report.milliseconds / 1000;
            char length[32];
            std::snprintf(length, sizeof length, " %u:%02u, ", seconds / 60, seconds % 60);
            text += length + Thousands(run.report.notes) + " notes, " + Thousands(run.report.instruments) +
                    " instruments,";
        }
        // The audio file joins the line: after the MIDI file's figures, or
        // alone.
        if (wantsAudio) text += (wantsMidi ? " + " : " -> ") + Printable(AudioNameOf(job)) + ",";
        PrintNumbered(job, text + " " + Seconds(Clock::now() - run.start));
    }

    Batch& batch_;
    size_t slots_;
    CaptureRun runCapture_;
    size_t next_ = 0;
    std::vector<Running> running_;
    uint32_t finished_ = 0;
    uint32_t converted_ = 0;
    uint32_t failed_ = 0;
};

} // namespace

void ArchiveOutputFolder(const char* archivePath, char* out, uint32_t outSize) {
    std::string path = archivePath;
    const size_t nameStart = path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1;
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot <= nameStart) {
        path += "_files";
    } else {
        path.erase(dot);
        const size_t tar = path.size() >= 4 ? path.size() - 4 : std::string::npos;
        if (tar != std::string::npos && tar > nameStart && path.compare(tar, 4, ".tar") == 0) path.erase(tar);
        // What is left of the name must name a folder of its own: "...tar"
        // would leave "..", the parent.
        if (path.find_first_not_of('.', nameStart) == std::string::npos) path = std::string(archivePath) + "_files";
    }
    std::snprintf(out, outSize, "%s", path.c_str());
}

bool IsBatchConversion() {
    const bool fileOutput = HasFlags(GlobalFlags, GF::MidiFile) || HasFlags(GlobalFlags, GF::AudioFile);
    if (!HasFlags(GlobalFlags, GF::Fast) || !fileOutput || (ConsoleInputIsTerminal() && !SilentConversion()))
        return false;
    const std::vector<std::string>& names = CommandLineFileNames();
    if (names.size() > 1) return true;
    if (names.empty() || IsNullName(names[0]) || IsCaptureFile(names[0])) return false;
    struct stat status{};
    if (stat(names[0].c_str(), &status) != 0) return false;
    // Told without the archive library: a file that may be an archive is a
    // batch, whose line says so when it is none or the library is missing.
    return S_ISDIR(status.st_mode) || LooksLikeArchive(names[0].c_str());
}

int RunBatchConversion(CaptureRun runCapture) {
    const char* archiveLibrary = std::getenv(ArchiveLibraryVariable);
    if (archiveLibrary != nullptr && archiveLibrary[0] != '\0') UseArchiveLibrary(archiveLibrary);
    Batch batch;
    for (const std::string& name : CommandLineFileNames()) AddName(batch, name);
    NameOutputs(batch);
    for (size_t i = 0; i < batch.jobs.size(); ++i)
        if (batch.jobs[i].archive >= 0) batch.archives[static_cast<size_t>(batch.jobs[i].archive)].lastJob = i;
    // Outputs that every capture writes to one file (BRROUT.WAV, the wave
    // file device) are written one capture at a time, as a loop of single
    // runs would write them.
    const char* waveFile = std::getenv("VARNOTEL_WAVE_FILE");
    const bool sharedOutput = HasFlags(GlobalFlags, GF::Dbrr) || (waveFile != nullptr && waveFile[0] != '\0');
    Dispatcher dispatcher(batch, sharedOutput ? 1 : BatchJobs != 0 ? BatchJobs : UsableProcessors(), runCapture);
    const int status = dispatcher.Run();
    for (ArchiveSource& source : batch.archives) CloseArchive(source.reader);
    TerminalRestore();
    return status;
}
