// The live MIDI outputs: each output's cursor brought to the play position,
// the notes it keys on worked out and sent as note records, and the
// loudness and pitch of its sounding notes followed.
#include "render/midi/midi_translate.h"

#include <algorithm>
#include <cstring>

#include "common/globals.h"
#include "devices/builtin_synth.h"
#include "render/midi/dls_notes.h"
#include "render/midi/midi_file.h"
#include "render/midi/note_dynamics.h"

namespace {

// The order must match the values of MidiOutputId, since CursorOf indexes this table with the id
// directly.
ReplayCursor* const OutputCursors[MidiOutputCount] = {&FmCursor, &MpuCursor, &GmCursor, &DlsCursor}; // by MidiOutputId

// The context is the address of the caller's own MidiOutputId, so a MidiSink built on this
// function may only be used while that variable lives.
void SendToOutput(void* context, uint8_t status, uint8_t data1, uint8_t data2) {
    SendMidiMessage(*static_cast<const MidiOutputId*>(context), status, data1, data2);
}

// The device outputs the render pass updates, in its order, while their
// device is open and their output is switched on.
struct DeviceOutput {
    uint8_t device;
    uint32_t flag;
    MidiOutputId id;
};
// The DLS output is left out because it runs on other conditions and follows a limited play
// position.
constexpr DeviceOutput DeviceOutputs[] = {{OS::Fm, GF::Fm, MidiFm}, {OS::Mpu, GF::Mpu, MidiMpu}, {OS::Gm, GF::Gm, MidiGm}};

bool DeviceOutputRuns(const DeviceOutput& output) {
    return HasOutputs(output.device) && HasFlags(GlobalFlags, output.flag);
}

// The DLS output: its synthesizer sounds through the wave device.
bool DlsOutputRuns(bool waveOpen) { return waveOpen && HasFlags(GlobalFlags, GF::Dls) && BuiltInSynthOpen(BuiltInDls); }

} // namespace

// Filling the states with 0xFF marks each field as unset: a fade of 0xFF means no fade, an
// expression of 0xFF is taken as 127, and a reverb send of 0xFF differs from every real value, so
// the first one goes out.
void StartMidiOutputs() {
    ExpandNoteTable();
    std::memset(OutputNotes, 0xFF, sizeof OutputNotes);
    std::memset(&MidiFileNotes, 0xFF, sizeof MidiFileNotes);
    ResetDlsPresets();
}

void UpdateMidiOutputs(uint32_t playPosition, bool waveOpen) {
    for (const DeviceOutput& output : DeviceOutputs)
        if (DeviceOutputRuns(output)) UpdateMidiOutput(output.id, playPosition);
    if (DlsOutputRuns(waveOpen)) UpdateMidiOutput(MidiDls, std::min(playPosition, DlsSoundFontClock()));
}

// Cursors are told apart by address, so a copy of an output's cursor matches nothing and gives
// false.
bool RenderPassMovesMidiCursor(const ReplayCursor* cursor, bool waveOpen) {
    if (cursor == &DlsCursor) return DlsOutputRuns(waveOpen);
    for (const DeviceOutput& output : DeviceOutputs)
        if (cursor == &CursorOf(output.id)) return DeviceOutputRuns(output);
    return false;
}

void ResetMidiOutputPresets() { ResetDlsPresets(); }

NoteState OutputNotes[MidiOutputCount] = {UnsetNoteState(), UnsetNoteState(), UnsetNoteState(), UnsetNoteState()};

void ResetNoteStates() {
    for (NoteState& state : OutputNotes) state = UnsetNoteState();
}

// An id out of range gets the FM cursor, not an error, so functions that change the cursor check
// the id before they call this.
ReplayCursor& CursorOf(MidiOutputId output) { return *OutputCursors[output >= MidiOutputCount ? MidiFm : output]; }

// Taking 0x10 from the stored note-on status gives the note-off on the same channel: 0x93 becomes
// 0x83. The key is the one last sent, because FollowVoicePitch may have moved the note since its
// key-on.
void SendPendingNoteOffs(MidiOutputId output, ReplayCursor& cursor, const NoteState& notes) {
    const uint8_t stop = cursor.stopMask;
    cursor.sounding = static_cast<uint8_t>(cursor.sounding & ~stop);
    for (uint8_t v = 0; v < 8; ++v)
        if (stop & (1u << v))
            SendMidiMessage(output, static_cast<uint8_t>(notes.lastStatus[v] - 0x10), notes.lastKey[v], NoteOffVelocity);
}

// Note-offs go first. A voice in both masks then ends its old note while lastKey still names it,
// and its sounding bit is cleared and set again.
void SendPendingNotes(MidiOutputId output) {
    if (output >= MidiOutputCount) return;
    ReplayCursor& cursor = CursorOf(output);
    NoteState& notes = OutputNotes[output];
    const MidiSink sink{SendToOutput, &output};
    SendPendingNoteOffs(output, cursor, notes);

    const uint8_t start = cursor.startMask;
    cursor.sounding = static_cast<uint8_t>(cursor.sounding | start);
    for (uint8_t v = 0; v < 8; ++v) {
        if ((start & (1u << v)) == 0) continue;
        if (output == MidiDls)
            SendDlsNoteOn(cursor, notes, v, sink); // the capture's own presets
        else
            SendNoteRecord(BuildNoteRecord(cursor, v), notes, nullptr, sink);
    }
}

void UpdateMidiOutput(MidiOutputId output, uint32_t playPosition) {
    if (output >= MidiOutputCount) return;
    ReplayCursor& cursor = CursorOf(output);
    // Position and direction are taken before SeekCursor moves the cursor, because
    // ComputeMovedNotes needs the place it started from. A play position equal to the cursor's
    // time does not count as forward.
    const uint32_t from = cursor.position;
    const bool forward = cursor.time < playPosition;
    SeekCursor(cursor, playPosition);
    ComputeMovedNotes(cursor, from, forward);
    SendPendingNotes(output);
    if (HasFlags(GlobalFlags, GF::AutoInstruments)) {
        const MidiSink sink{SendToOutput, &output};
        // The sounding set already holds the notes just sent, and those still inside their settle
        // window are passed over. The result can be dropped, since a held-back expression is
        // worked out again on the next pass.
        for (uint8_t v = 0; v < 8; ++v)
            if ((cursor.sounding & (1u << v)) != 0 && cursor.time >= cursor.settleEnd[v])
                FollowVoiceDynamics(cursor, OutputNotes[output], v, cursor.time, sink);
    }
    if (HasFlags(GlobalFlags, GF::PitchBends)) {
        const MidiSink sink{SendToOutput, &output};
        for (uint8_t v = 0; v < 8; ++v)
            if ((cursor.sounding & (1u << v)) != 0 && cursor.time >= cursor.settleEnd[v])
                FollowVoicePitch(cursor, OutputNotes[output], v, sink);
    }
}

// With every sounding voice in the stop mask and none in the start mask, SendPendingNotes sends
// note-offs only and empties the sounding set. The key-on state must be copied to newKeyOff before
// it is zeroed.
void SilenceOutput(ReplayCursor& cursor, MidiOutputId output) {
    cursor.stopMask = cursor.sounding;
    cursor.startMask = 0;
    cursor.newKeyOff = cursor.keyOnState();
    cursor.newKeyOn = 0;
    cursor.keyOnState() = 0;
    SendPendingNotes(output);
}
