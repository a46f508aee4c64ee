// The built-in synthesizer instances: opening them with their SoundFonts,
// sending them messages, mixing their audio into a wave block, and keeping the
// DLS instance's SoundFont up to date with the capture's instruments.
#include "devices/builtin_synth.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "common/console_output.h"
#include "common/globals.h"
#include "platform/files.h"
#include "platform/fluid_synth.h"
#include "platform/midi_out.h"
#include "render/midi/sound_font.h"

namespace {

SynthInstance Instances[2] = {{nullptr, nullptr, -1}, {nullptr, nullptr, -1}}; // by BuiltInSynthId
// Set once an instance is ready (release), read by the render pass (acquire).
std::atomic<bool> InstanceReady[2] = {false, false};

// One stereo block, reused for each instance.
float BlockLeft[SynthBlockFrames];
float BlockRight[SynthBlockFrames];

// The DLS instance's SoundFont image (room for any image) and the generation
// it was built at.
uint8_t DlsImage[SoundFontImageLimit];
uint32_t DlsImageGeneration = 0;
// The play clock up to which the loaded image holds every instrument keyed on
// (main thread writes, release; the render pass reads, acquire).
std::atomic<uint32_t> DlsFontClock{0};

char MessageText[2 * FileNameSize + 96];

bool FileReadable(const char* path) {
    const FileHandle file = OpenFileForRead(path);
    if (file == InvalidFile) return false;
    CloseFile(file);
    return true;
}

bool OpenInstance(BuiltInSynthId synth) {
    CloseBuiltInSynth(synth);
    return OpenSynthInstance(Instances[synth], MixRate);
}

const char* MissingLibraryMessage() {
    std::snprintf(MessageText, sizeof MessageText, "Synthesizer library not found: %s !", SynthLibraryFile());
    return MessageText;
}

void MarkReady(BuiltInSynthId synth) { InstanceReady[synth].store(true, std::memory_order_release); }

// Builds the capture's SoundFont as it stands and loads it when it holds
// anything.
void BuildAndLoadDlsImage() {
    DlsImageGeneration = SoundFontGeneration();
    const uint32_t size = BuildSoundFontImage(DlsImage, sizeof DlsImage);
    if (size != 0) LoadSynthFontImage(Instances[BuiltInDls], DlsImage, size);
}

int32_t ToLevel(float left, float right) {
    float x = (left + right) * 16383.5f;
    // A clamp before the conversion: a runaway or NaN value never reaches it.
    if (!(x > -131072.0f)) x = -131072.0f;
    if (x > 131072.0f) x = 131072.0f;
    return static_cast<int32_t>(x);
}

} // namespace

Result OpenBuiltInGm() {
    if (!SynthLibraryAvailable()) return Result::Failure(MissingLibraryMessage());
    const char* chosen = std::getenv(SoundFontVariable);
    if (chosen != nullptr && *chosen != '\0') {
        if (!FileReadable(chosen)) {
            std::snprintf(MessageText, sizeof MessageText, "SoundFont not found: %s !", chosen);
            return Result::Failure(MessageText);
        }
    } else {
        chosen = nullptr;
        for (const char* path : DefaultSoundFonts) {
            if (FileReadable(path)) {
                chosen = path;
                break;
            }
        }
        if (chosen == nullptr) {
            std::snprintf(MessageText, sizeof MessageText, "SoundFont not found: %s or %s !", DefaultSoundFonts[0],
                          DefaultSoundFonts[1]);
            return Result::Failure(MessageText);
        }
    }
    if (!OpenInstance(BuiltInGm)) return Result::Failure("Could not open synthesizer !");
    if (!LoadSynthFontFile(Instances[BuiltInGm], chosen)) {
        CloseSynthInstance(Instances[BuiltInGm]);
        std::snprintf(MessageText, sizeof MessageText, "Could not load SoundFont %s !", chosen);
        return Result::Failure(MessageText);
    }
    MarkReady(BuiltInGm);
    return Result::Success();
}

void OpenDlsSynth() {
    if (BuiltInSynthOpen(BuiltInDls) || !HasFlags(GlobalFlags, GF::Dls) || !HasOutputs(OS::Wave)) return;
    PrintText("Initializing DLS synthesizer...");
    if (!SynthLibraryAvailable()) {
        PrintLine(MissingLibraryMessage());
        return;
    }
    if (!OpenInstance(BuiltInDls)) {
        PrintLine("Could not open DLS synthesizer !");
        return;
    }
    // The instruments keyed on so far have been captured (the play-control
    // loop captures them as they appear; at start-up nothing has played).
    const uint32_t clock = PlayClock.load(std::memory_order_acquire);
    BuildAndLoadDlsImage();
    DlsFontClock.store(clock, std::memory_order_release);
    MarkReady(BuiltInDls);
    PrintLine(BuiltInSynthName);
}

void CloseDlsSynth() {
    if (!BuiltInSynthOpen(BuiltInDls)) return;
    PrintLine("Releasing DLS synthesizer");
    CloseBuiltInSynth(BuiltInDls);
}

bool BuiltInSynthOpen(BuiltInSynthId synth) {
    return synth <= BuiltInDls && InstanceReady[synth].load(std::memory_order_acquire);
}

void CloseBuiltInSynth(BuiltInSynthId synth) {
    if (synth > BuiltInDls) return;
    InstanceReady[synth].store(false, std::memory_order_release);
    CloseSynthInstance(Instances[synth]);
}

void SendBuiltInSynth(BuiltInSynthId synth, uint32_t message) {
    if (BuiltInSynthOpen(synth)) SendSynthMessage(Instances[synth], message);
}

uint32_t BuiltInSynthVoices(BuiltInSynthId synth) {
    return BuiltInSynthOpen(synth) ? SynthActiveVoices(Instances[synth]) : 0;
}

void RefreshDlsSoundFont() {
    if (!BuiltInSynthOpen(BuiltInDls)) return;
    const uint32_t clock = PlayClock.load(std::memory_order_acquire);
    if (SoundFontGeneration() != DlsImageGeneration) BuildAndLoadDlsImage();
    DlsFontClock.store(clock, std::memory_order_release);
}

uint32_t DlsSoundFontClock() { return DlsFontClock.load(std::memory_order_acquire); }

bool LoadDlsSoundFontImage(const uint8_t* image, uint32_t size) {
    return BuiltInSynthOpen(BuiltInDls) && LoadSynthFontImage(Instances[BuiltInDls], image, size);
}

void MixBuiltInSynths(int32_t* mix, uint32_t samples) {
    for (const BuiltInSynthId synth : {BuiltInGm, BuiltInDls}) {
        if (!BuiltInSynthOpen(synth)) continue;
        for (uint32_t done = 0; done < samples;) {
            const uint32_t frames = samples - done < SynthBlockFrames ? samples - done : SynthBlockFrames;
            RenderSynthBlock(Instances[synth], BlockLeft, BlockRight, frames);
            for (uint32_t k = 0; k < frames; ++k) mix[done + k] += ToLevel(BlockLeft[k], BlockRight[k]);
            done += frames;
        }
    }
}

void ResetBuiltInSynths() {
    CloseBuiltInSynth(BuiltInGm);
    CloseBuiltInSynth(BuiltInDls);
    DlsImageGeneration = 0;
    DlsFontClock.store(0, std::memory_order_release);
}
