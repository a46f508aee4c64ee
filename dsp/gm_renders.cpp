// The GM SoundFont's programs rendered and printed, and their cache file.
#include "dsp/gm_renders.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "platform/cache_files.h"
#include "platform/fluid_synth.h"

namespace {

constexpr uint32_t RenderRate = 32000; // the chip's own rate: the prints compare alike
// One second at 32000 Hz gives 32000 frames; the product before the division, 32000000, still fits
// in 32 bits.
constexpr uint32_t RenderFrames = RenderRate * GmRenderMs / 1000;
constexpr uint32_t SamplesPerMs = RenderRate / 1000;
constexpr uint32_t SpectrumWindow = 4096; // 128 ms from the end of the attack
constexpr uint8_t RenderVelocity = 100;
// Floor for the logarithm in Db: 1e-5 is -100 dB, so digital silence gives a finite level.
constexpr float SilentAmplitude = 1e-5f;
constexpr char CacheMagic[8] = {'V', 'N', 'G', 'M', 'R', '0', '2', 0}; // the layout's version
constexpr uint32_t FontPathSize = 256;

// The cache file's layout: what it was made from, then the prints.
struct GmRenderCache {
    // The struct is written and read as raw bytes. CacheFits checks only the header fields, so a
    // change in how the prints are laid out or computed needs a new CacheMagic, or old files would
    // still be accepted.
    char magic[8];
    uint64_t fontSize;
    int64_t fontModified;
    char fontPath[FontPathSize];
    SoundPrint print[128][GmRenderKeyCount];
};
GmRenderCache Cache;
// Tried says that the outcome is settled, Ready what it is; a failure is remembered too, so it is
// not attempted at each call.
bool Tried = false;
bool Ready = false;

// Working buffers shared by all renders: RenderNote fills Mono, and PrintOfRender must read it
// before the next note overwrites it.
float Left[SynthBlockFrames], Right[SynthBlockFrames];
float Mono[RenderFrames];
double SpectrumIn[SpectrumWindow];
fftw_complex SpectrumOut[SpectrumWindow / 2 + 1];

float Db(float amplitude) { return 20.0f * std::log10(std::max(amplitude, SilentAmplitude)); }

// Messages are packed with the status in the low byte and the data bytes above it: key 60 at
// velocity 100 is 0x643C90. The key is released only after the last block, so Mono holds no
// release phase.
void RenderNote(SynthInstance& synth, uint8_t program, uint8_t key) {
    ResetSynthInstance(synth);
    SendSynthMessage(synth, 0xB0u | 91u << 8); // no reverb: the fall is the instrument's own
    SendSynthMessage(synth, 0xB0u | 93u << 8); // no chorus
    SendSynthMessage(synth, 0xC0u | uint32_t{program} << 8);
    SendSynthMessage(synth, 0x90u | uint32_t{key} << 8 | uint32_t{RenderVelocity} << 16);
    for (uint32_t at = 0; at < RenderFrames; at += SynthBlockFrames) {
        const uint32_t frames = std::min(SynthBlockFrames, RenderFrames - at);
        RenderSynthBlock(synth, Left, Right, frames);
        for (uint32_t i = 0; i < frames; ++i) Mono[at + i] = 0.5f * (Left[i] + Right[i]);
    }
    SendSynthMessage(synth, 0x80u | uint32_t{key} << 8);
}

// Measures the note in Mono; plan must be the one made over SpectrumIn and SpectrumOut.
SoundPrint PrintOfRender(fftw_plan plan) {
    SoundPrint print{};
    float amplitude[GmRenderMs];
    float loudest = 0.0f;
    for (uint32_t ms = 0; ms < GmRenderMs; ++ms) {
        double sum = 0.0;
        // RMS over each millisecond, 32 samples at a time.
        for (uint32_t i = 0; i < SamplesPerMs; ++i) sum += double{Mono[ms * SamplesPerMs + i]} * Mono[ms * SamplesPerMs + i];
        amplitude[ms] = static_cast<float>(std::sqrt(sum / SamplesPerMs));
        loudest = std::max(loudest, amplitude[ms]);
    }
    // The attack ends at the first millisecond within about 3 dB of the loudest (0.708). The
    // loudest one itself passes the test, and a silent render stops at 0.
    uint32_t attack = 0;
    while (attack + 1 < GmRenderMs && amplitude[attack] < loudest * 0.708f) ++attack;
    print.attackMs = static_cast<float>(attack);
    // Positive when the note decays: from 0.1 down to 0.01 is a fall of 20 dB.
    print.fallDb = loudest > 0.0f ? Db(loudest) - Db(amplitude[GmRenderMs - 1]) : 0.0f;
    for (uint32_t p = 0; p < EnvelopePointCount; ++p) {
        const uint32_t ms = std::min<uint32_t>(EnvelopePointMs[p], GmRenderMs - 1);
        print.levelDb[p] = loudest > 0.0f ? std::max(Db(amplitude[ms]) - Db(loudest), EnvelopeFloorDb) : EnvelopeFloorDb;
    }
    print.heldMs = static_cast<float>(GmRenderMs);
    // Keeps the window inside the render: an attack of 900 ms would start at sample 28800, but the
    // last possible start is 27904.
    const uint32_t start = std::min(attack * SamplesPerMs, RenderFrames - SpectrumWindow);
    // A Hann window fades both ends to zero, so that the cut edges do not smear energy across the
    // bands.
    for (uint32_t n = 0; n < SpectrumWindow; ++n)
        SpectrumIn[n] = Mono[start + n] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (SpectrumWindow - 1)));
    fftw_execute(plan);
    double power[MelBandCount] = {};
    // Bins are 7.8125 Hz apart, so bin 128 is 1000 Hz. Bin 0, the constant offset, is left out, as
    // are frequencies for which MelBandOf gives a negative band.
    for (uint32_t bin = 1; bin <= SpectrumWindow / 2; ++bin) {
        const int32_t band = MelBandOf(static_cast<double>(bin) * RenderRate / SpectrumWindow);
        if (band >= 0) power[band] += SpectrumOut[bin][0] * SpectrumOut[bin][0] + SpectrumOut[bin][1] * SpectrumOut[bin][1];
    }
    FloorBands(power, print.band);
    return print;
}

bool CachePath(char* out, uint32_t size) {
    char folder[400];
    if (!UserCacheFolder(folder, sizeof folder)) return false;
    const int length = std::snprintf(out, size, "%s/gm-renders.bin", folder);
    // snprintf returns the length it needed, so a result of size or more means a truncated path,
    // which is refused.
    return length > 0 && static_cast<uint32_t>(length) < size;
}

bool CacheFits(const char* path, uint64_t size, int64_t modified) {
    return std::memcmp(Cache.magic, CacheMagic, sizeof CacheMagic) == 0 && Cache.fontSize == size &&
           Cache.fontModified == modified && std::strncmp(Cache.fontPath, path, FontPathSize) == 0;
}

} // namespace

bool MakeGmRenders(const char* path) {
    uint64_t size = 0;
    int64_t modified = 0;
    // The path must leave room for its terminator in fontPath. Failures return before Cache, Tried
    // or Ready is touched.
    if (path == nullptr || !FileVersion(path, size, modified) || std::strlen(path) >= FontPathSize) return false;
    SynthInstance synth{nullptr, nullptr, -1};
    if (!OpenSynthInstance(synth, RenderRate)) return false;
    if (!LoadSynthFontFile(synth, path)) {
        CloseSynthInstance(synth);
        return false;
    }
    // One plan serves all 640 renders, since it is bound to the same two arrays.
    const fftw_plan plan = fftw_plan_dft_r2c_1d(SpectrumWindow, SpectrumIn, SpectrumOut, FFTW_ESTIMATE);
    for (uint32_t program = 0; program < 128; ++program)
        for (uint32_t k = 0; k < GmRenderKeyCount; ++k) {
            RenderNote(synth, static_cast<uint8_t>(program), GmRenderKeys[k]);
            Cache.print[program][k] = PrintOfRender(plan);
        }
    fftw_destroy_plan(plan);
    CloseSynthInstance(synth);
    std::memcpy(Cache.magic, CacheMagic, sizeof CacheMagic);
    Cache.fontSize = size;
    Cache.fontModified = modified;
    // Clears the tail of any longer path stored earlier and leaves the copy below terminated.
    std::memset(Cache.fontPath, 0, FontPathSize);
    std::memcpy(Cache.fontPath, path, std::strlen(path));
    char cache[512];
    if (CachePath(cache, sizeof cache)) WriteCacheFile(cache, &Cache, sizeof Cache); // without it: made again next run
    // A direct call settles the outcome as well: GmRendersReady then returns true without looking
    // for a SoundFont.
    Tried = true;
    Ready = true;
    return true;
}

bool GmRendersReady() {
    if (Tried) return Ready;
    // Set before the checks, so that a missing SoundFont also counts as decided.
    Tried = true;
    const char* font = FindGmSoundFont();
    uint64_t size = 0;
    int64_t modified = 0;
    if (font == nullptr || !FileVersion(font, size, modified)) return false;
    char cache[512];
    // Reading overwrites Cache even when the file turns out not to fit; Ready stays false until
    // the renders are made anew.
    if (CachePath(cache, sizeof cache) && ReadCacheFile(cache, &Cache, sizeof Cache) && CacheFits(font, size, modified)) {
        Ready = true;
        return true;
    }
    Ready = SynthLibraryAvailable() && MakeGmRenders(font);
    return Ready;
}

// The reference points into Cache, so a later render or cache read changes what it shows. Program
// 130 wraps to 2, and a key index out of range takes the first key.
const SoundPrint& GmRender(uint8_t program, uint32_t keyIndex) {
    return Cache.print[program & 0x7F][keyIndex < GmRenderKeyCount ? keyIndex : 0];
}

uint8_t NearestGmProgram(const SoundPrint& sound, uint8_t medianKey, uint8_t rulesProgram) {
    uint32_t key = 0;
    // A tie keeps the lower key: median key 66 is 6 from both 60 and 72 and takes 60.
    for (uint32_t k = 1; k < GmRenderKeyCount; ++k)
        if (std::abs(GmRenderKeys[k] - medianKey) < std::abs(GmRenderKeys[key] - medianKey)) key = k;
    const RuleFamily family = RuleFamilyOf(rulesProgram);
    // The search starts from the rules' own program, and only a strictly smaller distance replaces
    // it, so a tie leaves the rules' choice standing.
    uint8_t best = rulesProgram & 0x7F;
    float nearest = SoundDistance(sound, GmRender(best, key));
    for (uint32_t program = 0; program < 128; ++program) {
        if (RuleFamilyOf(static_cast<uint8_t>(program)) != family) continue;
        const float distance = SoundDistance(sound, GmRender(static_cast<uint8_t>(program), key));
        if (distance < nearest) {
            nearest = distance;
            best = static_cast<uint8_t>(program);
        }
    }
    return best;
}

// Cache keeps its contents; only the decision is dropped, so the next call goes through the cache
// file or a new render.
void ForgetGmRenders() {
    Tried = false;
    Ready = false;
}
