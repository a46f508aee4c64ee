// The note messages of the DLS output, with the presets of the capture's own
// SoundFont.
#include "render/midi/dls_notes.h"

namespace {

PresetMemory DlsPresets{}; // the presets selected on each channel of the DLS output

void CollectMessage(void* context, uint8_t status, uint8_t data1, uint8_t data2) {
    DlsNoteOn& noteOn = *static_cast<DlsNoteOn*>(context);
    if (noteOn.count < DlsNoteOnMaxMessages)
        noteOn.messages[noteOn.count++] = status | uint32_t{data1} << 8 | uint32_t{data2} << 16;
}

} // namespace

void ResetDlsPresets() { ForgetPresets(DlsPresets); }

void SendDlsNoteOn(const ReplayCursor& cursor, NoteState& notes, uint8_t voice, const MidiSink& sink) {
    SendNoteRecord(BuildNoteRecord(cursor, voice), notes, &DlsPresets, sink);
}

DlsNoteOn BuildDlsNoteOn(const ReplayCursor& cursor, NoteState& notes, uint8_t voice) {
    DlsNoteOn noteOn{};
    SendDlsNoteOn(cursor, notes, voice, MidiSink{CollectMessage, &noteOn});
    return noteOn;
}
