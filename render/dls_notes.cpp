// The note messages of the DLS output, with the presets of the capture's own
// SoundFont.
#include "render/dls_notes.h"

#include "devices/midi_out.h"
#include "dsp/instruments.h"
#include "render/sound_font.h"

namespace {

constexpr uint16_t NoPreset = 0xFFFF;

// The preset selected last on each channel: bank * 128 + program.
uint16_t SelectedPreset[16] = {};

uint32_t Message(uint32_t status, uint32_t data1, uint32_t data2) { return status | data1 << 8 | data2 << 16; }

const bool PresetsForgotten = [] {
    ResetDlsPresets();
    return true;
}();

} // namespace

void ResetDlsPresets() {
    for (uint16_t& preset : SelectedPreset) preset = NoPreset;
}

DlsNoteOn BuildDlsNoteOn(const ReplayCursor& cursor, NoteState& notes, uint8_t voice) {
    (void)PresetsForgotten;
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
    // The velocity is that of the other outputs' note-on; its program part is
    // replaced by the preset above.
    const uint32_t velocity = BuildNoteOn(cursor, notes, voice).velocity;
    const uint8_t status = static_cast<uint8_t>(0x90 + channel);
    const uint8_t key = drumKey != 0 ? static_cast<uint8_t>(drumKey & 0x7F) : cursor.note[voice];
    notes.lastStatus[voice] = status;
    notes.lastKey[voice] = key;
    notes.lastProgram[voice] = preset.program;
    result.messages[result.count++] = Message(status, key, velocity);
    return result;
}

void SendPendingDlsNotes(ReplayCursor& cursor, NoteState& notes) {
    SendPendingNoteOffs(MidiDls, cursor, notes);

    const uint8_t start = cursor.startMask;
    cursor.sounding = static_cast<uint8_t>(cursor.sounding | start);
    for (uint8_t v = 0; v < 8; ++v) {
        if ((start & (1u << v)) == 0) continue;
        const DlsNoteOn noteOn = BuildDlsNoteOn(cursor, notes, v);
        for (uint32_t i = 0; i < noteOn.count; ++i) {
            const uint32_t m = noteOn.messages[i];
            SendMidiMessage(MidiDls, static_cast<uint8_t>(m), static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m >> 16));
        }
    }
}
