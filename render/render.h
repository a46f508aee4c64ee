// The render pass and the wave mixer.
#pragma once

#include <cstdint>
#include <mutex>

#include "render/mix_block.h"

extern int32_t MixBuffer[MixBufferSize];
extern int16_t SineTable[1024];
extern std::mutex RenderLock; // the one lock

void RenderInit();
void RenderPass();
void StartPreview(uint32_t source);
void StartTune();

// ----- The wave renderers' state.

// A voice of the sampled-audio renderer; the preview uses the same record
// (its volume field is unused: the preview plays at volume 128).
struct SampleVoice {
    int32_t position;      // index into the SampleBuffer
    uint32_t fraction;     // 2^32 = one sample
    int32_t stepWhole;
    uint32_t stepFraction;
    int32_t loopStart;
    int32_t end;           // one past the last sample to play
    int32_t loopLength;    // 0: the sample does not loop
    int32_t volume;        // -256..256
};

struct SineVoice {
    uint32_t phase;        // 0..1023, index into SineTable
    uint32_t fraction;
    uint32_t stepWhole;
    uint32_t stepFraction;
    uint32_t remaining;    // key-on time left in sample units; 0xFFFFFFFF = unlimited
    uint32_t countWhole;
    uint32_t countFraction;
    uint32_t countAccum;
    int32_t amplitude;     // -256..256; 0 = silent and skipped
};

struct TuneToneState {
    uint32_t phase;
    uint32_t fraction;
    uint32_t stepWhole;
    uint32_t stepFraction;
};

// The event timing of one event-timed renderer.
struct EventTimer {
    uint32_t passClock;    // event time of the output sample being made
    uint32_t passWhole;
    uint32_t passRemainder;
    uint32_t remainderAccum;
    uint32_t nextStamp;
};

constexpr uint32_t PreviewPitch = 0x800;
constexpr int32_t PreviewVolume = 128;
constexpr int32_t TuneVolume = 128;
constexpr uint32_t SampleStepCap = 0x80000; // 16 samples per output sample

extern SampleVoice SampleVoices[8];
extern SineVoice SineVoices[8];
extern SampleVoice PreviewVoice;
extern TuneToneState TuneTone;
extern EventTimer SampleTimer;
extern EventTimer SineTimer;

// The renderers of one block, each adding `samples` output samples (1 to
// MixBufferSize) into MixBuffer. The two event-timed ones render the interval
// from RenderedPosition to playPosition; RenderPass runs them with the lock
// held and the wave device open.
void RenderSampledAudio(uint32_t samples, uint32_t playPosition);
void RenderSine(uint32_t samples, uint32_t playPosition);
void RenderPreview(uint32_t samples);
void RenderTune(uint32_t samples);

// V of a pitch: (pitch * 256000 mod 2^32) div MixRate; the step in samples
// per output sample is V / 32768.
uint32_t SampleStepValue(uint32_t pitch);
// The voice volume from VOL(L) and VOL(R): |L| + |R| with the sign of L.
int32_t VoiceVolume(int8_t left, int8_t right);

// Converts the first `samples` MixBuffer entries into the device format (16-bit
// little-endian, or unsigned 8-bit) at out; returns the bytes written.
uint32_t ConvertBlock(uint32_t samples, bool eightBit, uint8_t* out);
// The device's stereo frames: the mono renderers' MixBuffer on both sides
// plus the S-DSP's ChipMix (render/chip_playback.h), saturated the same way;
// returns the bytes written.
uint32_t ConvertStereoBlock(uint32_t samples, bool eightBit, uint8_t* out);

// Batch conversion drops the event log's oldest entries once every reader
// has passed them (render/log_recycling.h). The lowest log position among the
// cursors the render pass moves (those of the outputs it runs), EventCount
// when it moves none; and the cursors' positions moved back by the entries
// dropped, a cursor of an output that does not run first carried forward to
// the kept entries. Both with RenderLock held.
uint32_t LowestRenderedLogPosition();
void RenderCursorsDropped(uint32_t entries);

// Forgets the samples decoded for entries the start-up scan did not read
// (the late directory's): for a new capture and for tests.
void ForgetLateSamples();

// Zeroes the voices, the preview, the tone, the timers, the mix buffer and
// every cursor: for tests.
void ResetRenderState();
