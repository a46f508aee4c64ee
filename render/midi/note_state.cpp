// What a MIDI output has sent, set back to nothing.
#include "render/midi/note_state.h"

void ClearNoteState(NoteState& notes) { notes = UnsetNoteState(); }

void ForgetPresets(PresetMemory& presets) {
    for (uint32_t& preset : presets.channelPreset) preset = NoPresetSelected;
}
