// What a MIDI output has sent, and where it sends: the destination of its
// channel messages, and per channel and voice the last note, program, preset,
// pan, bend and controllers, so that each output sends only what changed.
// Each of the four MIDI outputs and the MIDI file keeps its own.
#pragma once

#include <cstdint>

// The destination of a note's channel messages: a device, or the MIDI file.
// A program change (0xC0-0xCF) carries one data byte; data2 is then 0.
struct MidiSink {
    void (*send)(void* context, uint8_t status, uint8_t data1, uint8_t data2);
    void* context;
    void operator()(uint8_t status, uint8_t data1, uint8_t data2) const { send(context, status, data1, data2); }
};

constexpr uint8_t NoteOffVelocity = 0x60;
constexpr uint16_t BendCentre = 0x2000;
constexpr uint16_t BendUnset = 0xFFFF; // no bend sent yet on the channel: the synthesizer's centre

// Every field is 0xFF bytes while unset (ClearNoteState).
struct NoteState {
    uint8_t lastKey[8];       // by voice
    uint8_t lastStatus[8];    // by voice: 0x90 + channel, or 0x99 for percussion
    uint8_t lastProgram[16];  // by channel (the voice's, unless the instrument map moves it)
    uint8_t lastPan[16];      // by channel: controller 10 last sent (auto)
    uint16_t lastBend[16];    // by channel: pitch bend last sent; BendUnset before the first (bend)
    uint16_t rangePending;    // channels whose bend range (RPN 0) is still to be sent (bend)
    // auto: the dynamics of each channel (render/midi/note_dynamics.h).
    uint8_t channelVolumeSent[16]; // controller 7 sent (not 0xFF)
    uint8_t lastReverb[16];        // controller 91 last sent
    uint8_t lastExpression[16];    // controller 11 last sent, with the song's fade
    uint8_t noteExpression[16];    // the sounding note's own expression, without the fade
    uint8_t fadeLevel;             // the song's fade step last taken; 0xFF: none
    uint32_t expressionTime[16];   // PlayClock time of the last controller 11
};
// The state of an output that has sent nothing.
constexpr NoteState UnsetNoteState() {
    NoteState state{};
    for (uint32_t v = 0; v < 8; ++v) {
        state.lastKey[v] = 0xFF;
        state.lastStatus[v] = 0xFF;
    }
    for (uint32_t channel = 0; channel < 16; ++channel) {
        state.lastProgram[channel] = 0xFF;
        state.lastPan[channel] = 0xFF;
        state.lastBend[channel] = BendUnset;
        state.channelVolumeSent[channel] = 0xFF;
        state.lastReverb[channel] = 0xFF;
        state.lastExpression[channel] = 0xFF;
        state.noteExpression[channel] = 0xFF;
        state.expressionTime[channel] = 0xFFFFFFFF;
    }
    state.fadeLevel = 0xFF;
    state.rangePending = 0xFFFF;
    return state;
}
void ClearNoteState(NoteState& notes);

// The capture's presets selected last on each channel of one output (the
// MIDI file with sf2, the DLS output: each keeps its own).
struct PresetMemory {
    uint32_t channelPreset[16]; // 1 + bank * 256 + program; NoPresetSelected: none
};
constexpr uint32_t NoPresetSelected = 0; // so that PresetMemory{} has none
void ForgetPresets(PresetMemory& presets);
