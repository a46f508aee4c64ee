// The samples that key-ons play through a directory set after start-up.
#include "dsp/played_samples.h"

#include <bit>

#include "common/dsp_registers.h"
#include "common/globals.h"
#include "spc700/memory.h"

PlayedSample PlayedSamples[PlayedSampleLimit];
uint32_t PlayedSampleCount = 0;
SourceSet SourceRedirected;

namespace {

// Emulation side: the start-up page and entries, and per source the entry
// that its instrument comes from (the start-up one until a key-on notes
// another). The pending queue holds each source at most once.
bool Started = false; // the start-up page and entries are taken
uint8_t StartupPage = 0;
uint32_t StartupEntries[256];
uint32_t PlayedEntry[256];
uint32_t NotedTime[256];
SourceSet Pending;

} // namespace

void StartPlayedSamples() {
    Started = true;
    StartupPage = DspRegisters[DspRegister::SourceDirectory];
    for (uint32_t s = 0; s < 256; ++s) {
        StartupEntries[s] = DirectoryEntry(s);
        PlayedEntry[s] = StartupEntries[s];
    }
    Pending.Clear();
}

void NotePlayedSource(uint8_t source, uint32_t keyOnTime) {
    if (!Started) StartPlayedSamples(); // key-ons without a start of capture (tests)
    const bool startupPage = DspRegisters[DspRegister::SourceDirectory] == StartupPage;
    if (startupPage && !HasFlags(GlobalFlags, GF::AutoInstruments)) {
        // Back on the start-up page: its scan's sample again.
        if (PlayedEntry[source] == StartupEntries[source]) return;
        PlayedEntry[source] = StartupEntries[source];
    } else {
        const uint32_t entry = DirectoryEntry(source);
        if (entry == PlayedEntry[source]) return;
        PlayedEntry[source] = entry;
    }
    NotedTime[source] = keyOnTime;
    Pending.Add(source);
    SetFlags(ReplayFlags, RF::NewSample);
}

bool TakeRedirectedSource(RedirectedSource& taken) {
    for (uint32_t word = 0; word < 8; ++word) {
        if (Pending.bits[word] == 0) continue;
        const auto bit = static_cast<uint32_t>(std::countr_zero(Pending.bits[word]));
        Pending.bits[word] &= ~(1u << bit);
        const uint32_t s = word * 32 + bit;
        taken = {static_cast<uint8_t>(s), PlayedEntry[s], NotedTime[s]};
        return true;
    }
    return false;
}

void ResetPlayedSamples() {
    Started = false;
    PlayedSampleCount = 0;
    SourceRedirected.Clear();
    Pending.Clear();
}
