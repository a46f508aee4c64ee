// The chip's sound: the S-DSP fed with the log of the driver's DSP writes at
// their times, on a sound RAM of its own. The audio file export drives it
// forward; it is one plain record, so that a copy of it is a snapshot.
//
// The RAM: the S-DSP reads its samples from the sound RAM and reads and
// writes its echo buffer there. It runs after the emulation, so its RAM is a
// copy kept in step with the emulation's at every run (the emulation's RAM
// as it stands when the audio is made, at most one emulation step ahead),
// except for the echo region: while echo writes are on, the bytes from ESA
// for EDL's length are the S-DSP's own and keep what its echo wrote. The
// emulation has an S-DSP of its own for what the driver sees there
// (spc700/echo_region), fed with the same writes at the same clocks, so
// both make the same echo; but the emulation's copy of the region is brought
// up to date only when the driver touches it, so the audio keeps its own.
// (A store of the driver into its echo region stays the emulation's: the
// audio's echo passes over it.)
#pragma once

#include <cstdint>

#include "sdsp/sdsp.h"

struct ChipAudio {
    SDsp dsp;
    uint8_t ram[0x10000];
    uint32_t nextWrite; // the first entry of DspWriteLog not yet applied
};

// The S-DSP as the capture starts it, on the emulation's RAM as it is now.
void StartChipAudio(ChipAudio& audio);
// The chip clock of a PlayClock time (16 a tick).
uint64_t ChipClockOf(uint32_t tick);
// Runs up to endClock (SPC700 clocks since the load), applying every logged
// write before it at its clock; writes stereo samples to stereoOut (room for
// (endClock - clock) / 32 + 1 of them) and returns their number.
uint32_t RunChipAudio(ChipAudio& audio, uint64_t endClock, int16_t* stereoOut);
// The echo region the S-DSP owns now: start and length in bytes (0 while
// echo writes are off).
struct EchoRegion {
    uint16_t start;
    uint32_t length;
};
EchoRegion ChipEchoRegion(const SDsp& dsp);
// The emulation's RAM as it stands into the S-DSP's, all but the echo region
// (RunChipAudio does it first). shared: from the render thread, while the
// emulation runs on.
void RefreshChipRam(ChipAudio& audio, bool shared);
