// Choosing each tonal instrument's GM program once the song has played it a while.
#include "dsp/program_choice.h"

#include "dsp/gm_renders.h"
#include "dsp/instruments.h"
#include "dsp/played_style.h"
#include "dsp/timbre.h"

namespace {

constexpr uint32_t NoTime = 0xFFFFFFFFu;

struct ProgramChoice {
    bool awaited;
    bool tonal;
    int16_t program; // -1 until chosen
    SampleTimbre timbre;
};
ProgramChoice Choices[InstrumentCount];

uint32_t AwaitedCount = 0;
// What ProgramsChosenBefore found, and the state it found it in: the export
// asks every step, the answer changes only with a first note or a choice.
uint32_t ChoiceGeneration = 0;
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
        if (!Choices[number].awaited || start >= first.time[number]) continue;
        first.time[number] = start;
        first.source[number] = static_cast<uint8_t>(s);
    }
}

void Choose(uint32_t number, bool played, uint8_t source) {
    ProgramChoice& choice = Choices[number];
    Instrument& instrument = InstrumentTable[number];
    const uint32_t frequency16 = instrument.frequency16;
    const PlayedStyle style = played ? StyleOfSource(source, frequency16) : PlayedStyle{};
    const TimbreFacts facts = JudgeTimbre(choice.timbre, style, frequency16);
    uint8_t program = ProgramOfTimbre(facts, choice.tonal);
    // Within the rules' family, the GM SoundFont's program that sounds nearest
    // (where there is a SoundFont, and a pitch to place the harmonics at).
    if (choice.tonal && facts.centroid > 0.0f && GmRendersReady())
        program = NearestGmProgram(PrintOfTimbre(choice.timbre, facts), facts.medianKey, program);
    choice.program = program;
    choice.awaited = false;
    --AwaitedCount;
    ++ChoiceGeneration;
    // Release: a note computed from the new program sees the whole instrument.
    instrument.patch.store(static_cast<uint32_t>(choice.program), std::memory_order_release);
}

} // namespace

void AwaitProgramChoice(uint32_t instrument, const SampleTimbre& timbre, bool tonal) {
    if (instrument == 0 || instrument >= InstrumentCount) return;
    if (!Choices[instrument].awaited) ++AwaitedCount;
    ++ChoiceGeneration;
    Choices[instrument].awaited = true;
    Choices[instrument].tonal = tonal;
    Choices[instrument].program = -1;
    Choices[instrument].timbre = timbre;
}

bool ChooseDuePrograms(uint32_t now, bool over) {
    if (AwaitedCount == 0) return false;
    SettleStyleEnvelopes();
    static FirstNotes first; // main thread only
    FindFirstNotes(first);
    bool chose = false;
    for (uint32_t i = 1; i < InstrumentCount; ++i) {
        if (!Choices[i].awaited) continue;
        const bool played = first.time[i] != NoTime;
        if (!over && (!played || now - first.time[i] < StyleWindowTicks)) continue;
        Choose(i, played, first.source[i]);
        chose = true;
    }
    return chose;
}

uint32_t ProgramsChosenBefore() {
    if (AwaitedCount == 0) return NoTime;
    if (Held.valid && Held.styleGeneration == StyleStartGeneration() && Held.choiceGeneration == ChoiceGeneration)
        return Held.earliest;
    uint32_t earliest = NoTime;
    // An instrument not keyed on yet holds nothing back: its first note is still to come.
    for (uint32_t s = 0; s < 256; ++s) {
        uint32_t start = 0;
        if (StyleStart(static_cast<uint8_t>(s), start) && start < earliest &&
            Choices[InstrumentNumberOfSource(static_cast<uint8_t>(s))].awaited)
            earliest = start;
    }
    Held = {true, StyleStartGeneration(), ChoiceGeneration, earliest};
    return earliest;
}

int32_t ChosenProgram(uint32_t instrument) {
    return instrument < InstrumentCount ? Choices[instrument].program : -1;
}

void ResetProgramChoices() {
    for (ProgramChoice& choice : Choices) {
        choice.awaited = false;
        choice.program = -1;
    }
    AwaitedCount = 0;
    ++ChoiceGeneration;
}
