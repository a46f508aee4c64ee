// The samples that key-ons really play where that is not what the start-up
// scan found for their source numbers: a driver that sets DIR (or, with auto,
// rewrites directory entries) after start-up. A key-on's sample is the one at
// the directory entry of its source in the DIR page in force at that key-on.
//
// The emulation notes, at every key-on, the entry a source plays through when
// it differs from the one its instrument was identified from; identification
// (main thread, after the emulation step) takes the noted sources and gives
// each the instrument of its real sample, read from the memory as it is then.
#pragma once

#include <cstdint>

#include "common/source_set.h"
#include "dsp/sample_analysis.h"
#include "dsp/samples.h"

// ----- Emulation side.
// Takes the DIR page and the entries the start-up scan reads (StartCapture).
void StartPlayedSamples();
// A voice plays source from now on (its key-on at keyOnTime, or its SRCN
// changed while it settles after that key-on): notes the source when the entry it plays through is not the one
// its instrument comes from. Without auto only a DIR page other than the
// start-up one counts, so that the start-up scan's samples keep their
// instruments; with auto a rewritten entry of that page counts too.
void NotePlayedSource(uint8_t source, uint32_t keyOnTime);

// A source noted since the last take, with its entry and the key-on time it
// was noted with; false when there is none left.
struct RedirectedSource {
    uint8_t source;
    uint32_t entry;
    uint32_t time;
};
bool TakeRedirectedSource(RedirectedSource& taken);

// ----- Identification side: the played samples that got an instrument of
// their own (the -info -auto table and the written map list them after the
// start-up samples).
struct PlayedSample {
    uint8_t source;          // the source number that first played it
    SampleRecord record;     // length, loop length and checksum from the memory at that key-on
    SampleAnalysis analysis; // auto: the sample as that key-on played it
    uint32_t instrument;
};
constexpr uint32_t PlayedSampleLimit = 256;
extern PlayedSample PlayedSamples[PlayedSampleLimit];
extern uint32_t PlayedSampleCount;
// Sources whose instrument now comes from a played sample.
extern SourceSet SourceRedirected;

// Empties the table; the next key-on or start of capture takes the start-up
// page and entries again.
void ResetPlayedSamples();
