// The instruments whose GM program is to be chosen from their sound (auto),
// and the programs chosen for them: the record that the identification of
// instruments (dsp/instruments.h) fills and reads, and the choice
// (dsp/program_choice.h) decides. Main thread only.
#pragma once

#include <cstdint>

#include "dsp/timbre.h"

// One per instrument number (dsp/instruments.h holds as many).
constexpr uint32_t ProgramChoiceCount = 512;

struct ProgramChoice {
    bool awaited;
    bool tonal;
    int16_t program; // -1 until chosen
    SampleTimbre timbre;
};
extern ProgramChoice ProgramChoices[ProgramChoiceCount];
// How many are awaited, and a count that changes whenever one is awaited,
// chosen or forgotten (what the choice's answers are kept against).
extern uint32_t AwaitedProgramCount;
extern uint32_t ProgramChoiceGeneration;

// Instrument number's sample, measured at its identification: its program
// is to be chosen.
void AwaitProgramChoice(uint32_t instrument, const SampleTimbre& timbre, bool tonal);
// The program chosen for an instrument, or -1 (none chosen: the default patch,
// a drum, or one the map sets).
int32_t ChosenProgram(uint32_t instrument);

void ResetProgramChoices();
