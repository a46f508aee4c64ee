// Software synthesizer services over libfluidsynth, with a SoundFont loader
// that reads an image in memory through FluidSynth's file callbacks.
#include "platform/fluid_synth.h"

#include <fluidsynth.h>

#include <cstring>

namespace {

fluid_settings_t* SettingsOf(const SynthInstance& instance) { return static_cast<fluid_settings_t*>(instance.settings); }
fluid_synth_t* SynthOf(const SynthInstance& instance) { return static_cast<fluid_synth_t*>(instance.synth); }

// ---- SoundFont images in memory ----

// The name under which the image being loaded is opened; FluidSynth hands it
// to every loader in turn, and only this one accepts it. Loads run on the
// main thread, one at a time, so one pending image suffices.
constexpr char MemoryImageName[] = "\x01varnotel-soundfont-image";

struct MemoryImage {
    const uint8_t* data;
    uint64_t size;
};
MemoryImage PendingImage = {};

// FluidSynth may open the image more than once during a load.
struct MemoryReader {
    bool inUse;
    uint64_t position;
};
constexpr uint32_t MaxReaders = 4;
MemoryReader Readers[MaxReaders] = {};

void* OpenImage(const char* filename) {
    if (filename == nullptr || std::strcmp(filename, MemoryImageName) != 0 || PendingImage.data == nullptr) return nullptr;
    for (MemoryReader& reader : Readers) {
        if (reader.inUse) continue;
        reader.inUse = true;
        reader.position = 0;
        return &reader;
    }
    return nullptr;
}

int ReadImage(void* buffer, fluid_long_long_t count, void* handle) {
    auto* reader = static_cast<MemoryReader*>(handle);
    if (count < 0 || reader->position > PendingImage.size ||
        static_cast<uint64_t>(count) > PendingImage.size - reader->position)
        return FLUID_FAILED;
    std::memcpy(buffer, PendingImage.data + reader->position, static_cast<size_t>(count));
    reader->position += static_cast<uint64_t>(count);
    return FLUID_OK;
}

int SeekImage(void* handle, fluid_long_long_t offset, int origin) {
    auto* reader = static_cast<MemoryReader*>(handle);
    fluid_long_long_t base = 0;
    if (origin == SEEK_CUR) base = static_cast<fluid_long_long_t>(reader->position);
    else if (origin == SEEK_END) base = static_cast<fluid_long_long_t>(PendingImage.size);
    else if (origin != SEEK_SET) return FLUID_FAILED;
    const fluid_long_long_t target = base + offset;
    if (target < 0 || static_cast<uint64_t>(target) > PendingImage.size) return FLUID_FAILED;
    reader->position = static_cast<uint64_t>(target);
    return FLUID_OK;
}

fluid_long_long_t TellImage(void* handle) {
    return static_cast<fluid_long_long_t>(static_cast<MemoryReader*>(handle)->position);
}

int CloseImage(void* handle) {
    static_cast<MemoryReader*>(handle)->inUse = false;
    return FLUID_OK;
}

// FluidSynth reports through its log to the console, which is ours: every
// level is silenced once, before the first instance.
void SilenceLibraryLog() {
    static const bool silenced = [] {
        for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level) fluid_set_log_function(level, nullptr, nullptr);
        return true;
    }();
    (void)silenced;
}

// Loads from a name (a path, or the memory image's name) and replaces the
// previous SoundFont; channels re-select their programs from the new one.
bool LoadFont(SynthInstance& instance, const char* name) {
    fluid_synth_t* synth = SynthOf(instance);
    if (synth == nullptr) return false;
    const int id = fluid_synth_sfload(synth, name, 0);
    if (id == FLUID_FAILED) return false;
    if (instance.fontId >= 0) fluid_synth_sfunload(synth, instance.fontId, 0);
    instance.fontId = id;
    fluid_synth_program_reset(synth);
    return true;
}

} // namespace

bool OpenSynthInstance(SynthInstance& instance, uint32_t sampleRate) {
    CloseSynthInstance(instance);
    SilenceLibraryLog();
    const uint32_t rate = sampleRate < SynthMinimumRate   ? SynthMinimumRate
                          : sampleRate > SynthMaximumRate ? SynthMaximumRate
                                                          : sampleRate;
    fluid_settings_t* settings = new_fluid_settings();
    if (settings == nullptr) return false;
    fluid_settings_setnum(settings, "synth.sample-rate", rate);
    fluid_settings_setnum(settings, "synth.gain", 0.5);
    fluid_settings_setint(settings, "synth.lock-memory", 0);
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    fluid_synth_t* synth = new_fluid_synth(settings);
    if (synth == nullptr) {
        delete_fluid_settings(settings);
        return false;
    }
    fluid_sfloader_t* loader = new_fluid_defsfloader(settings);
    if (loader != nullptr) {
        fluid_sfloader_set_callbacks(loader, OpenImage, ReadImage, SeekImage, TellImage, CloseImage);
        fluid_synth_add_sfloader(synth, loader); // the synth owns it from here on
    }
    instance.settings = settings;
    instance.synth = synth;
    instance.fontId = -1;
    return true;
}

void CloseSynthInstance(SynthInstance& instance) {
    if (instance.synth != nullptr) delete_fluid_synth(SynthOf(instance));
    if (instance.settings != nullptr) delete_fluid_settings(SettingsOf(instance));
    instance = SynthInstance{nullptr, nullptr, -1};
}

bool SynthInstanceOpen(const SynthInstance& instance) { return instance.synth != nullptr; }

bool LoadSynthFontFile(SynthInstance& instance, const char* path) {
    if (path == nullptr || std::strcmp(path, MemoryImageName) == 0) return false;
    return LoadFont(instance, path);
}

bool LoadSynthFontImage(SynthInstance& instance, const uint8_t* image, uint32_t size) {
    if (image == nullptr || size == 0) return false;
    PendingImage = MemoryImage{image, size};
    const bool loaded = LoadFont(instance, MemoryImageName);
    PendingImage = MemoryImage{};
    return loaded;
}

void SendSynthMessage(SynthInstance& instance, uint32_t message) {
    fluid_synth_t* synth = SynthOf(instance);
    if (synth == nullptr) return;
    const auto status = static_cast<uint8_t>(message);
    const int channel = status & 0x0F;
    const int data1 = static_cast<int>((message >> 8) & 0x7F);
    const int data2 = static_cast<int>((message >> 16) & 0x7F);
    switch (status & 0xF0) {
    case 0x80: fluid_synth_noteoff(synth, channel, data1); break;
    case 0x90:
        if (data2 == 0) fluid_synth_noteoff(synth, channel, data1);
        else fluid_synth_noteon(synth, channel, data1, data2);
        break;
    case 0xA0: fluid_synth_key_pressure(synth, channel, data1, data2); break;
    case 0xB0: fluid_synth_cc(synth, channel, data1, data2); break;
    case 0xC0: fluid_synth_program_change(synth, channel, data1); break;
    case 0xD0: fluid_synth_channel_pressure(synth, channel, data1); break;
    case 0xE0: fluid_synth_pitch_bend(synth, channel, data1 | data2 << 7); break;
    default: break; // system messages
    }
}

void ResetSynthInstance(SynthInstance& instance) {
    if (instance.synth != nullptr) fluid_synth_system_reset(SynthOf(instance));
}

void RenderSynthBlock(SynthInstance& instance, float* left, float* right, uint32_t frames) {
    if (frames > SynthBlockFrames) frames = SynthBlockFrames;
    fluid_synth_t* synth = SynthOf(instance);
    if (synth == nullptr) {
        std::memset(left, 0, frames * sizeof(float));
        std::memset(right, 0, frames * sizeof(float));
        return;
    }
    fluid_synth_write_float(synth, static_cast<int>(frames), left, 0, 1, right, 0, 1);
}

uint32_t SynthActiveVoices(const SynthInstance& instance) {
    fluid_synth_t* synth = SynthOf(instance);
    if (synth == nullptr) return 0;
    const int voices = fluid_synth_get_active_voice_count(synth);
    return voices > 0 ? static_cast<uint32_t>(voices) : 0;
}
