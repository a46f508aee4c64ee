// The sampled audio (as): the S-DSP played from the DSP write log at the play
// position, in stereo at the sound card's rate. A block covers the ticks the
// render pass advances over; the S-DSP makes the block's time at its own
// 32 kHz (resampled to the card's rate where that differs) and the writes of
// those ticks land at their places within it, so a tempo change moves the
// writes closer or further apart and leaves the pitch alone. A seek, a jump
// and reverse play (every block of it a jump back) start from the snapshot of
// the S-DSP taken at or before the position, four a second of play, and run it
// forward to the position; muted voices are muted inside the S-DSP (their
// echo too).
#pragma once

#include <cstdint>

#include "render/mix_block.h"

// The stereo mix of the S-DSP for the block: left, right, per device sample.
extern int32_t ChipMix[2 * MixBufferSize];

// The S-DSP at the capture's start (RenderInit).
void StartChipPlayback();
// Adds `samples` device samples of the S-DSP into ChipMix for the interval
// from RenderedPosition to playPosition (RenderPass, with the lock held).
void RenderChipAudio(uint32_t samples, uint32_t playPosition);
// Whether the render pass reads the DSP write log (then nothing may drop
// from it).
bool ChipPlaybackReadsWrites();

// For tests.
void ResetChipPlayback();
