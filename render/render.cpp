// The render pass: one block of wave audio per frame, then the MIDI outputs;
// and the start-up of the render side.
#include "render/render.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/globals.h"
#include "devices/builtin_synth.h"
#include "devices/wave.h"
#include "dsp/event_log.h"
#include "render/chip_playback.h"
#include "render/cursor.h"
#include "render/midi/midi_translate.h"

int32_t MixBuffer[MixBufferSize];
std::mutex RenderLock;

namespace {

// Drops the selection of outputs whose device did not open; with nothing
// left, selects one default output.
void ReconcileOutputs() {
    struct Requirement {
        uint8_t device;
        uint32_t flags;
    };
    constexpr Requirement Requirements[] = {
        {OS::Fm, GF::Fm},
        {OS::Gm, GF::Gm},
        {OS::Mpu, GF::Mpu},
        {OS::Wave, GF::Audio | GF::Sine | GF::Dls | GF::Tune},
    };
    for (const Requirement& requirement : Requirements)
        if (!HasOutputs(requirement.device)) ClearFlags(GlobalFlags, requirement.flags);

    constexpr uint32_t Selection = GF::Fm | GF::Audio | GF::Sine | GF::Dls | GF::Gm | GF::Mpu;
    if ((GlobalFlags.load(std::memory_order_acquire) & Selection) != 0) return;
    constexpr Requirement Defaults[] = {
        {OS::Wave, GF::Audio},
        {OS::Gm, GF::Gm},
        {OS::Fm, GF::Fm},
        {OS::Mpu, GF::Mpu},
    };
    for (const Requirement& fallback : Defaults) {
        if (HasOutputs(fallback.device)) {
            SetFlags(GlobalFlags, fallback.flags);
            return;
        }
    }
}

void ZeroVoices() {
    std::memset(SampleVoices, 0, sizeof SampleVoices);
    std::memset(SineVoices, 0, sizeof SineVoices);
}

// Mixes the wave renderers into the block; returns its sample count. The
// block is finished (FinishWaveBlock) after the MIDI outputs have run.
uint32_t MixWaveBlock(uint32_t playPosition) {
    const uint32_t requested = BlockSize();
    const uint32_t samples = requested < MixBufferSize ? requested : MixBufferSize;
    PassSamples = samples;
    std::memset(MixBuffer, 0, sizeof MixBuffer);
    std::memset(ChipMix, 0, sizeof ChipMix);
    if (samples == 0) return 0;
    // Each renderer runs only while its bit is set; the DLS output sounds
    // through the built-in synthesizer. The sampled audio is the S-DSP's, in
    // stereo; the others are mono, heard on both sides.
    if (HasFlags(GlobalFlags, GF::Audio)) RenderChipAudio(samples, playPosition);
    if (HasFlags(GlobalFlags, GF::Preview)) RenderPreview(samples);
    if (HasFlags(GlobalFlags, GF::Sine)) RenderSine(samples, playPosition);
    if (HasFlags(GlobalFlags, GF::Tune)) RenderTune(samples);
    return samples;
}

// The built-in synthesizer's audio, with the messages of this pass, joins the
// block; then the block goes to the device.
void FinishWaveBlock(uint32_t samples) {
    if (samples == 0) return;
    MixBuiltInSynths(MixBuffer, samples);
    ConvertStereoBlock(samples, HasOutputs(OS::Force8Bit), WaveRing + WriteOffset);
    SubmitBlock();
}

// Whether the render pass moves a cursor: that of an output it runs.
bool RenderPassMoves(const ReplayCursor* cursor) {
    const bool waveOpen = HasOutputs(OS::Wave);
    // The sampled audio plays the S-DSP from the DSP write log: the sample
    // cursor stays where it is.
    if (cursor == &SampleCursor) return false;
    if (cursor == &SineCursor) return waveOpen && HasFlags(GlobalFlags, GF::Sine);
    return RenderPassMovesMidiCursor(cursor, waveOpen);
}

// Every cursor but the MIDI file's.
ReplayCursor* const RenderCursors[] = {&MasterCursor, &FmCursor, &SampleCursor, &MpuCursor,
                                       &SineCursor,   &GmCursor, &DlsCursor};

} // namespace

uint32_t LowestRenderedLogPosition() {
    uint32_t lowest = EventCount.load(std::memory_order_acquire);
    for (const ReplayCursor* cursor : RenderCursors)
        if (RenderPassMoves(cursor) && cursor->position < lowest) lowest = cursor->position;
    return lowest;
}

void RenderCursorsDropped(uint32_t entries) {
    // Cursors left behind are mostly copies of one another (set up alike and
    // never moved): each state is carried once.
    ReplayCursor before{};
    const ReplayCursor* carried = nullptr;
    for (ReplayCursor* cursor : RenderCursors) {
        if (cursor->position < entries) {
            if (carried != nullptr && std::memcmp(cursor, &before, sizeof before) == 0) {
                *cursor = *carried;
            } else {
                before = *cursor;
                CarryCursorTo(*cursor, entries);
                carried = cursor;
            }
        }
        cursor->position = cursor->position > entries ? cursor->position - entries : 0;
    }
}

uint32_t ConvertStereoBlock(uint32_t samples, bool eightBit, uint8_t* out) {
    if (samples > MixBufferSize) samples = MixBufferSize;
    for (uint32_t k = 0; k < samples; ++k) {
        for (uint32_t c = 0; c < 2; ++c) {
            const int32_t x = MixBuffer[k] + ChipMix[2 * k + c];
            const int32_t level = x < -32768 ? -32768 : x > 32767 ? 32767 : x;
            if (eightBit) {
                out[2 * k + c] = static_cast<uint8_t>((level + 32768) >> 8);
            } else {
                const auto bits = static_cast<uint16_t>(level);
                out[4 * k + 2 * c] = static_cast<uint8_t>(bits);
                out[4 * k + 2 * c + 1] = static_cast<uint8_t>(bits >> 8);
            }
        }
    }
    return (eightBit ? 2 : 4) * samples;
}

uint32_t ConvertBlock(uint32_t samples, bool eightBit, uint8_t* out) {
    if (samples > MixBufferSize) samples = MixBufferSize;
    uint32_t k = 0;
#if defined(__SSE2__)
    // Saturating packs: 32-bit to 16-bit is the 16-bit format; its high byte
    // plus 128 is (x + 32768) saturated to 0..65535, shifted right by 8.
    for (; k + 8 <= samples; k += 8) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(MixBuffer + k));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(MixBuffer + k + 4));
        const __m128i levels = _mm_packs_epi32(low, high);
        if (eightBit) {
            const __m128i bytes = _mm_packs_epi16(_mm_srai_epi16(levels, 8), _mm_setzero_si128());
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_xor_si128(bytes, _mm_set1_epi8(-128)));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k), levels);
        }
    }
#endif
    if (eightBit) {
        for (; k < samples; ++k) {
            int32_t level = MixBuffer[k] + 32768;
            level = level < 0 ? 0 : level > 65535 ? 65535 : level;
            out[k] = static_cast<uint8_t>(level >> 8);
        }
        return samples;
    }
    for (; k < samples; ++k) {
        const int32_t x = MixBuffer[k];
        const int32_t level = x < -32768 ? -32768 : x > 32767 ? 32767 : x;
        const uint16_t bits = static_cast<uint16_t>(level);
        out[2 * k] = static_cast<uint8_t>(bits);
        out[2 * k + 1] = static_cast<uint8_t>(bits >> 8);
    }
    return 2 * samples;
}

void RenderInit() {
    ForgetLateSamples();
    ReconcileOutputs();
    // The S-DSP starts with the capture, before the render thread, so that
    // the DSP write log has its reader from the start.
    if (HasOutputs(OS::Wave)) StartChipPlayback();
    // RenderLock is a std::mutex, ready since the program started.
    ZeroVoices();
    StartMidiOutputs();
    SetUpCursors();
}

void RenderPass() {
    const std::lock_guard<std::mutex> lock(RenderLock);
    const uint32_t playPosition = PlayPosition.load(std::memory_order_acquire);
    const bool waveOpen = HasOutputs(OS::Wave);
    const uint32_t samples = waveOpen ? MixWaveBlock(playPosition) : 0;

    UpdateMidiOutputs(playPosition, waveOpen);
    if (waveOpen) FinishWaveBlock(samples);

    RenderedPosition.store(playPosition, std::memory_order_release);
}

void ResetRenderState() {
    ZeroVoices();
    ResetChipPlayback();
    ForgetLateSamples();
    PreviewVoice = {};
    TuneTone = {};
    SampleTimer = {};
    SineTimer = {};
    std::memset(MixBuffer, 0, sizeof MixBuffer);
    ResetMidiOutputPresets();
    for (ReplayCursor* cursor :
         {&MasterCursor, &FmCursor, &SampleCursor, &MpuCursor, &SineCursor, &GmCursor, &MidiFileCursor, &DlsCursor})
        *cursor = ReplayCursor{};
}
