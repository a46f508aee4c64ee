// The GM programs of the uses of an instrument (auto) where the song plays
// its sample in more than one way (dsp/played_style.h): a bass line and a pad
// on one sample each get their own program. The choice (dsp/program_choice.h)
// publishes them on the main thread before the instrument's own program;
// every output reads them when it works out a note, on any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/played_style.h"

// One per instrument number (dsp/instruments.h holds as many).
constexpr uint32_t ProgramUsesCount = 512;

struct ProgramOfUse {
    NoteUse use;
    uint8_t program;
    uint32_t notes; // the watched notes it holds
};
struct InstrumentUses {
    std::atomic<uint32_t> count; // 0: one use, the instrument's program; published with release ordering
    ProgramOfUse use[UseLimit];  // the first holds the most notes: its program is the instrument's
};
extern InstrumentUses ProgramUses[ProgramUsesCount];

// Publishes an instrument's uses (count of them, two or more); main thread only.
void PublishProgramUses(uint32_t instrument, const ProgramOfUse* uses, uint32_t count);
// The instrument's uses are gone (awaited again, or the run begins anew).
void ForgetProgramUses(uint32_t instrument);
void ResetProgramUses();

// The program of a note of the instrument keyed at pitch (14 bits) on a
// sample of base frequency frequency16 (Hz, 16.16; 0: pitch $1000 is A4),
// its envelope settled to adsr1 and gain: that of its use, or of the use
// with the most notes when it fits none; -1 for an instrument of one use.
int32_t ProgramOfNote(uint32_t instrument, uint32_t pitch, uint32_t frequency16, uint8_t adsr1, uint8_t gain);
