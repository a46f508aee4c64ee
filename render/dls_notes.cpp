// The note messages of the DLS output, with the presets of the capture's own
// SoundFont.
#include "render/dls_notes.h"

#include "devices/midi_out.h"
#include "dsp/instruments.h"
#include "render/note_dynamics.h"
#include "render/sound_font.h"

namespace {

constexpr uint16_t NoPreset = 0xFFFF;

// The preset selected last on each channel: bank * 128 + program.
uint16_t SelectedPreset[16] = {NoPreset, NoPreset, NoPreset, NoPreset, NoPreset, NoPreset, NoPreset, NoPreset,
                               NoPreset, NoPreset, NoPreset, NoPreset, NoPreset, NoPreset, NoPreset, NoPreset};

uint32_t Message(uint32_t status, uint32_t data1, uint32_t data2) { return status | data1 << 8 | data2 << 16; }

} // namespace

void ResetDlsPresets() {
    for (uint16_t& preset : SelectedPreset) preset = NoPreset;
}

DlsNoteOn BuildDlsNoteOn(const ReplayCursor& cursor, NoteState& notes, uint8_t voice) {
    DlsNoteOn result{};
    const uint32_t instrument = InstrumentOfVoice(cursor, voice);
    const uint8_t drumKey = InstrumentTable[instrument].drumKey;
    const SoundFontPreset preset = PresetOfInstrument(instrument);
    const uint8_t channel = drumKey != 0 ? DrumChannel : voice;
    const auto selected = static_cast<uint16_t>(preset.bank * 128u + (preset.program & 0x7Fu));
    if (SelectedPreset[channel] != selected) {
        SelectedPreset[channel] = selected;
        // The drum channel takes its presets from the percussion bank by
        // itself; the bank select carries the bank within it.
        result.messages[result.count++] = Message(0xB0u + channel, 0, preset.bank & 0x7Fu);
        result.messages[result.count++] = Message(0xC0u + channel, preset.program & 0x7Fu, 0);
    }
    const uint32_t velocity = VelocityOfSource(cursor.volume[voice]); // as the other outputs' note-on
    const uint8_t status = static_cast<uint8_t>(0x90 + channel);
    const uint8_t key = drumKey != 0 ? static_cast<uint8_t>(drumKey & 0x7F) : cursor.note[voice];
    notes.lastStatus[voice] = status;
    notes.lastKey[voice] = key;
    result.messages[result.count++] = Message(status, key, velocity);
    return result;
}

void SendDlsNoteOn(const ReplayCursor& cursor, NoteState& notes, uint8_t voice) {
    const DlsNoteOn noteOn = BuildDlsNoteOn(cursor, notes, voice);
    for (uint32_t i = 0; i < noteOn.count; ++i) {
        const uint32_t m = noteOn.messages[i];
        SendMidiMessage(MidiDls, static_cast<uint8_t>(m), static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m >> 16));
    }
}
