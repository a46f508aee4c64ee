// The instruments awaiting their GM program, and the programs chosen.
#include "dsp/awaited_programs.h"

#include "dsp/program_uses.h"

// Keeps one record per instrument number: awaiting stores the measured timbre and sets the program
// to -1, which lookups then return until a choice is written there.
ProgramChoice ProgramChoices[ProgramChoiceCount];
uint32_t AwaitedProgramCount = 0;
uint32_t ProgramChoiceGeneration = 0;

void AwaitProgramChoice(uint32_t instrument, const SampleTimbre& timbre, bool tonal) {
    if (instrument == 0 || instrument >= ProgramChoiceCount) return;
    ProgramChoice& choice = ProgramChoices[instrument];
    // An instrument awaited twice counts once, though its earlier program is still discarded
    // below.
    if (!choice.awaited) ++AwaitedProgramCount;
    ++ProgramChoiceGeneration;
    choice.awaited = true;
    choice.tonal = tonal;
    choice.program = -1;
    choice.timbre = timbre;
    ForgetProgramUses(instrument);
}

int32_t ChosenProgram(uint32_t instrument) {
    return instrument < ProgramChoiceCount ? ProgramChoices[instrument].program : -1;
}

void ResetProgramChoices() {
    for (ProgramChoice& choice : ProgramChoices) {
        choice.awaited = false;
        choice.program = -1;
    }
    AwaitedProgramCount = 0;
    // Counts on rather than restarting at 0, so answers kept against an earlier generation don't
    // match after a reset.
    ++ProgramChoiceGeneration;
    ResetProgramUses();
}
