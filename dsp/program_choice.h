// The GM program of each tonal instrument (auto), chosen from its sound as
// the song plays it. An instrument is measured when it is identified (its
// sample as the voice plays it); its program is chosen once the song has
// played its source for StyleWindowTicks (its keys, held lengths and settled
// envelope: dsp/played_style.h), or once the emulation has ended. Until then
// the MIDI file's export waits before the first note of that source, so that
// every note of the file carries its instrument's program however far the
// emulation has run ahead. The instrument map's program or drum key wins.
// Main thread only.
#pragma once

#include <cstdint>

// Chooses the programs that are due at PlayClock now (all of them once the
// emulation is over) and gives them to their instruments. True when it chose any.
bool ChooseDuePrograms(uint32_t now, bool over);
// The export may go up to, not including, this time: the first key-on of a
// source whose instrument's program is still to be chosen (0xFFFFFFFF: none).
uint32_t ProgramsChosenBefore();
