// Software synthesizer services over libfluidsynth, with a SoundFont loader
// that reads files and images in memory through FluidSynth's file callbacks.
//
// The library is loaded on the first open, not with the program: it pulls in
// some sixty libraries of its own (audio servers, X11, SDL) whose loading a
// run without a synthesizer should not pay for. Its header gives the types
// only; every entry point is looked up in the loaded library.
#include "platform/fluid_synth.h"

#include <dlfcn.h>
#include <fluidsynth.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// ---- The library ----

// Every entry point used, by its name in the library.
#define VARNOTEL_FLUID_ENTRY_POINTS(X)                                                                                 \
    X(fluid_set_log_function)                                                                                          \
    X(new_fluid_settings)                                                                                              \
    X(delete_fluid_settings)                                                                                           \
    X(fluid_settings_setnum)                                                                                           \
    X(fluid_settings_setint)                                                                                           \
    X(new_fluid_synth)                                                                                                 \
    X(delete_fluid_synth)                                                                                              \
    X(new_fluid_defsfloader)                                                                                           \
    X(fluid_sfloader_set_callbacks)                                                                                    \
    X(fluid_synth_add_sfloader)                                                                                        \
    X(fluid_synth_sfload)                                                                                              \
    X(fluid_synth_sfunload)                                                                                            \
    X(fluid_synth_program_reset)                                                                                       \
    X(fluid_synth_noteoff)                                                                                             \
    X(fluid_synth_noteon)                                                                                              \
    X(fluid_synth_key_pressure)                                                                                        \
    X(fluid_synth_cc)                                                                                                  \
    X(fluid_synth_program_change)                                                                                      \
    X(fluid_synth_channel_pressure)                                                                                    \
    X(fluid_synth_pitch_bend)                                                                                          \
    X(fluid_synth_system_reset)                                                                                        \
    X(fluid_synth_write_float)                                                                                         \
    X(fluid_synth_get_active_voice_count)

struct FluidEntryPoints {
#define VARNOTEL_FLUID_POINTER(name) decltype(&::name) name;
    VARNOTEL_FLUID_ENTRY_POINTS(VARNOTEL_FLUID_POINTER)
#undef VARNOTEL_FLUID_POINTER
};

// Main thread: the library is looked for once (again only after a test names
// another one). The entry points are written before an instance is opened
// with them, and the render thread reaches them only through an instance
// that the main thread has handed over.
struct SynthLibrary {
    const char* name;
    bool tried;
    void* handle; // stays loaded for the rest of the run
    FluidEntryPoints fluid;
};
SynthLibrary Library = {SynthLibraryName, false, nullptr, {}};

bool ResolveEntryPoints(void* handle, FluidEntryPoints& fluid) {
#define VARNOTEL_FLUID_RESOLVE(name)                                                                                   \
    fluid.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                                           \
    if (fluid.name == nullptr) return false;
    VARNOTEL_FLUID_ENTRY_POINTS(VARNOTEL_FLUID_RESOLVE)
#undef VARNOTEL_FLUID_RESOLVE
    return true;
}

const FluidEntryPoints& Fluid() { return Library.fluid; }

fluid_settings_t* SettingsOf(const SynthInstance& instance) { return static_cast<fluid_settings_t*>(instance.settings); }
fluid_synth_t* SynthOf(const SynthInstance& instance) { return static_cast<fluid_synth_t*>(instance.synth); }

// ---- SoundFont sources ----

// Every SoundFont is read through these callbacks, from a file or from an
// image in memory, under a name that only they accept: FluidSynth offers a
// name to each of its loaders in turn, and its other loaders (DLS among them)
// neither find such a file nor get to parse a file that is not a SoundFont.
// Loads run on the main thread, one at a time, so one pending source suffices.
constexpr char SourcePrefix[] = "\x01varnotel:";
constexpr uint32_t SourceNameSize = 1024;

struct FontSource {
    const char* path;     // a file, or
    const uint8_t* data;  // an image of `size` bytes
    uint64_t size;
};
FontSource PendingSource = {};
char PendingName[SourceNameSize];

// FluidSynth may open the source more than once during a load.
struct FontReader {
    bool inUse;
    FILE* file; // null for the image
    uint64_t position;
};
constexpr uint32_t MaxReaders = 4;
FontReader Readers[MaxReaders] = {};

void* OpenSource(const char* filename) {
    if (filename == nullptr || std::strcmp(filename, PendingName) != 0 ||
        (PendingSource.path == nullptr && PendingSource.data == nullptr))
        return nullptr;
    for (FontReader& reader : Readers) {
        if (reader.inUse) continue;
        reader = FontReader{true, nullptr, 0};
        if (PendingSource.path != nullptr) {
            reader.file = std::fopen(PendingSource.path, "rb");
            if (reader.file == nullptr) {
                reader.inUse = false;
                return nullptr;
            }
        }
        return &reader;
    }
    return nullptr;
}

int ReadSource(void* buffer, fluid_long_long_t count, void* handle) {
    auto* reader = static_cast<FontReader*>(handle);
    if (count < 0) return FLUID_FAILED;
    if (reader->file != nullptr) {
        const auto wanted = static_cast<size_t>(count);
        return std::fread(buffer, 1, wanted, reader->file) == wanted ? FLUID_OK : FLUID_FAILED;
    }
    if (reader->position > PendingSource.size || static_cast<uint64_t>(count) > PendingSource.size - reader->position)
        return FLUID_FAILED;
    std::memcpy(buffer, PendingSource.data + reader->position, static_cast<size_t>(count));
    reader->position += static_cast<uint64_t>(count);
    return FLUID_OK;
}

int SeekSource(void* handle, fluid_long_long_t offset, int origin) {
    auto* reader = static_cast<FontReader*>(handle);
    if (reader->file != nullptr) return fseeko(reader->file, static_cast<off_t>(offset), origin) == 0 ? FLUID_OK : FLUID_FAILED;
    fluid_long_long_t base = 0;
    if (origin == SEEK_CUR) base = static_cast<fluid_long_long_t>(reader->position);
    else if (origin == SEEK_END) base = static_cast<fluid_long_long_t>(PendingSource.size);
    else if (origin != SEEK_SET) return FLUID_FAILED;
    const fluid_long_long_t target = base + offset;
    if (target < 0 || static_cast<uint64_t>(target) > PendingSource.size) return FLUID_FAILED;
    reader->position = static_cast<uint64_t>(target);
    return FLUID_OK;
}

fluid_long_long_t TellSource(void* handle) {
    auto* reader = static_cast<FontReader*>(handle);
    if (reader->file != nullptr) return static_cast<fluid_long_long_t>(ftello(reader->file));
    return static_cast<fluid_long_long_t>(reader->position);
}

int CloseSource(void* handle) {
    auto* reader = static_cast<FontReader*>(handle);
    if (reader->file != nullptr) std::fclose(reader->file);
    *reader = FontReader{};
    return FLUID_OK;
}

// FluidSynth reports through its log to the console, which is ours: every
// level is silenced as soon as the library is loaded.
void SilenceLibraryLog() {
    for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level) Fluid().fluid_set_log_function(level, nullptr, nullptr);
}

// Loads the library and looks up its entry points on the first call; later
// calls report the outcome of the first.
bool LoadLibrary() {
    if (Library.tried) return Library.handle != nullptr;
    Library.tried = true;
    void* handle = dlopen(Library.name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    FluidEntryPoints fluid{};
    if (!ResolveEntryPoints(handle, fluid)) {
        dlclose(handle);
        return false;
    }
    Library.handle = handle;
    Library.fluid = fluid;
    SilenceLibraryLog();
    return true;
}

// FluidSynth built with OpenMP decodes a SoundFont's samples on a team of
// threads, one a core. A load is small and runs on the main thread while the
// render thread plays: the calling thread does it alone. (The OpenMP runtime
// comes with the library where it uses one; elsewhere this does nothing.)
void LoadOnThisThreadOnly() {
    using SetThreads = void (*)(int);
    // Looked up among the library's own dependencies.
    const auto setThreads = reinterpret_cast<SetThreads>(dlsym(Library.handle, "omp_set_num_threads"));
    if (setThreads != nullptr) setThreads(1);
}

// Loads from a source and replaces the previous SoundFont; channels re-select
// their programs from the new one.
bool LoadFont(SynthInstance& instance, const FontSource& source) {
    fluid_synth_t* synth = SynthOf(instance);
    if (synth == nullptr) return false;
    static uint32_t loads = 0; // a fresh name for every load
    std::snprintf(PendingName, sizeof PendingName, "%s%u", SourcePrefix, ++loads);
    PendingSource = source;
    LoadOnThisThreadOnly();
    const int id = Fluid().fluid_synth_sfload(synth, PendingName, 0);
    PendingSource = FontSource{};
    if (id == FLUID_FAILED) return false;
    if (instance.fontId >= 0) Fluid().fluid_synth_sfunload(synth, instance.fontId, 0);
    instance.fontId = id;
    Fluid().fluid_synth_program_reset(synth);
    return true;
}

// RIFF, any size, then the form type sfbk.
bool IsSoundFontHeader(const uint8_t* header) {
    return std::memcmp(header, "RIFF", 4) == 0 && std::memcmp(header + 8, "sfbk", 4) == 0;
}

} // namespace

bool SynthLibraryAvailable() { return LoadLibrary(); }

const char* SynthLibraryFile() { return Library.name; }

void UseSynthLibrary(const char* name) {
    // A library loaded before stays loaded, and its entry points stay in the
    // table until another library replaces them: an instance still open from
    // it closes with them.
    Library.name = name != nullptr ? name : SynthLibraryName;
    Library.tried = false;
    Library.handle = nullptr;
}

bool OpenSynthInstance(SynthInstance& instance, uint32_t sampleRate) {
    CloseSynthInstance(instance);
    if (!LoadLibrary()) return false;
    const uint32_t rate = sampleRate < SynthMinimumRate   ? SynthMinimumRate
                          : sampleRate > SynthMaximumRate ? SynthMaximumRate
                                                          : sampleRate;
    fluid_settings_t* settings = Fluid().new_fluid_settings();
    if (settings == nullptr) return false;
    Fluid().fluid_settings_setnum(settings, "synth.sample-rate", rate);
    Fluid().fluid_settings_setnum(settings, "synth.gain", 1.0);
    Fluid().fluid_settings_setint(settings, "synth.lock-memory", 0);
    Fluid().fluid_settings_setint(settings, "synth.cpu-cores", 1);
    // The wave output is mono: the chorus, summed to one channel, would only
    // comb-filter the sound.
    Fluid().fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_synth_t* synth = Fluid().new_fluid_synth(settings);
    if (synth == nullptr) {
        Fluid().delete_fluid_settings(settings);
        return false;
    }
    fluid_sfloader_t* loader = Fluid().new_fluid_defsfloader(settings);
    if (loader != nullptr) {
        Fluid().fluid_sfloader_set_callbacks(loader, OpenSource, ReadSource, SeekSource, TellSource, CloseSource);
        Fluid().fluid_synth_add_sfloader(synth, loader); // the synth owns it from here on
    }
    instance.settings = settings;
    instance.synth = synth;
    instance.fontId = -1;
    return true;
}

void CloseSynthInstance(SynthInstance& instance) {
    if (instance.synth != nullptr) Fluid().delete_fluid_synth(SynthOf(instance));
    if (instance.settings != nullptr) Fluid().delete_fluid_settings(SettingsOf(instance));
    instance = SynthInstance{nullptr, nullptr, -1};
}

bool SynthInstanceOpen(const SynthInstance& instance) { return instance.synth != nullptr; }

bool LoadSynthFontFile(SynthInstance& instance, const char* path) {
    if (path == nullptr) return false;
    uint8_t header[12] = {};
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    const bool complete = std::fread(header, 1, sizeof header, file) == sizeof header;
    std::fclose(file);
    return complete && IsSoundFontHeader(header) && LoadFont(instance, FontSource{path, nullptr, 0});
}

bool LoadSynthFontImage(SynthInstance& instance, const uint8_t* image, uint32_t size) {
    if (image == nullptr || size < 12 || !IsSoundFontHeader(image)) return false;
    return LoadFont(instance, FontSource{nullptr, image, size});
}

void SendSynthMessage(SynthInstance& instance, uint32_t message) {
    fluid_synth_t* synth = SynthOf(instance);
    if (synth == nullptr) return;
    const auto status = static_cast<uint8_t>(message);
    const int channel = status & 0x0F;
    const int data1 = static_cast<int>((message >> 8) & 0x7F);
    const int data2 = static_cast<int>((message >> 16) & 0x7F);
    switch (status & 0xF0) {
    case 0x80: Fluid().fluid_synth_noteoff(synth, channel, data1); break;
    case 0x90:
        if (data2 == 0) Fluid().fluid_synth_noteoff(synth, channel, data1);
        else Fluid().fluid_synth_noteon(synth, channel, data1, data2);
        break;
    case 0xA0: Fluid().fluid_synth_key_pressure(synth, channel, data1, data2); break;
    case 0xB0: Fluid().fluid_synth_cc(synth, channel, data1, data2); break;
    case 0xC0: Fluid().fluid_synth_program_change(synth, channel, data1); break;
    case 0xD0: Fluid().fluid_synth_channel_pressure(synth, channel, data1); break;
    case 0xE0: Fluid().fluid_synth_pitch_bend(synth, channel, data1 | data2 << 7); break;
    default: break; // system messages
    }
}

void ResetSynthInstance(SynthInstance& instance) {
    if (instance.synth != nullptr) Fluid().fluid_synth_system_reset(SynthOf(instance));
}

void RenderSynthBlock(SynthInstance& instance, float* left, float* right, uint32_t frames) {
    if (frames > SynthBlockFrames) frames = SynthBlockFrames;
    fluid_synth_t* synth = SynthOf(instance);
    if (synth == nullptr) {
        std::memset(left, 0, frames * sizeof(float));
        std::memset(right, 0, frames * sizeof(float));
        return;
    }
    Fluid().fluid_synth_write_float(synth, static_cast<int>(frames), left, 0, 1, right, 0, 1);
}

uint32_t SynthActiveVoices(const SynthInstance& instance) {
    fluid_synth_t* synth = SynthOf(instance);
    if (synth == nullptr) return 0;
    const int voices = Fluid().fluid_synth_get_active_voice_count(synth);
    return voices > 0 ? static_cast<uint32_t>(voices) : 0;
}

const char* FindGmSoundFont() {
    const char* chosen = std::getenv(SoundFontVariable);
    if (chosen != nullptr && *chosen != '\0') return access(chosen, R_OK) == 0 ? chosen : nullptr;
    for (const char* path : DefaultSoundFonts)
        if (access(path, R_OK) == 0) return path;
    return nullptr;
}
