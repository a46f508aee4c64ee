// Turning DSP voices into MIDI notes: the note of a voice from its pitch and
// its instrument, and the note-off, program-change and note-on messages of
// the three MIDI outputs.
#include "render/midi_translate.h"


#include "common/globals.h"
#include "devices/midi_out.h"
#include "dsp/instruments.h"
#include "render/dls_notes.h"
#include "render/render.h"

namespace {

constexpr NoteState UnsetNoteState() {
    NoteState state{};
    for (uint32_t v = 0; v < 8; ++v) {
        state.lastKey[v] = 0xFF;
        state.lastStatus[v] = 0xFF;
        state.lastProgram[v] = 0xFF;
    }
    return state;
}

ReplayCursor* const OutputCursors[MidiOutputCount] = {&FmCursor, &MpuCursor, &GmCursor, &DlsCursor}; // by MidiOutputId

constexpr uint32_t LastNoteIndex = NoteTableSize - 1; // 25,086

} // namespace

NoteState OutputNotes[MidiOutputCount] = {UnsetNoteState(), UnsetNoteState(), UnsetNoteState(), UnsetNoteState()};

void ResetNoteStates() {
    for (NoteState& state : OutputNotes) state = UnsetNoteState();
}

ReplayCursor& CursorOf(MidiOutputId output) { return *OutputCursors[output >= MidiOutputCount ? MidiFm : output]; }

void ComputeNotes(ReplayCursor& cursor, uint8_t voices) {
    for (uint32_t v = 0; v < 8; ++v) {
        if ((voices & (1u << v)) == 0) continue;
        const uint8_t* voice = &cursor.registerImage[16 * v];
        int32_t number = SourceToInstrument[voice[4]].load(std::memory_order_acquire);
        if (number < 0 || static_cast<uint32_t>(number) >= InstrumentCount) number = 0;
        const Instrument& instrument = InstrumentTable[number];
        // Only 14 bits of pitch exist: a loaded P(H) with bits 6 and 7 set gives
        // the same key as the 6-bit value the log carries.
        const uint32_t pitch = voice[2] | (static_cast<uint32_t>(voice[3] & 0x3F) << 8);
        const uint32_t index = (pitch * instrument.baseFrequency) >> 11; // twice the frequency in Hz
        cursor.note[v] = index > LastNoteIndex ? 127 : NoteTable[index];
        cursor.patch[v] = static_cast<uint8_t>(instrument.patch.load(std::memory_order_relaxed));
        cursor.volume[v] = 32u * instrument.volume;
    }
}

NoteOnMessage BuildNoteOn(const ReplayCursor& cursor, NoteState& notes, uint8_t voice) {
    NoteOnMessage message{};
    const uint8_t patch = cursor.patch[voice];
    if (patch >= 128) {
        message.status = 0x99; // percussion: channel 10, the patch gives the drum key
        message.key = static_cast<uint8_t>(patch - 128);
    } else {
        if (notes.lastProgram[voice] != patch) {
            notes.lastProgram[voice] = patch;
            message.programChange = true;
            message.program = patch;
        }
        message.status = static_cast<uint8_t>(0x90 + voice);
        message.key = cursor.note[voice];
    }
    const uint32_t volume = cursor.volume[voice];
    message.velocity = static_cast<uint8_t>((volume < 0x7F00 ? volume : 0x7F00) / 256);
    notes.lastStatus[voice] = message.status;
    notes.lastKey[voice] = message.key;
    return message;
}

void SendPendingNotes(MidiOutputId output) {
    if (output >= MidiOutputCount) return;
    ReplayCursor& cursor = CursorOf(output);
    NoteState& notes = OutputNotes[output];
    // The DLS output selects the capture's own presets.
    if (output == MidiDls) {
        SendPendingDlsNotes(cursor, notes);
        return;
    }

    const uint8_t stop = cursor.stopMask;
    cursor.sounding = static_cast<uint8_t>(cursor.sounding & ~stop);
    for (uint8_t v = 0; v < 8; ++v)
        if (stop & (1u << v))
            SendMidiMessage(output, static_cast<uint8_t>(notes.lastStatus[v] - 0x10), notes.lastKey[v], NoteOffVelocity);

    const uint8_t start = cursor.startMask;
    cursor.sounding = static_cast<uint8_t>(cursor.sounding | start);
    for (uint8_t v = 0; v < 8; ++v) {
        if ((start & (1u << v)) == 0) continue;
        const NoteOnMessage message = BuildNoteOn(cursor, notes, v);
        if (message.programChange) SendMidiMessage(output, static_cast<uint8_t>(0xC0 + v), message.program, 0);
        SendMidiMessage(output, message.status, message.key, message.velocity);
    }
}

void UpdateMidiOutput(MidiOutputId output, uint32_t playPosition) {
    if (output >= MidiOutputCount) return;
    ReplayCursor& cursor = CursorOf(output);
    SeekCursor(cursor, playPosition);
    ComputeNotes(cursor, cursor.newKeyOn);
    SendPendingNotes(output);
}

void SilenceOutput(ReplayCursor& cursor, MidiOutputId output) {
    cursor.stopMask = cursor.sounding;
    cursor.startMask = 0;
    cursor.newKeyOff = cursor.keyOnState();
    cursor.newKeyOn = 0;
    cursor.keyOnState() = 0;
    SendPendingNotes(output);
}
