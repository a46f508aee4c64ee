// The S-DSP, the sound module's sampling chip: eight BRR voices with
// Gaussian interpolation, envelopes, noise, pitch modulation and an echo
// whose buffer lives in the sound RAM. It runs at the chip's own clock
// (1.024 MHz, 32 clocks a 32 kHz stereo sample), one small step at each clock
// of the sample period as the chip does, so register writes made at their
// SPC700 clocks land exactly where they land on the chip.
//
// The whole chip is one plain record: a snapshot (for seeking) is a copy of
// it. The 64 KB sound RAM is not part of it; it is passed to every run, since
// the echo reads and writes it and the voices read their samples from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/dsp_registers.h"

constexpr int SDspVoiceCount = 8;
constexpr int SDspClocksPerSample = 32;
constexpr int SDspSampleRate = 32000;

enum class EnvelopePhase : uint8_t { Attack, Decay, Sustain, Release };

struct SDspVoice {
    // Decoded samples, as their 16-bit form: three groups of four, the oldest
    // group at decodedGroup. Kept twice over (entry k and k + 12) so that the
    // interpolation reads four in a row without wrapping.
    int16_t decoded[24];
    int16_t brrPrevious1; // the last two decoded samples (15-bit), the filter's input
    int16_t brrPrevious2;
    uint8_t decodedGroup;

    uint16_t brrAddress;    // the current block
    uint8_t brrOffset;      // the next data byte within it (1, 3, 5, 7)
    uint8_t brrHeader;      // read at the voice step
    uint16_t pitchCounter;  // 15 bits
    uint16_t pitch;         // PITCHL/PITCHH as read at their clocks
    uint8_t source;         // SRCN as read at its clock
    uint8_t adsr1;          // as read at the directory clock
    uint16_t startAddress;  // directory entry, read at the directory clock
    uint16_t loopAddress;
    int stepPitch;          // the (modulated) pitch for this sample's advance

    int envelope;           // E, 11 bits
    int hiddenEnvelope;     // H: the last candidate, unclamped
    EnvelopePhase phase;
    uint8_t keyOnDelay;     // 5 after a key-on, counting down at each voice step

    int output;             // V: after the envelope, before the volumes
    uint8_t envelopeReadback; // E >> 4 at the step, for ENVX
    bool passedEnd;         // this sample's decode left a block with the end flag
    bool keyedOn;           // this sample's step took a key-on

    friend bool operator==(const SDspVoice&, const SDspVoice&) = default;
};

struct SDsp {
    uint8_t registers[128];
    SDspVoice voices[SDspVoiceCount];

    uint64_t clock;          // SPC700 clocks run since the load

    // Key-on: what the CPU wrote, what the last poll took, what KOF was then.
    uint8_t keyOnPending;
    uint8_t keyOnTaken;
    uint8_t keyOffTaken;
    bool pollStep;           // the voice steps of this sample act on a poll

    // Values latched at their clocks for the voice steps that follow.
    uint8_t pitchModulationLatch;
    uint8_t noiseEnableLatch;
    uint8_t echoEnableLatch;
    uint8_t directoryLatch;
    uint8_t echoStartLatch;

    // The envelope rate counter, and (counter + offset) modulo 3 and 5 for the
    // rates whose period has those factors (entries 1 and 2; entry 0 is 0 for
    // the powers of two, entry 3 stays 1 for rate 0, which never fires).
    int rateCounter;
    uint8_t rateResidues[4];
    uint16_t noise;          // 15-bit shift register

    // Read-back holding bytes, shared by all voices.
    uint8_t voiceEndHold;
    uint8_t outputHold;
    uint8_t envelopeHold;

    // Mixing sums for the sample being made.
    int mainSum[2];
    int echoSum[2];

    // Echo.
    uint16_t echoOffset;     // bytes into the buffer
    uint16_t echoLength;     // bytes, from EDL when the offset is 0
    uint16_t echoSlot;       // address of the slot read for this sample
    int16_t echoHistory[2][8];
    uint8_t echoHistoryPosition;
    int firSum[2];
    int echoInput[2];
    int echoFeedback[2];
    uint8_t echoWriteFlagsLeft;
    uint8_t echoWriteFlagsRight;
    int16_t outputLeft;

    // Voices muted for listening (bit v = voice v): their output leaves the
    // main and echo sums, and nothing else changes. Not the chip's.
    uint8_t voiceMuteMask;

    // Two runs that leave equal records (and equal RAM) go on alike.
    friend bool operator==(const SDsp&, const SDsp&) = default;
};

// Power-up as a capture loads: the registers as saved, the internal state as
// the reference starts it (voices silent in release, counters and echo
// position 0, KON as saved pending for the first poll). The RAM is left alone.
void ResetSDsp(SDsp& dsp, const uint8_t registers[128]);

// A write by the CPU at the chip's current clock (SDsp::clock): it is seen by
// every read the chip makes from this clock on. Addresses $80-$FF are ignored.
void WriteSDspRegister(SDsp& dsp, uint8_t address, uint8_t value);
// What the CPU reads ($80-$FF mirror $00-$7F).
uint8_t ReadSDspRegister(const SDsp& dsp, uint8_t address);

void SetSDspVoiceMute(SDsp& dsp, uint8_t mutedVoices);

// Runs `samples` sample periods (32 clocks each), writing one stereo sample
// (left, right) each to stereoOut; stereoOut may be null to run silently.
void RunSDsp(SDsp& dsp, uint8_t* ram, int16_t* stereoOut, int samples);

// Runs up to `clock` (the clocks before it), so that a write made next lands
// at `clock`. Returns the number of stereo samples written to stereoOut (room
// for (clock - dsp.clock) / 32 + 1 of them); stereoOut may be null.
int RunSDspToClock(SDsp& dsp, uint8_t* ram, uint64_t clock, int16_t* stereoOut);

// A register write with its SPC700 clock since the load.
struct SDspWrite {
    uint64_t clock;
    uint8_t address;
    uint8_t value;
};

struct SDspRunResult {
    int samples;       // stereo samples written
    size_t writes;     // writes applied
};

// Runs up to `endClock`, applying on the way every write of `writes` (in clock
// order) whose clock is before endClock. Writes older than the chip's clock
// land at once. Room in stereoOut as for RunSDspToClock.
SDspRunResult RunSDspWithWrites(SDsp& dsp, uint8_t* ram, const SDspWrite* writes, size_t writeCount,
                                uint64_t endClock, int16_t* stereoOut);
