// The wave renderers: decoded samples and sine synthesis, both timed by the
// event log to the output sample, the sample preview and the test tone.
#include <cmath>
#include <numbers>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/samples.h"
#include "render/cursor.h"
#include "render/render.h"

int16_t SineTable[1024];
SampleVoice SampleVoices[8];
SineVoice SineVoices[8];
SampleVoice PreviewVoice;
TuneToneState TuneTone;
EventTimer SampleTimer;
EventTimer SineTimer;

namespace {

constexpr uint32_t NoStamp = 0xFFFFFFFFu;
constexpr uint32_t Unlimited = 0xFFFFFFFFu;
constexpr uint32_t SineLength = 1024;
constexpr uint32_t SinePhaseMask = SineLength - 1;
constexpr uint32_t SineVoiceHertz = 440;

// The table is a constant of the program; it is filled before main runs.
const bool SineTableFilled = [] {
    for (uint32_t i = 0; i < SineLength; ++i)
        SineTable[i] = static_cast<int16_t>(std::lround(16384.0 * std::sin(2.0 * std::numbers::pi * i / SineLength)));
    return true;
}();

uint32_t MixRateDivisor() { return MixRate != 0 ? MixRate : 1; }

uint32_t VoicePitch(const ReplayCursor& cursor, unsigned voice) {
    return cursor.registerImage[16 * voice + 2] | static_cast<uint32_t>(cursor.registerImage[16 * voice + 3]) << 8;
}

int32_t CursorVolume(const ReplayCursor& cursor, unsigned voice) {
    return VoiceVolume(static_cast<int8_t>(cursor.registerImage[16 * voice]),
                       static_cast<int8_t>(cursor.registerImage[16 * voice + 1]));
}

uint8_t VoiceBit(unsigned voice) { return static_cast<uint8_t>(1u << voice); }

// Adds a step with a 32-bit fraction to a position; the carry of the
// fraction moves the whole part on by one.
template <typename Whole>
void Advance(Whole& whole, uint32_t& fraction, Whole stepWhole, uint32_t stepFraction) {
    const uint32_t before = fraction;
    fraction += stepFraction;
    whole = static_cast<Whole>(static_cast<uint32_t>(whole) + static_cast<uint32_t>(stepWhole) +
                               (fraction < before ? 1u : 0u));
}

void SetSampleStep(SampleVoice& voice, uint32_t value) {
    voice.stepWhole = static_cast<int32_t>(value >> 15);
    voice.stepFraction = value << 17;
}

// Starts voice from the start of a sample's decoded data.
void StartFromSample(SampleVoice& voice, const SampleRecord& sample) {
    voice.position = static_cast<int32_t>(sample.bufferStart);
    voice.loopStart = static_cast<int32_t>(sample.bufferLoop);
    voice.end = static_cast<int32_t>(sample.bufferStart + sample.length);
    voice.loopLength = static_cast<int32_t>(sample.loopLength);
    voice.fraction = 0;
}

int32_t SampleAt(int32_t position) {
    return static_cast<uint32_t>(position) < SampleBufferSize ? SampleBuffer[position] : 0;
}

// A position with a 32-bit fraction held as one 64-bit value: a single add
// carries the fraction into the whole part, and the whole part wraps modulo
// 2^32 as a 32-bit value does.
uint64_t Joined(uint32_t whole, uint32_t fraction) { return static_cast<uint64_t>(whole) << 32 | fraction; }
uint32_t WholeOf(uint64_t joined) { return static_cast<uint32_t>(joined >> 32); }

// Plays up to count samples of voice, adding (sample * volume) >> 8 to out
// when audible; false once a one-shot sample has played to its end (the rest
// of the span then gets nothing from it).
bool MixSampleSpan(SampleVoice& voice, int32_t volume, bool audible, int32_t* out, uint32_t count) {
    uint64_t at = Joined(static_cast<uint32_t>(voice.position), voice.fraction);
    const uint64_t step = Joined(static_cast<uint32_t>(voice.stepWhole), voice.stepFraction);
    int32_t end = voice.end;
    bool playing = true;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t sample = SampleAt(static_cast<int32_t>(WholeOf(at)));
        at += step;
        if (audible) out[i] += (sample * volume) >> 8;
        const int32_t position = static_cast<int32_t>(WholeOf(at));
        if (position < end) continue;
        if (voice.loopLength <= 0) {
            playing = false;
            break;
        }
        const uint32_t wrapped = static_cast<uint32_t>(position) - static_cast<uint32_t>(end) +
                                 static_cast<uint32_t>(voice.loopStart);
        end = static_cast<int32_t>(static_cast<uint32_t>(voice.loopStart) + static_cast<uint32_t>(voice.loopLength));
        at = Joined(wrapped, static_cast<uint32_t>(at));
    }
    voice.position = static_cast<int32_t>(WholeOf(at));
    voice.fraction = static_cast<uint32_t>(at);
    voice.end = end;
    return playing;
}

// ----- The two members of the event-timed family. Each gives its cursor and
// timer, and what key-on, key-off, a pitch write and the mix step do.

struct SampledAudio {
    static ReplayCursor& Cursor() { return SampleCursor; }
    static EventTimer& Timer() { return SampleTimer; }

    static void KeyOn(ReplayCursor& cursor, unsigned v) {
        cursor.keyOnState() = static_cast<uint8_t>(cursor.keyOnState() | VoiceBit(v));
        const uint8_t source = cursor.registerImage[16 * v + 4];
        if (!SourceDecoded.Has(source)) {
            SourceDecoded.Add(source);
            DecodeSample(source);
        }
        SampleVoice& voice = SampleVoices[v];
        StartFromSample(voice, SampleTable[source]);
        const uint32_t value = SampleStepValue(VoicePitch(cursor, v));
        SetSampleStep(voice, value < SampleStepCap ? value : SampleStepCap);
        voice.volume = CursorVolume(cursor, v);
    }

    static void KeyOff(ReplayCursor& cursor, unsigned v) {
        cursor.keyOnState() = static_cast<uint8_t>(cursor.keyOnState() & ~VoiceBit(v));
    }

    static bool Slides(uint32_t replayFlags) { return (replayFlags & RF::PitchSlide) != 0; }

    static void Retune(const ReplayCursor& cursor, unsigned v) {
        const uint32_t value = SampleStepValue(VoicePitch(cursor, v));
        SetSampleStep(SampleVoices[v], value < SampleStepCap ? value : SampleStepCap);
    }

    // The mix step over a span of output samples in which no event is due;
    // each voice is independent of the others, so a span is mixed voice by
    // voice with the voice's state held locally.
    static void MixSpan(ReplayCursor& cursor, int32_t* out, uint32_t count, uint8_t enabled) {
        const uint8_t active = cursor.keyOnState();
        for (unsigned v = 0; v < 8; ++v) {
            if ((active & VoiceBit(v)) == 0) continue;
            SampleVoice& voice = SampleVoices[v];
            if (!MixSampleSpan(voice, voice.volume, (enabled & VoiceBit(v)) != 0, out, count)) KeyOff(cursor, v);
        }
    }
};

struct SineSynthesis {
    static ReplayCursor& Cursor() { return SineCursor; }
    static EventTimer& Timer() { return SineTimer; }

    static void SetCountdown(SineVoice& voice, uint32_t pitch) {
        const uint32_t value = SampleStepValue(pitch);
        voice.countWhole = value >> 15;
        voice.countFraction = value << 17;
    }

    static void SetPhaseStep(SineVoice& voice, uint32_t pitch) {
        const uint32_t step = ((SineVoiceHertz * pitch) << 6) / MixRateDivisor();
        voice.stepWhole = step >> 8;
        voice.stepFraction = step << 24;
    }

    static void KeyOn(ReplayCursor& cursor, unsigned v) {
        cursor.keyOnState() = static_cast<uint8_t>(cursor.keyOnState() | VoiceBit(v));
        const SampleRecord& sample = SampleTable[cursor.registerImage[16 * v + 4]];
        SineVoice& voice = SineVoices[v];
        const uint32_t pitch = VoicePitch(cursor, v);
        if (sample.loopLength != 0) {
            voice.remaining = Unlimited;
            voice.countWhole = 0;
            voice.countFraction = 0;
        } else {
            voice.remaining = sample.length;
            voice.countAccum = 0;
            SetCountdown(voice, pitch);
        }
        voice.fraction = 0;
        SetPhaseStep(voice, pitch);
        voice.amplitude = CursorVolume(cursor, v);
    }

    static void KeyOff(ReplayCursor& cursor, unsigned v) {
        cursor.keyOnState() = static_cast<uint8_t>(cursor.keyOnState() & ~VoiceBit(v));
    }

    static bool Slides(uint32_t replayFlags) { return (replayFlags & RF::PitchSlide) == 0; }

    static void Retune(const ReplayCursor& cursor, unsigned v) {
        SineVoice& voice = SineVoices[v];
        const uint32_t pitch = VoicePitch(cursor, v);
        if (voice.remaining != Unlimited) SetCountdown(voice, pitch);
        SetPhaseStep(voice, pitch);
    }

    static void MixSpan(ReplayCursor& cursor, int32_t* out, uint32_t count, uint8_t enabled) {
        for (unsigned v = 0; v < 8; ++v) {
            if (SineVoices[v].amplitude == 0) continue;
            SineVoice& voice = SineVoices[v];
            const bool audible = (enabled & VoiceBit(v)) != 0;
            bool keyedOn = (cursor.keyOnState() & VoiceBit(v)) != 0;
            const int32_t amplitude = voice.amplitude;
            uint64_t at = Joined(voice.phase, voice.fraction);
            const uint64_t step = Joined(voice.stepWhole, voice.stepFraction);
            // Without a countdown step (an unlimited note) remaining never
            // changes, and only a remaining of 0 would key the note off.
            const bool counting = (voice.countWhole | voice.countFraction) != 0 || voice.remaining == 0;
            uint32_t general = count;
            if (keyedOn && !counting) {
                // The common case of a held note: nothing can end it in this span.
                for (uint32_t i = 0; i < count; ++i) {
                    const int32_t sample = SineTable[WholeOf(at) & SinePhaseMask];
                    at = (at + step) & Joined(SinePhaseMask, 0xFFFFFFFFu);
                    if (audible) out[i] += (sample * amplitude) >> 8;
                }
                general = 0;
            }
            for (uint32_t i = 0; i < general; ++i) {
                const int32_t sample = SineTable[WholeOf(at) & SinePhaseMask];
                at += step;
                // A released tone ends at the end of its period, after this sample.
                const bool ends = !keyedOn && WholeOf(at) >= SineLength;
                at &= Joined(SinePhaseMask, 0xFFFFFFFFu);
                if (audible) out[i] += (sample * amplitude) >> 8;
                if (counting) {
                    // Keyed off once the note has lasted as long as its
                    // one-shot sample would play.
                    const uint32_t before = voice.countAccum;
                    voice.countAccum += voice.countFraction;
                    const uint64_t taken = static_cast<uint64_t>(voice.countWhole) + (voice.countAccum < before ? 1 : 0);
                    if (voice.remaining <= taken) keyedOn = false;
                    voice.remaining = static_cast<uint32_t>(voice.remaining - taken);
                }
                if (ends) {
                    voice.amplitude = 0;
                    break;
                }
            }
            voice.phase = WholeOf(at);
            voice.fraction = static_cast<uint32_t>(at);
            if (!keyedOn) KeyOff(cursor, v);
        }
    }
};

// ----- The event-timed renderer.

template <typename Renderer>
void ApplyMove(ReplayCursor& cursor, SeekResult move) {
    for (unsigned v = 0; v < 8; ++v)
        if ((move.keyedOff & VoiceBit(v)) != 0) Renderer::KeyOff(cursor, v);
    for (unsigned v = 0; v < 8; ++v)
        if ((cursor.newKeyOn & VoiceBit(v)) != 0) Renderer::KeyOn(cursor, v);
}

// Applies the log entries at the cursor up to the first stamp at or after the
// timer's passClock, which becomes nextStamp.
template <typename Renderer>
void ProcessEvents(ReplayCursor& cursor, EventTimer& timer) {
    for (;;) {
        const uint32_t count = EventCount.load(std::memory_order_acquire);
        if (cursor.position >= count || cursor.position >= EventLogSize) {
            timer.nextStamp = NoStamp;
            return;
        }
        const uint32_t entry = EventLog[cursor.position];
        if (entry < TimeStampLimit) {
            if (entry >= timer.passClock) {
                timer.nextStamp = entry;
                return;
            }
        } else {
            const uint8_t reg = static_cast<uint8_t>(entry & 0x7F);
            const uint8_t value = static_cast<uint8_t>(entry >> 8);
            if (reg == DSPREG::KON) {
                for (unsigned v = 0; v < 8; ++v)
                    if ((value & VoiceBit(v)) != 0) Renderer::KeyOn(cursor, v);
            } else if (reg == DSPREG::KOF) {
                for (unsigned v = 0; v < 8; ++v)
                    if ((value & VoiceBit(v)) != 0) Renderer::KeyOff(cursor, v);
            } else {
                cursor.registerImage[reg] = value;
                const uint8_t low = reg & 0x0F;
                if ((low == 2 || low == 3) && Renderer::Slides(ReplayFlags.load(std::memory_order_acquire)))
                    Renderer::Retune(cursor, reg >> 4);
            }
        }
        ++cursor.position;
    }
}

template <typename Renderer>
void RenderEventTimed(uint32_t samples, uint32_t playPosition) {
    if (samples == 0 || samples > MixBufferSize) return;
    ReplayCursor& cursor = Renderer::Cursor();
    EventTimer& timer = Renderer::Timer();
    const uint32_t rendered = RenderedPosition.load(std::memory_order_acquire);
    const uint32_t elapsed = playPosition - rendered;
    uint32_t base = rendered;
    if (elapsed > JumpThreshold) {
        ApplyMove<Renderer>(cursor, SeekCursor(cursor, playPosition));
        base = 0;
    } else if (cursor.time != rendered) {
        ApplyMove<Renderer>(cursor, SeekCursor(cursor, rendered));
    }
    cursor.time = playPosition;

    const uint32_t forward = static_cast<int32_t>(elapsed) < 0 ? 0 : elapsed;
    timer.passWhole = forward / samples;
    timer.passRemainder = forward % samples;
    timer.passClock = base + timer.passWhole;
    timer.remainderAccum = timer.passRemainder;

    ProcessEvents<Renderer>(cursor, timer);
    // Output sample k has the event time base + floor((k + 1) * E' / N); the
    // events stamped below it are applied before it is mixed. The block is
    // mixed in spans between the samples at which events are due.
    for (uint32_t k = 0;;) {
        uint32_t end = k + 1;
        for (; end < samples; ++end) {
            timer.remainderAccum += timer.passRemainder;
            timer.passClock += timer.passWhole;
            if (timer.remainderAccum >= samples) {
                timer.remainderAccum -= samples;
                ++timer.passClock;
            }
            if (timer.nextStamp < timer.passClock) break;
        }
        Renderer::MixSpan(cursor, MixBuffer + k, end - k, MuteMask.load(std::memory_order_relaxed));
        if (end >= samples) return;
        ProcessEvents<Renderer>(cursor, timer);
        k = end;
    }
}

} // namespace

uint32_t SampleStepValue(uint32_t pitch) { return (pitch * 256000u) / MixRateDivisor(); }

int32_t VoiceVolume(int8_t left, int8_t right) {
    return (left < 0) == (right < 0) ? left + right : left - right;
}

void RenderSampledAudio(uint32_t samples, uint32_t playPosition) {
    RenderEventTimed<SampledAudio>(samples, playPosition);
}

void RenderSine(uint32_t samples, uint32_t playPosition) { RenderEventTimed<SineSynthesis>(samples, playPosition); }

void StartPreview(uint32_t source) {
    if (source >= 256) return;
    const std::lock_guard<std::mutex> lock(RenderLock);
    DecodeSample(source);
    ClearFlags(GlobalFlags, GF::Preview);
    StartFromSample(PreviewVoice, SampleTable[source]);
    SetSampleStep(PreviewVoice, SampleStepValue(PreviewPitch));
    SetFlags(GlobalFlags, GF::Preview);
}

void RenderPreview(uint32_t samples) {
    if (samples > MixBufferSize) return;
    if (!MixSampleSpan(PreviewVoice, PreviewVolume, true, MixBuffer, samples)) ClearFlags(GlobalFlags, GF::Preview);
}

void StartTune() {
    const std::lock_guard<std::mutex> lock(RenderLock);
    TuneTone.phase = 0;
    TuneTone.fraction = 0;
    const uint32_t step = (TuneFrequency << 18) / MixRateDivisor();
    TuneTone.stepWhole = step >> 8;
    TuneTone.stepFraction = step << 24;
}

void RenderTune(uint32_t samples) {
    if (samples > MixBufferSize) return;
    for (uint32_t k = 0; k < samples; ++k) {
        MixBuffer[k] += (SineTable[TuneTone.phase & SinePhaseMask] * TuneVolume) >> 8;
        Advance(TuneTone.phase, TuneTone.fraction, TuneTone.stepWhole, TuneTone.stepFraction);
        TuneTone.phase &= SinePhaseMask;
    }
}
