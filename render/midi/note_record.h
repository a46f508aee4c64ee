// A key-on as the MIDI outputs play it. Each voice's note is worked out once
// at its key-on (its key, patch, velocity and pan from its registers as the
// driver settled them, and its instrument), and each note-on is then built
// once, into one note record, by BuildNoteRecord; the four outputs (the MIDI
// file, the live MIDI devices, the built-in General MIDI synthesizer and the
// DLS output) only format it through SendNoteRecord and send it. A new
// musical feature of the notes changes the builder and nothing else.
#pragma once

#include <cstdint>

#include "render/cursor.h"
#include "render/midi/note_state.h"
#include "render/midi/sound_font.h"

// ----- The voices' notes at their key-on, kept in the cursor (its note,
// patch, volume, channelCode, panCode, notePitch, settleEnd and noteLevel).
void ComputeNotes(ReplayCursor& cursor, uint8_t voices);
// Compute notes for voices keyed on by the key-on entry just before log
// position, at keyOnTime: with auto, from the voices' registers as they stand
// SettleTicks later; otherwise as ComputeNotes.
void ComputeKeyOnNotes(ReplayCursor& cursor, uint8_t voices, uint32_t position, uint32_t keyOnTime);
// The notes of the voices that a move of the cursor from log position from
// keyed on (its newKeyOn). A forward move passed their key-on entries: with
// auto each voice takes its registers as they stood SettleTicks after its
// last key-on in the move.
void ComputeMovedNotes(ReplayCursor& cursor, uint32_t from, bool forward);

// ----- The note record.
constexpr uint8_t NotSent = 0xFF; // a controller the note does not send
constexpr uint8_t PercussionChannel = 9;

// Everything a note-on sends, on whichever output.
struct NoteRecord {
    uint8_t voice;
    uint8_t channel;  // 0-15; PercussionChannel for a drum
    bool drum;        // a drum: key is its drum key, and it has no program of its own
    uint8_t key;
    uint8_t velocity; // 0-127
    // What plays it: a General MIDI program (pitched notes), or on the
    // outputs that play the capture's own instruments, the preset of its
    // instrument.
    uint8_t program;
    uint32_t instrument;
    SoundFontPreset preset;
    // What goes before the note-on, each sent when the channel does not have
    // it already.
    uint8_t bendRange;     // semitones of the bend range (RPN 0) on a pitched channel's first note (bend); 0: none
    uint8_t channelVolume; // controller 7 on the channel's first note (auto)
    uint8_t pan;           // controller 10
    uint8_t reverbSend;    // controller 91 (auto)
    uint8_t expression;    // controller 11 before the song's fade (auto): the velocity carries the note's level

    uint8_t status() const { return static_cast<uint8_t>(drum ? 0x90 + PercussionChannel : 0x90 + channel); }
};

// Voice's note-on from the cursor: its note as worked out at its key-on, the
// instrument its source plays in the cursor's register image, and the echo
// and the options (bend, auto) as they stand.
NoteRecord BuildNoteRecord(const ReplayCursor& cursor, uint8_t voice);

// Sends a note-on through a sink: the bend range, channel volume, pan, reverb
// send and expression the channel does not have yet, the bend back to centre
// when a pitched channel is bent, the program change when the channel's
// program differs (pitched notes), or with presets (the outputs that play the
// capture's own instruments) the preset's selection in its place, then the
// note-on. Updates the note state and presets.
void SendNoteRecord(const NoteRecord& note, NoteState& notes, PresetMemory* presets, const MidiSink& sink);

// Sends what selects a preset on channel before a note-on: a bank select
// (controller 0) and a program change, only the program change for the
// percussion bank (the percussion channel plays from it by itself), or
// nothing when the channel has that preset already. Updates presets.
void SelectPreset(PresetMemory& presets, uint8_t channel, SoundFontPreset preset, const MidiSink& sink);
