// The info listing of the samples and the BRROUT.WAV dump.
#pragma once

void ListSamples();
void DumpSamples();
// auto: the second table, one row per sample that would get an instrument:
// its source, detected frequency and root note, tonal or drum, drum key, GM
// program, confidence and loudness (from the start-up analysis and the map).
void ListSampleAnalysis();
// auto: writes the user's instrument map beside the capture from the
// instruments the listed samples get; an existing file is never replaced.
void WriteInstrumentMap();
