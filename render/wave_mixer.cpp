// The wave renderers: decoded samples and sine synthesis, both timed by the
// event log to the output sample, the sample preview and the test tone.
#include <cmath>
#include <numbers>

#include "common/dsp_registers.h"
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

uint8_t CursorRegister(const ReplayCursor& cursor, unsigned voice, DspRegister::Name name) {
    return cursor.registerImage[VoiceRegister(static_cast<int>(voice), name)];
}

uint32_t VoicePitch(const ReplayCursor& cursor, unsigned voice) {
    return CursorRegister(cursor, voice, DspRegister::VoicePitchLow) |
           static_cast<uint32_t>(CursorRegister(cursor, voice, DspRegister::VoicePitchHigh)) << 8;
}

int32_t CursorVolume(const ReplayCursor& cursor, unsigned voice) {
    return VoiceVolume(static_cast<int8_t>(CursorRegister(cursor, voice, DspRegister::VoiceVolumeLeft)),
                       static_cast<int8_t>(CursorRegister(cursor, voice, DspRegister::VoiceVolumeRight)));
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

// The late directory: samples whose source's directory entry is no longer the
// one the start-up scan read (the driver set DIR, or rewrote the entry, after
// start-up) play with the length and loop of the entry in force at their
// key-on. Each such entry is scanned and decoded once, when a key-on first
// meets it; render-side state, touched only with RenderLock held.
SampleRecord LateSamples[256];
SourceSet LateSampleKnown;

// The record a key-on of source plays now: the start-up scan's while the entry
// is the scanned one (nullptr), else that of the entry in force.
const SampleRecord* LateSample(uint8_t source) {
    const uint32_t entry = DirectoryEntry(source);
    if (entry == SampleTable[source].directoryEntry) return nullptr;
    SampleRecord& late = LateSamples[source];
    if (!LateSampleKnown.Has(source) || late.directoryEntry != entry) {
        bool valid = false;
        late = ScanSampleAt(entry, valid);
        DecodeSampleAt(entry, late);
        LateSampleKnown.Add(source);
    }
    return &late;
}

int32_t SampleAt(int32_t position) {
    return static_cast<uint32_t>(position) < SampleBufferSize ? SampleBuffer[position] : 0;
}

// A position with a 32-bit fraction held as one 64-bit value: a single add
// carries the fraction into the whole part, and the whole part wraps modulo
// 2^32 as a 32-bit value does.
uint64_t Joined(uint32_t whole, uint32_t fraction) { return static_cast<uint64_t>(whole) << 32 | fraction; }
uint32_t WholeOf(uint64_t joined) { return static_cast<uint32_t>(joined >> 32); }

// Adds count output samples of a group of N voices into out: voice j reads
// table[at[j] >> Shift], scales it by (x * volume[j]) >> 8 and advances by
// step[j]. Every index read must lie in the table. The voices' sum is added
// to out once per sample.
template <unsigned N, unsigned Shift>
void AddGroup(const int16_t* table, uint64_t* at, const uint64_t* step, const int32_t* volume, int32_t* out,
              uint32_t count) {
    uint64_t local[N];
#pragma GCC unroll 4
    for (unsigned j = 0; j < N; ++j) local[j] = at[j];
    for (uint32_t i = 0; i < count; ++i) {
        int32_t sum = 0;
#pragma GCC unroll 4
        for (unsigned j = 0; j < N; ++j) {
            sum += (table[local[j] >> Shift] * volume[j]) >> 8;
            local[j] += step[j];
        }
        out[i] += sum;
    }
    for (unsigned j = 0; j < N; ++j) at[j] = local[j];
}

// The largest group mixed in one loop; more voices are mixed four at a time.
constexpr unsigned GroupSize = 4;

template <unsigned Shift>
void AddVoices(const int16_t* table, uint64_t* at, const uint64_t* step, const int32_t* volume, unsigned voices,
               int32_t* out, uint32_t count) {
    for (unsigned first = 0; first < voices; first += GroupSize) {
        const unsigned n = voices - first < GroupSize ? voices - first : GroupSize;
        uint64_t* const a = at + first;
        const uint64_t* const st = step + first;
        const int32_t* const vol = volume + first;
        switch (n) {
        case 1: AddGroup<1, Shift>(table, a, st, vol, out, count); break;
        case 2: AddGroup<2, Shift>(table, a, st, vol, out, count); break;
        case 3: AddGroup<3, Shift>(table, a, st, vol, out, count); break;
        default: AddGroup<4, Shift>(table, a, st, vol, out, count); break;
        }
    }
}

constexpr uint32_t NoCheck = 0xFFFFFFFFu;

// The number of samples that can be played from at without a look at the
// end: those up to and including the one whose advance reaches end (each
// earlier advance stays inside [position, end), since with a zero-fraction
// limit a whole part below end is an at below the limit). NoCheck when the
// step is 0; 0 when the position lies outside the SampleBuffer or is not
// below end, and the voice must go a sample at a time.
uint32_t SafeRun(uint64_t at, uint64_t step, int32_t end) {
    const int32_t from = static_cast<int32_t>(WholeOf(at));
    if (from < 0 || from >= end || end > static_cast<int32_t>(SampleBufferSize)) return 0;
    if (step == 0) return NoCheck;
    const uint64_t below = (Joined(static_cast<uint32_t>(end), 0) - 1 - at) / step;
    return below < NoCheck ? static_cast<uint32_t>(below + 1) : NoCheck;
}

// After an advance: a position at or past end wraps back into the loop;
// false when the sample does not loop and so has ended.
bool CheckEnd(uint64_t& at, int32_t& end, const SampleVoice& voice) {
    const int32_t position = static_cast<int32_t>(WholeOf(at));
    if (position < end) return true;
    if (voice.loopLength <= 0) return false;
    const uint32_t wrapped =
        static_cast<uint32_t>(position) - static_cast<uint32_t>(end) + static_cast<uint32_t>(voice.loopStart);
    end = static_cast<int32_t>(static_cast<uint32_t>(voice.loopStart) + static_cast<uint32_t>(voice.loopLength));
    at = Joined(wrapped, static_cast<uint32_t>(at));
    return true;
}

// Plays up to count samples of voice, adding (sample * volume) >> 8 to out
// when audible; false once a one-shot sample has played to its end (the rest
// of the span then gets nothing from it).
bool MixSampleSpan(SampleVoice& voice, int32_t volume, bool audible, int32_t* out, uint32_t count) {
    uint64_t at = Joined(static_cast<uint32_t>(voice.position), voice.fraction);
    const uint64_t step = Joined(static_cast<uint32_t>(voice.stepWhole), voice.stepFraction);
    int32_t end = voice.end;
    bool playing = true;
    for (uint32_t i = 0; i < count;) {
        const uint32_t run = SafeRun(at, step, end);
        if (run != 0) {
            const uint32_t length = run < count - i ? run : count - i;
            if (audible)
                AddVoices<32>(SampleBuffer, &at, &step, &volume, 1, out + i, length);
            else
                at += step * length;
            i += length;
        } else {
            const int32_t sample = SampleAt(static_cast<int32_t>(WholeOf(at)));
            at += step;
            if (audible) out[i] += (sample * volume) >> 8;
            ++i;
        }
        if (!CheckEnd(at, end, voice)) {
            playing = false;
            break;
        }
    }
    voice.position = static_cast<int32_t>(WholeOf(at));
    voice.fraction = static_cast<uint32_t>(at);
    voice.end = end;
    return playing;
}

// A sine phase of 0..1023 with its 32-bit fraction, shifted to the top of a
// 64-bit value so that the wrap modulo 1024 is the 64-bit wrap of the add.
constexpr unsigned SineShift = 54;
uint64_t SinePhase(uint32_t whole, uint32_t fraction) {
    return static_cast<uint64_t>(whole) << SineShift | static_cast<uint64_t>(fraction) << (SineShift - 32);
}

// ----- The two members of the event-timed family. Each gives its cursor and
// timer, and what key-on, key-off, a pitch write and the mix step do.

struct SampledAudio {
    static ReplayCursor& Cursor() { return SampleCursor; }
    static EventTimer& Timer() { return SampleTimer; }

    static void KeyOn(ReplayCursor& cursor, unsigned v) {
        cursor.keyOnState() = static_cast<uint8_t>(cursor.keyOnState() | VoiceBit(v));
        const uint8_t source = CursorRegister(cursor, v, DspRegister::VoiceSource);
        const SampleRecord* late = LateSample(source);
        if (late == nullptr && !SourceDecoded.Has(source)) {
            SourceDecoded.Add(source);
            DecodeSample(source);
        }
        SampleVoice& voice = SampleVoices[v];
        StartFromSample(voice, late != nullptr ? *late : SampleTable[source]);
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

    // The mix step over a span of output samples in which no event is due.
    // The audible voices whose positions lie inside their samples are mixed
    // together, in runs up to the next sample at which one of them reaches its
    // end; a voice that leaves that state (a muted voice from the start)
    // finishes the span on its own.
    static void MixSpan(ReplayCursor& cursor, int32_t* out, uint32_t count, uint8_t enabled) {
        const uint8_t active = cursor.keyOnState();
        unsigned index[8];
        uint64_t at[8];
        uint64_t step[8];
        int32_t volume[8];
        int32_t end[8];
        uint32_t left[8];
        unsigned voices = 0;
        const auto finishAlone = [&](unsigned v, uint32_t from) {
            SampleVoice& voice = SampleVoices[v];
            if (!MixSampleSpan(voice, voice.volume, (enabled & VoiceBit(v)) != 0, out + from, count - from))
                KeyOff(cursor, v);
        };
        for (unsigned v = 0; v < 8; ++v) {
            if ((active & VoiceBit(v)) == 0) continue;
            const SampleVoice& voice = SampleVoices[v];
            const uint64_t position = Joined(static_cast<uint32_t>(voice.position), voice.fraction);
            const uint64_t advance = Joined(static_cast<uint32_t>(voice.stepWhole), voice.stepFraction);
            const uint32_t run = SafeRun(position, advance, voice.end);
            if ((enabled & VoiceBit(v)) == 0 || run == 0) {
                finishAlone(v, 0);
                continue;
            }
            index[voices] = v;
            at[voices] = position;
            step[voices] = advance;
            volume[voices] = voice.volume;
            end[voices] = voice.end;
            left[voices] = run;
            ++voices;
        }
        const auto store = [&](unsigned j) {
            SampleVoice& voice = SampleVoices[index[j]];
            voice.position = static_cast<int32_t>(WholeOf(at[j]));
            voice.fraction = static_cast<uint32_t>(at[j]);
            voice.end = end[j];
        };
        for (uint32_t i = 0; i < count && voices != 0;) {
            uint32_t run = count - i;
            for (unsigned j = 0; j < voices; ++j)
                if (left[j] < run) run = left[j];
            AddVoices<32>(SampleBuffer, at, step, volume, voices, out + i, run);
            i += run;
            for (unsigned j = 0; j < voices;) {
                if (left[j] != NoCheck) left[j] -= run;
                if (left[j] != 0) {
                    ++j;
                    continue;
                }
                const bool playing = CheckEnd(at[j], end[j], SampleVoices[index[j]]);
                if (playing) left[j] = SafeRun(at[j], step[j], end[j]);
                if (playing && left[j] != 0) {
                    ++j;
                    continue;
                }
                // The voice leaves the group: it has ended, or it goes on alone.
                store(j);
                if (!playing)
                    KeyOff(cursor, index[j]);
                else if (i < count)
                    finishAlone(index[j], i);
                --voices;
                index[j] = index[voices];
                at[j] = at[voices];
                step[j] = step[voices];
                volume[j] = volume[voices];
                end[j] = end[voices];
                left[j] = left[voices];
            }
        }
        for (unsigned j = 0; j < voices; ++j) store(j);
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
        const uint8_t source = CursorRegister(cursor, v, DspRegister::VoiceSource);
        const SampleRecord* late = LateSample(source);
        const SampleRecord& sample = late != nullptr ? *late : SampleTable[source];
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

    // Over a keyed-on stretch in which the countdown cannot key the note off
    // the tone is played in one run and the countdown advanced in one step;
    // the rest (the sample that keys off, a released tone to the end of its
    // period) goes a sample at a time.
    // Audible voices held over the whole span are mixed together after the
    // others.
    static void MixSpan(ReplayCursor& cursor, int32_t* out, uint32_t count, uint8_t enabled) {
        unsigned index[8];
        uint64_t phases[8];
        uint64_t steps[8];
        int32_t amplitudes[8];
        unsigned voices = 0;
        for (unsigned v = 0; v < 8; ++v) {
            if (SineVoices[v].amplitude == 0) continue;
            SineVoice& voice = SineVoices[v];
            const bool audible = (enabled & VoiceBit(v)) != 0;
            bool keyedOn = (cursor.keyOnState() & VoiceBit(v)) != 0;
            const int32_t amplitude = voice.amplitude;
            uint32_t remaining = voice.remaining;
            uint32_t countAccum = voice.countAccum;
            const uint32_t countWhole = voice.countWhole;
            const uint32_t countFraction = voice.countFraction;
            uint64_t at = Joined(voice.phase, voice.fraction);
            const uint64_t step = Joined(voice.stepWhole, voice.stepFraction);
            // Without a countdown step (an unlimited note) remaining never
            // changes, and only a remaining of 0 would key the note off.
            const bool counting = (countWhole | countFraction) != 0 || remaining == 0;
            uint32_t held = 0;
            if (keyedOn) {
                held = count;
                if (counting) {
                    // Each sample takes at most countWhole + 1 from remaining,
                    // and the note stays keyed on while remaining exceeds what
                    // has been taken.
                    const uint64_t safe = remaining == 0 ? 0 : (remaining - 1u) / (static_cast<uint64_t>(countWhole) + 1);
                    if (safe < held) held = static_cast<uint32_t>(safe);
                    const uint64_t fractions = countAccum + static_cast<uint64_t>(countFraction) * held;
                    countAccum = static_cast<uint32_t>(fractions);
                    remaining -= static_cast<uint32_t>(static_cast<uint64_t>(countWhole) * held + (fractions >> 32));
                }
                if (held != 0) {
                    uint64_t phase = SinePhase(WholeOf(at), static_cast<uint32_t>(at));
                    const uint64_t phaseStep = SinePhase(WholeOf(step), static_cast<uint32_t>(step));
                    if (audible && held == count) {
                        voice.remaining = remaining;
                        voice.countAccum = countAccum;
                        index[voices] = v;
                        phases[voices] = phase;
                        steps[voices] = phaseStep;
                        amplitudes[voices] = amplitude;
                        ++voices;
                        continue;
                    }
                    if (audible)
                        AddVoices<SineShift>(SineTable, &phase, &phaseStep, &amplitude, 1, out, held);
                    else
                        phase += phaseStep * held;
                    at = Joined(static_cast<uint32_t>(phase >> SineShift), static_cast<uint32_t>(phase >> (SineShift - 32)));
                }
            }
            for (uint32_t i = held; i < count; ++i) {
                const int32_t sample = SineTable[WholeOf(at) & SinePhaseMask];
                at += step;
                // A released tone ends at the end of its period, after this sample.
                const bool ends = !keyedOn && WholeOf(at) >= SineLength;
                at &= Joined(SinePhaseMask, 0xFFFFFFFFu);
                if (audible) out[i] += (sample * amplitude) >> 8;
                if (counting) {
                    // Keyed off once the note has lasted as long as its
                    // one-shot sample would play.
                    const uint32_t before = countAccum;
                    countAccum += countFraction;
                    const uint64_t taken = static_cast<uint64_t>(countWhole) + (countAccum < before ? 1 : 0);
                    if (remaining <= taken) keyedOn = false;
                    remaining = static_cast<uint32_t>(remaining - taken);
                }
                if (ends) {
                    voice.amplitude = 0;
                    break;
                }
            }
            voice.phase = WholeOf(at);
            voice.fraction = static_cast<uint32_t>(at);
            voice.remaining = remaining;
            voice.countAccum = countAccum;
            if (!keyedOn) KeyOff(cursor, v);
        }
        AddVoices<SineShift>(SineTable, phases, steps, amplitudes, voices, out, count);
        for (unsigned j = 0; j < voices; ++j) {
            SineVoice& voice = SineVoices[index[j]];
            voice.phase = static_cast<uint32_t>(phases[j] >> SineShift);
            voice.fraction = static_cast<uint32_t>(phases[j] >> (SineShift - 32));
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
            if (reg == DspRegister::KeyOn) {
                for (unsigned v = 0; v < 8; ++v)
                    if ((value & VoiceBit(v)) != 0) Renderer::KeyOn(cursor, v);
            } else if (reg == DspRegister::KeyOff) {
                for (unsigned v = 0; v < 8; ++v)
                    if ((value & VoiceBit(v)) != 0) Renderer::KeyOff(cursor, v);
            } else {
                cursor.registerImage[reg] = value;
                const DspRegister::Name name = VoiceRegisterName(reg);
                const bool pitch = name == DspRegister::VoicePitchLow || name == DspRegister::VoicePitchHigh;
                if (pitch && Renderer::Slides(ReplayFlags.load(std::memory_order_acquire)))
                    Renderer::Retune(cursor, static_cast<unsigned>(VoiceOfRegister(reg)));
            }
        }
        ++cursor.position;
    }
}

// The end of the span that starts at output sample k: the first later sample
// whose event time has passed nextStamp, or samples. The timer is left at the
// end sample (at the last sample when the span runs to the end of the block).
// Sample j has the event time base + floor((j + 1) * forward / samples), which
// grows with j unless it wraps past 2^32; then the samples are stepped through
// one at a time.
uint32_t SpanEnd(EventTimer& timer, uint32_t k, uint32_t samples, uint32_t base, uint32_t forward) {
    uint32_t end = k + 1;
    if (static_cast<uint64_t>(base) + forward > 0xFFFFFFFFu) {
        for (; end < samples; ++end) {
            timer.remainderAccum += timer.passRemainder;
            timer.passClock += timer.passWhole;
            if (timer.remainderAccum >= samples) {
                timer.remainderAccum -= samples;
                ++timer.passClock;
            }
            if (timer.nextStamp < timer.passClock) break;
        }
        return end;
    }
    if (end >= samples) return end;
    if (timer.nextStamp >= base) {
        // The event time exceeds nextStamp once (j + 1) * forward reaches
        // (nextStamp - base + 1) * samples.
        uint64_t first = samples;
        if (forward != 0) {
            const uint64_t needed = (static_cast<uint64_t>(timer.nextStamp - base) + 1) * samples;
            first = (needed + forward - 1) / forward - 1;
        }
        if (first > end) end = first < samples ? static_cast<uint32_t>(first) : samples;
    }
    const uint32_t at = end < samples ? end : samples - 1;
    const uint32_t scaled = (at + 1) * timer.passRemainder;
    timer.passClock = base + timer.passWhole * (at + 1) + scaled / samples;
    timer.remainderAccum = scaled % samples;
    return end;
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
        const uint32_t end = SpanEnd(timer, k, samples, base, forward);
        Renderer::MixSpan(cursor, MixBuffer + k, end - k, MuteMask.load(std::memory_order_relaxed));
        if (end >= samples) return;
        ProcessEvents<Renderer>(cursor, timer);
        k = end;
    }
}

} // namespace

void ForgetLateSamples() { LateSampleKnown.Clear(); }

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
