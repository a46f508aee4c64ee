// Choosing each tonal instrument's GM program once the song has played it a while.
#include "dsp/program_choice.h"

#include "dsp/awaited_programs.h"
#include "dsp/gm_renders.h"
#include "dsp/instruments.h"
#include "dsp/played_style.h"
#include "dsp/program_uses.h"
#include "dsp/timbre.h"

namespace {

constexpr uint32_t NoTime = 0xFFFFFFFFu;

// What ProgramsChosenBefore found, and the state it found it in: the export
// asks every step, the answer changes only with a first note or a choice.
struct HeldAnswer {
    bool valid;
    uint32_t styleGeneration, choiceGeneration, earliest;
} Held{};

// The earliest first key-on of the sources that play each awaited instrument
// (NoTime: none keyed on yet), and the source of it.
struct FirstNotes {
    uint32_t time[InstrumentCount];
    uint8_t source[InstrumentCount];
};

void FindFirstNotes(FirstNotes& first) {
    for (uint32_t& time : first.time) time = NoTime;
    for (uint32_t s = 0; s < 256; ++s) {
        uint32_t start = 0;
        if (!StyleStart(static_cast<uint8_t>(s), start)) continue;
        const uint32_t number = InstrumentNumberOfSource(static_cast<uint8_t>(s));
        if (!ProgramChoices[number].awaited || start >= first.time[number]) continue;
        first.time[number] = start;
        first.source[number] = static_cast<uint8_t>(s);
    }
}

// The program for a sound played in this style: its family by the rules,
// then within the family the GM SoundFont's program that sounds nearest
// (where there is a SoundFont, and a pitch to place the harmonics at).
uint8_t ProgramOfStyle(const ProgramChoice& choice, const PlayedStyle& style, uint32_t frequency16) {
    const TimbreFacts facts = JudgeTimbre(choice.timbre, style, frequency16);
    const uint8_t program = ProgramOfTimbre(facts, choice.tonal);
    if (choice.tonal && facts.centroid > 0.0f && GmRendersReady())
        return NearestGmProgram(PrintOfTimbre(choice.timbre, facts), facts.medianKey, program);
    return program;
}

// Where the song plays the source in more than one way, each use's program,
// published; the instrument's own is that of the use with the most notes.
// A use that gets the program of that one is left to it (a note of no use
// plays that program). False for a source of one use, or of uses that all
// get one program: it is chosen as one.
bool ChooseUsePrograms(uint32_t number, uint8_t source, uint32_t frequency16, uint8_t& program) {
    PlayedUse played[UseLimit];
    const uint32_t count = UsesOfSource(source, frequency16, played);
    if (count < 2) return false;
    ProgramOfUse uses[UseLimit];
    uint32_t kept = 0;
    for (uint32_t u = 0; u < count; ++u) {
        const uint8_t chosen = ProgramOfStyle(ProgramChoices[number], played[u].style, frequency16);
        if (kept == 0 || chosen != uses[0].program) uses[kept++] = {played[u].use, chosen, played[u].style.notes};
    }
    if (kept < 2) return false;
    PublishProgramUses(number, uses, kept);
    program = uses[0].program;
    return true;
}

void Choose(uint32_t number, bool played, uint8_t source) {
    ProgramChoice& choice = ProgramChoices[number];
    Instrument& instrument = InstrumentTable[number];
    const uint32_t frequency16 = instrument.frequency16;
    uint8_t program = 0;
    if (!played || !choice.tonal || !ChooseUsePrograms(number, source, frequency16, program))
        program = ProgramOfStyle(choice, played ? StyleOfSource(source, frequency16) : PlayedStyle{}, frequency16);
    choice.program = program;
    choice.awaited = false;
    --AwaitedProgramCount;
    ++ProgramChoiceGeneration;
    // Release: a note computed from the new program sees the whole instrument.
    instrument.patch.store(static_cast<uint32_t>(choice.program), std::memory_order_release);
}

} // namespace

bool ChooseDuePrograms(uint32_t now, bool over) {
    if (AwaitedProgramCount == 0) return false;
    SettleStyleEnvelopes();
    static FirstNotes first; // main thread only
    FindFirstNotes(first);
    bool chose = false;
    for (uint32_t i = 1; i < InstrumentCount; ++i) {
        if (!ProgramChoices[i].awaited) continue;
        const bool played = first.time[i] != NoTime;
        if (!over && (!played || now - first.time[i] < StyleWindowTicks)) continue;
        Choose(i, played, first.source[i]);
        chose = true;
    }
    return chose;
}

uint32_t ProgramsChosenBefore() {
    if (AwaitedProgramCount == 0) return NoTime;
    if (Held.valid && Held.styleGeneration == StyleStartGeneration() && Held.choiceGeneration == ProgramChoiceGeneration)
        return Held.earliest;
    uint32_t earliest = NoTime;
    // An instrument not keyed on yet holds nothing back: its first note is still to come.
    for (uint32_t s = 0; s < 256; ++s) {
        uint32_t start = 0;
        if (StyleStart(static_cast<uint8_t>(s), start) && start < earliest &&
            ProgramChoices[InstrumentNumberOfSource(static_cast<uint8_t>(s))].awaited)
            earliest = start;
    }
    Held = {true, StyleStartGeneration(), ProgramChoiceGeneration, earliest};
    return earliest;
}
