// Replay cursors: an output's private DSP register image and log position.
#pragma once

#include <cstdint>

#include "common/dsp_registers.h"

struct ReplayCursor {
    uint8_t registerImage[128]; // KON slot holds keyOnState; KOF slot keeps its loaded value
    uint32_t position;
    uint32_t time;
    uint8_t enabledSeen;
    uint8_t sounding;
    uint8_t newKeyOn;
    uint8_t newKeyOff;
    uint8_t startMask;
    uint8_t stopMask;
    uint8_t note[8];
    uint8_t patch[8];
    uint32_t volume[8];
    // Per voice, what the musical notes need beyond key, patch and velocity
    // (the instrument map, auto and bend); all 0 after a reset, which means
    // the voice's own channel and no pan.
    uint8_t channelCode[8]; // 0: the voice's own channel; else the MIDI channel + 1
    uint8_t panCode[8];     // 0: no pan sent; else the controller 10 value + 1
    uint16_t notePitch[8];  // the pitch the note started at: bends are relative to it
    uint32_t settleEnd[8];  // PlayClock time before which the note's pitch is still settling
    float noteLevel[8];     // auto: the note's level as it settled (dsp/note_levels.h), its expression's base
    uint8_t keyedSilent;    // auto: voices whose note settled at direct GAIN 0 (their driver sets no GAIN)
    // auto: the GAIN a sounding note's expression last followed, and for a
    // GAIN mode begun after the note settled, its start and starting level.
    uint8_t gainFollowed[8];
    uint8_t gainModeRunning; // voices whose expression follows a GAIN mode
    uint32_t gainModeTime[8];
    float gainModeFrom[8];

    uint8_t& keyOnState() { return registerImage[DspRegister::KeyOn]; }
    uint8_t keyOnState() const { return registerImage[DspRegister::KeyOn]; }
};

struct SeekResult {
    uint8_t keyedOn;
    uint8_t keyedOff;
};

extern ReplayCursor MasterCursor, FmCursor, SampleCursor, MpuCursor, SineCursor, GmCursor, MidiFileCursor;
extern ReplayCursor DlsCursor; // the DLS output

void ResetCursor(ReplayCursor& cursor);
void CopyCursor(const ReplayCursor& source, ReplayCursor& destination);
SeekResult SeekCursor(ReplayCursor& cursor, uint32_t time);
// Replays the entries from the cursor's position up to log position
// `position` (a time stamp's index), whatever their time: for a cursor whose
// output does not run while the entries it has not passed are dropped. Its
// register image and key state are then those of the kept log's start.
void CarryCursorTo(ReplayCursor& cursor, uint32_t position);
// Sets up all the cursors (RenderInit's last step).
void SetUpCursors();
