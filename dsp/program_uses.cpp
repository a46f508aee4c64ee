// The programs of an instrument's uses, and the use of each note.
#include "dsp/program_uses.h"

// Keeps a short table of uses per instrument and looks a note up in it by attack speed and key.
// The count gates each entry: below two, ProgramOfNote answers -1 and reads no use.
InstrumentUses ProgramUses[ProgramUsesCount];

void PublishProgramUses(uint32_t instrument, const ProgramOfUse* uses, uint32_t count) {
    if (instrument >= ProgramUsesCount || count < 2) return;
    InstrumentUses& published = ProgramUses[instrument];
    published.count.store(0, std::memory_order_relaxed);
    const uint32_t kept = count < UseLimit ? count : UseLimit;
    for (uint32_t u = 0; u < kept; ++u) published.use[u] = uses[u];
    // Stored last: a reader whose acquire load sees this count also sees the uses copied above.
    published.count.store(kept, std::memory_order_release);
}

void ForgetProgramUses(uint32_t instrument) {
    if (instrument < ProgramUsesCount) ProgramUses[instrument].count.store(0, std::memory_order_release);
}

void ResetProgramUses() {
    for (uint32_t i = 0; i < ProgramUsesCount; ++i) ForgetProgramUses(i);
}

int32_t ProgramOfNote(uint32_t instrument, uint32_t pitch, uint32_t frequency16, uint8_t adsr1, uint8_t gain) {
    if (instrument >= ProgramUsesCount) return -1;
    const InstrumentUses& uses = ProgramUses[instrument];
    const uint32_t count = uses.count.load(std::memory_order_acquire);
    if (count < 2) return -1;
    const bool slow = SlowEnvelopeAttack(adsr1, gain);
    const uint8_t key = StyleKeyOfPitch(pitch, frequency16);
    for (uint32_t u = 0; u < count; ++u)
        if (NoteInUse(uses.use[u].use, slow, key)) return uses.use[u].program;
    // ChooseUsePrograms leaves out a later use whose program equals the first's, so that use's
    // notes match nothing and still get their program here.
    return uses.use[0].program;
}
