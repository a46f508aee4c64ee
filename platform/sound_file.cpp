// libsndfile through its virtual I/O: the library formats the file, every
// byte it writes goes through the checked output file.
#include "platform/sound_file.h"

#include <dlfcn.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/shared_library.h"

namespace {

// ---- The library ----

#define VARNOTEL_SNDFILE_ENTRY_POINTS(X)                                                                               \
    X(sf_open_virtual)                                                                                                 \
    X(sf_set_string)                                                                                                   \
    X(sf_writef_short)                                                                                                 \
    X(sf_close)                                                                                                        \
    X(sf_strerror)                                                                                                     \
    X(sf_format_check)

struct SoundFileEntryPoints {
#define VARNOTEL_SNDFILE_POINTER(name) decltype(&::name) name;
    VARNOTEL_SNDFILE_ENTRY_POINTS(VARNOTEL_SNDFILE_POINTER)
#undef VARNOTEL_SNDFILE_POINTER
};

struct SoundFileLibrary {
    const char* name;
    bool tried;
    void* handle; // stays loaded for the rest of the run
    SoundFileEntryPoints entry;
    char failure[SoundFileErrorSize];
};
SoundFileLibrary Library = {SoundFileLibraryName, false, nullptr, {}, {}};

const char* ResolveEntryPoints(void* handle, SoundFileEntryPoints& entry) {
#define VARNOTEL_SNDFILE_RESOLVE(name)                                                                                 \
    entry.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                                           \
    if (entry.name == nullptr) return #name;
    VARNOTEL_SNDFILE_ENTRY_POINTS(VARNOTEL_SNDFILE_RESOLVE)
#undef VARNOTEL_SNDFILE_RESOLVE
    return nullptr;
}

// Test hook: the library is looked for under this file name, as on a system
// that does not have it.
constexpr char LibraryVariable[] = "VARNOTEL_SOUND_FILE_LIBRARY";

bool LoadLibrary() {
    if (Library.tried) return Library.handle != nullptr;
    Library.tried = true;
    const char* chosen = std::getenv(LibraryVariable);
    if (chosen != nullptr && chosen[0] != '\0') Library.name = chosen;
    static SoundFileEntryPoints found; // taken into the table only when all are there
    Library.handle = OpenSharedLibrary(
        Library.name, "Sound file library", [](void* handle) { return ResolveEntryPoints(handle, found); },
        Library.failure, sizeof Library.failure);
    if (Library.handle != nullptr) Library.entry = found;
    return Library.handle != nullptr;
}

const SoundFileEntryPoints& Sf() { return Library.entry; }

// ---- The open file ----

// The start of the file as written, kept to find the WAV data chunk after a
// failed write (the library writes its header in one piece at the start).
constexpr uint32_t KeptHeaderBytes = 4096;
constexpr uint32_t StereoFrameBytes = 4;

struct OpenSound {
    SNDFILE* sound = nullptr;
    OutputFile* file = nullptr;
    SoundFileFormat format = SoundFileFormat::Wav;
    sf_count_t position = 0; // the library's file position
    uint8_t header[KeptHeaderBytes] = {};
    uint32_t headerBytes = 0;
    uint32_t wholeEnd = 0; // the file's end after the last append that reached it whole
};
OpenSound Sound;

sf_count_t FileLength(void*) { return static_cast<sf_count_t>(std::max(Sound.file->end, Sound.file->position)); }

sf_count_t Seek(sf_count_t offset, int whence, void*) {
    const sf_count_t base = whence == SEEK_CUR ? Sound.position : whence == SEEK_END ? FileLength(nullptr) : 0;
    const sf_count_t target = base + offset;
    if (target < 0 || target > 0xFFFFFFFFll) return -1;
    Sound.position = target;
    return target;
}

// Nothing is read back: the file is written from its start.
sf_count_t Read(void*, sf_count_t, void*) { return 0; }

sf_count_t Write(const void* data, sf_count_t count, void*) {
    if (count <= 0) return 0;
    if (count > 0x7FFFFFFF) return 0;
    const auto bytes = static_cast<uint32_t>(count);
    const auto at = static_cast<uint32_t>(Sound.position);
    if (at < KeptHeaderBytes) {
        const uint32_t kept = std::min(bytes, KeptHeaderBytes - at);
        std::memcpy(Sound.header + at, data, kept);
        Sound.headerBytes = std::max(Sound.headerBytes, at + kept);
    }
    // Appends go on at the output's position; a write elsewhere is the
    // library patching its header.
    const bool append = at == Sound.file->position;
    const bool written = append ? WriteOutput(*Sound.file, data, bytes) : PatchOutput(*Sound.file, at, data, bytes);
    if (append && written) Sound.wholeEnd = Sound.file->end;
    Sound.position += count;
    // The library is told every byte went: a failure is the output's to keep
    // and report, and the library must go on to close.
    return count;
}

sf_count_t Tell(void*) { return Sound.position; }

SF_VIRTUAL_IO VirtualIo = {FileLength, Seek, Read, Write, Tell};

uint32_t Little32(const uint8_t* at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24; }
void PutLittle32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The offset of the WAV data chunk's samples in the kept header; 0 when it
// is not there.
uint32_t WavDataStart() {
    for (uint32_t at = 12; at + 8 <= Sound.headerBytes;) {
        const uint32_t size = Little32(Sound.header + at + 4);
        if (std::memcmp(Sound.header + at, "data", 4) == 0) return at + 8;
        at += 8 + size + (size & 1);
    }
    return 0;
}

// After a failed write: the WAV file is cut after the whole frames that
// reached it, and its RIFF and data sizes say so.
void MendFailedWav() {
    OutputFile& file = *Sound.file;
    const uint32_t dataStart = WavDataStart();
    if (dataStart == 0 || file.end < dataStart) {
        DiscardOutput(file); // not even the header reached it
        return;
    }
    const uint32_t dataBytes = (file.end - dataStart) / StereoFrameBytes * StereoFrameBytes;
    TruncateOutput(file, dataStart + dataBytes);
    uint8_t size[4];
    PutLittle32(size, dataBytes);
    PatchOutput(file, dataStart - 4, size, sizeof size);
    PutLittle32(size, dataStart + dataBytes - 8);
    PatchOutput(file, 4, size, sizeof size);
}

// After a failed write: the FLAC file is cut after the last write that
// reached it whole (the encoder hands over whole frames), and its stream
// header says the length and the checksum are unknown, as a stream cut short
// may, so that decoders read the frames it has.
void MendFailedFlac() {
    OutputFile& file = *Sound.file;
    constexpr uint32_t TotalSamplesAt = 21; // its low 4 bits, then 4 bytes; the MD5 follows
    constexpr uint32_t StreamInfoEnd = 42;
    if (Sound.headerBytes < StreamInfoEnd || std::memcmp(Sound.header, "fLaC", 4) != 0 || Sound.wholeEnd < StreamInfoEnd) {
        DiscardOutput(file);
        return;
    }
    TruncateOutput(file, Sound.wholeEnd);
    uint8_t unknown[StreamInfoEnd - TotalSamplesAt] = {};
    unknown[0] = static_cast<uint8_t>(Sound.header[TotalSamplesAt] & 0xF0);
    PatchOutput(file, TotalSamplesAt, unknown, sizeof unknown);
}

} // namespace

bool SoundFileLibraryAvailable() { return LoadLibrary(); }
const char* SoundFileLibraryFailure() { return Library.failure; }

void UseSoundFileLibrary(const char* name) {
    if (Library.handle != nullptr && std::strcmp(name, Library.name) != 0) {
        dlclose(Library.handle);
        Library.handle = nullptr;
    }
    Library.name = name;
    Library.tried = false;
    Library.failure[0] = '\0';
}

bool OpenSoundFile(OutputFile& file, SoundFileFormat format, uint32_t rate, const SoundFileTags& tags, char* problem,
                   uint32_t problemSize) {
    if (Sound.sound != nullptr || !LoadLibrary()) {
        std::snprintf(problem, problemSize, "%s", Sound.sound != nullptr ? "another sound file is open" : Library.failure);
        return false;
    }
    Sound = OpenSound{};
    Sound.file = &file;
    Sound.format = format;
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = format == SoundFileFormat::Flac ? (SF_FORMAT_FLAC | SF_FORMAT_PCM_16) : (SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    SNDFILE* sound = Sf().sf_open_virtual(&VirtualIo, SFM_WRITE, &info, nullptr);
    if (sound == nullptr) {
        std::snprintf(problem, problemSize, "%s", Sf().sf_strerror(nullptr));
        Sound.file = nullptr;
        return false;
    }
    // Tags go in before the first frame, so that a WAV file has them ahead of
    // its samples and its header is written in one piece.
    const struct {
        int kind;
        const char* text;
    } strings[] = {{SF_STR_TITLE, tags.title}, {SF_STR_ALBUM, tags.album}, {SF_STR_ARTIST, tags.artist}};
    for (const auto& string : strings)
        if (string.text != nullptr && string.text[0] != '\0') Sf().sf_set_string(sound, string.kind, string.text);
    Sound.sound = sound;
    return true;
}

bool WriteSoundFrames(const int16_t* stereo, uint32_t frames) {
    if (Sound.sound == nullptr || OutputHasFailed(*Sound.file)) return false;
    Sf().sf_writef_short(Sound.sound, stereo, frames);
    return !OutputHasFailed(*Sound.file);
}

bool CloseSoundFile() {
    if (Sound.sound == nullptr) return false;
    Sf().sf_close(Sound.sound);
    Sound.sound = nullptr;
    OutputFile& file = *Sound.file;
    if (OutputHasFailed(file) && OutputIsOpen(file)) {
        if (Sound.format == SoundFileFormat::Wav)
            MendFailedWav();
        else
            MendFailedFlac();
    }
    const bool ok = OutputIsOpen(file) ? CloseOutput(file) : false;
    Sound.file = nullptr;
    return ok && !OutputHasFailed(file);
}

bool SoundFileOpen() { return Sound.sound != nullptr; }
