// Turning DSP voices into MIDI notes: the note of a voice from its pitch and
// its instrument, and the note-off, program-change and note-on messages of
// the four MIDI outputs.
#include "render/midi_translate.h"


#include "common/globals.h"
#include "devices/midi_out.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/note_levels.h"
#include "render/dls_notes.h"
#include "render/note_dynamics.h"
#include "render/render.h"
#include "render/sound_font.h"

namespace {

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

ReplayCursor* const OutputCursors[MidiOutputCount] = {&FmCursor, &MpuCursor, &GmCursor, &DlsCursor}; // by MidiOutputId

// The cursor's notes play the capture's own samples (the DLS output, the MIDI
// file with sf2), not a General MIDI program.
bool PlaysCapturePresets(const ReplayCursor& cursor) {
    return &cursor == &DlsCursor || (&cursor == &MidiFileCursor && HasFlags(GlobalFlags, GF::SoundFontFile));
}


// The note of voice v from its registers (VOL(L), VOL(R), P(L), P(H), SRCN,
// and with auto ADSR1, ADSR2 and GAIN) and its instrument. The velocity and
// pan come from the voice's volumes and envelope level with auto, else from
// the instrument's volume.
void ComputeVoiceNote(ReplayCursor& cursor, uint32_t v, const uint8_t* voice, uint32_t settleEnd) {
    cursor.settleEnd[v] = settleEnd;
    const uint32_t keyOnTime = NoteKeyOnTime(cursor, static_cast<uint8_t>(v));
    const Instrument& instrument = InstrumentOfSourceAt(voice[4], keyOnTime);
    // A loaded P(H) with bits 6 and 7 set gives the same key as the 6-bit
    // value the log carries.
    const uint32_t pitch = PitchOf(voice);
    cursor.note[v] = NoteOfPitch(pitch, instrument);
    const int32_t drumKey = DrumKeyOf(instrument, pitch);
    cursor.patch[v] = drumKey >= 0 ? static_cast<uint8_t>(128 + drumKey)
                                   : static_cast<uint8_t>(instrument.patch.load(std::memory_order_relaxed));
    const bool dynamics = HasFlags(GlobalFlags, GF::AutoInstruments);
    const auto volLeft = static_cast<int8_t>(voice[0]);
    const auto volRight = static_cast<int8_t>(voice[1]);
    if (dynamics) {
        // The note's level weighed by its sample's loudness against the
        // loudest sample keyed on by then, against the song's loudest sound
        // up to a while after it; unless the output plays the capture's own
        // samples, which carry their loudness themselves: then the level alone.
        const bool presets = PlaysCapturePresets(cursor);
        // A preset holds its notes at its first note's envelope level already.
        const double envelope =
            presets ? PresetEnvelopeLevel(InstrumentNumberOfSourceAt(voice[4], keyOnTime)) : 1.0;
        const double sounding = VoiceLevel(voice, true);
        const double level = sounding / (envelope > 0.0 ? envelope : 1.0);
        const uint32_t ahead = keyOnTime + LoudestNoteLookahead;
        const double loudest = presets ? LoudestNoteLevelUpTo(ahead) : LoudestSoundUpTo(ahead);
        const uint16_t loudness = presets ? 0 : LoudnessAt(instrument, keyOnTime);
        cursor.volume[v] = uint32_t{DynamicVelocity(level, loudest, loudness, instrument.velocityScale)} << 8;
        cursor.noteLevel[v] = static_cast<float>(sounding);
        const auto bit = static_cast<uint8_t>(1u << v);
        const bool silent = EnvelopeLevel(voice[5], voice[7]) == 0.0;
        cursor.keyedSilent = static_cast<uint8_t>(silent ? cursor.keyedSilent | bit : cursor.keyedSilent & ~bit);
        // The GAIN the note settled to is its preset's or program's envelope;
        // a mode begun later is followed in expression.
        cursor.gainFollowed[v] = voice[7];
        cursor.gainModeRunning = static_cast<uint8_t>(cursor.gainModeRunning & ~bit);
    } else {
        cursor.volume[v] = ScaleVelocitySource(32u * instrument.volume, instrument.velocityScale);
    }
    cursor.panCode[v] = dynamics ? static_cast<uint8_t>(BalancePan(volLeft, volRight) + 1) : 0;
    cursor.channelCode[v] = instrument.channel < 16 ? static_cast<uint8_t>(instrument.channel + 1) : 0;
    cursor.notePitch[v] = static_cast<uint16_t>(pitch);
}

// The settled registers of voice v as they stood SettleTicks after a key-on
// found at log index keyOn: the cursor's image (which stands at position,
// past the key-on) with the voice's later entries undone, then settled.
void SettledRegisters(const ReplayCursor& cursor, uint8_t v, uint32_t keyOn, uint8_t registers[SettledRegisterCount]) {
    const uint32_t base = 16u * v;
    for (uint32_t r = 0; r < SettledRegisterCount; ++r) registers[r] = cursor.registerImage[base + r];
    for (uint32_t index = cursor.position; index-- > keyOn + 1;) {
        const uint32_t entry = EventLog[index];
        if (entry < TimeStampLimit) continue;
        const auto reg = static_cast<uint8_t>(entry & 0x7F);
        if (reg >= base && reg < base + SettledRegisterCount) registers[reg - base] = static_cast<uint8_t>(entry >> 16);
    }
    SettleVoiceRegisters(v, keyOn + 1, StampTimeAt(keyOn), registers);
}

// The notes of the voices that a move keyed on. A forward move from log
// position from passed their key-on entries: with auto each voice takes its
// registers as they stood SettleTicks after its last key-on in the move.
void ComputeMovedNotes(ReplayCursor& cursor, uint32_t from, bool forward) {
    if (!forward || !HasFlags(GlobalFlags, GF::AutoInstruments)) {
        ComputeNotes(cursor, cursor.newKeyOn);
        return;
    }
    for (uint8_t v = 0; v < 8; ++v) {
        const auto bit = static_cast<uint8_t>(1u << v);
        if ((cursor.newKeyOn & bit) == 0) continue;
        uint32_t keyOn = cursor.position;
        for (uint32_t index = cursor.position; index-- > from;) {
            const uint32_t entry = EventLog[index];
            if (entry >= TimeStampLimit && (entry & 0x7F) == DspRegister::KeyOn && ((entry >> 8) & bit) != 0) {
                keyOn = index;
                break;
            }
        }
        if (keyOn == cursor.position) {
            ComputeNotes(cursor, bit);
            continue;
        }
        uint8_t registers[SettledRegisterCount];
        SettledRegisters(cursor, v, keyOn, registers);
        ComputeVoiceNote(cursor, v, registers, StampTimeAt(keyOn) + SettleTicks);
    }
}

void SendToOutput(void* context, uint8_t status, uint8_t data1, uint8_t data2) {
    SendMidiMessage(*static_cast<const MidiOutputId*>(context), status, data1, data2);
}

} // namespace

void ClearNoteState(NoteState& notes) { notes = UnsetNoteState(); }

NoteState OutputNotes[MidiOutputCount] = {UnsetNoteState(), UnsetNoteState(), UnsetNoteState(), UnsetNoteState()};

void ResetNoteStates() {
    for (NoteState& state : OutputNotes) state = UnsetNoteState();
}

ReplayCursor& CursorOf(MidiOutputId output) { return *OutputCursors[output >= MidiOutputCount ? MidiFm : output]; }

void ComputeNotes(ReplayCursor& cursor, uint8_t voices) {
    for (uint32_t v = 0; v < 8; ++v)
        if ((voices & (1u << v)) != 0) ComputeVoiceNote(cursor, v, &cursor.registerImage[16 * v], 0);
}

void ComputeKeyOnNotes(ReplayCursor& cursor, uint8_t voices, uint32_t position, uint32_t keyOnTime) {
    if (!HasFlags(GlobalFlags, GF::AutoInstruments)) {
        ComputeNotes(cursor, voices);
        return;
    }
    for (uint8_t v = 0; v < 8; ++v) {
        if ((voices & (1u << v)) == 0) continue;
        uint8_t registers[SettledRegisterCount];
        for (uint32_t r = 0; r < SettledRegisterCount; ++r) registers[r] = cursor.registerImage[16u * v + r];
        SettleVoiceRegisters(v, position, keyOnTime, registers);
        ComputeVoiceNote(cursor, v, registers, keyOnTime + SettleTicks);
    }
}

NoteOnMessage BuildNoteOn(const ReplayCursor& cursor, NoteState& notes, uint8_t voice) {
    NoteOnMessage message{};
    const uint8_t patch = cursor.patch[voice];
    if (patch >= 128) {
        message.status = 0x99; // percussion: channel 10, the patch gives the drum key
        message.key = static_cast<uint8_t>(patch - 128);
    } else {
        const uint8_t code = cursor.channelCode[voice];
        const auto channel = static_cast<uint8_t>(code != 0 ? (code - 1) & 0x0F : voice);
        if (notes.lastProgram[channel] != patch) {
            notes.lastProgram[channel] = patch;
            message.programChange = true;
            message.program = patch;
        }
        message.status = static_cast<uint8_t>(0x90 + channel);
        message.key = cursor.note[voice];
    }
    message.velocity = VelocityOfSource(cursor.volume[voice]);
    notes.lastStatus[voice] = message.status;
    notes.lastKey[voice] = message.key;
    return message;
}

void SendNoteOn(const ReplayCursor& cursor, NoteState& notes, uint8_t voice, const MidiSink& sink) {
    const NoteOnMessage message = BuildNoteOn(cursor, notes, voice);
    SendNoteOnPreamble(cursor, notes, voice, message.status, sink);
    if (message.programChange) sink(static_cast<uint8_t>(0xC0 + (message.status & 0x0F)), message.program, 0);
    sink(message.status, message.key, message.velocity);
}

void SendPresetNoteOn(const ReplayCursor& cursor, NoteState& notes, PresetMemory& presets, uint8_t voice,
                      const MidiSink& sink) {
    const NoteOnMessage message = BuildNoteOn(cursor, notes, voice);
    SendNoteOnPreamble(cursor, notes, voice, message.status, sink);
    SelectPreset(presets, static_cast<uint8_t>(message.status & 0x0F), InstrumentOfVoice(cursor, voice), sink);
    sink(message.status, message.key, message.velocity);
}

void SendPendingNoteOffs(MidiOutputId output, ReplayCursor& cursor, const NoteState& notes) {
    const uint8_t stop = cursor.stopMask;
    cursor.sounding = static_cast<uint8_t>(cursor.sounding & ~stop);
    for (uint8_t v = 0; v < 8; ++v)
        if (stop & (1u << v))
            SendMidiMessage(output, static_cast<uint8_t>(notes.lastStatus[v] - 0x10), notes.lastKey[v], NoteOffVelocity);
}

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
            SendNoteOn(cursor, notes, v, sink);
    }
}

void UpdateMidiOutput(MidiOutputId output, uint32_t playPosition) {
    if (output >= MidiOutputCount) return;
    ReplayCursor& cursor = CursorOf(output);
    const uint32_t from = cursor.position;
    const bool forward = cursor.time < playPosition;
    SeekCursor(cursor, playPosition);
    ComputeMovedNotes(cursor, from, forward);
    SendPendingNotes(output);
    if (HasFlags(GlobalFlags, GF::AutoInstruments)) {
        const MidiSink sink{SendToOutput, &output};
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

void SilenceOutput(ReplayCursor& cursor, MidiOutputId output) {
    cursor.stopMask = cursor.sounding;
    cursor.startMask = 0;
    cursor.newKeyOff = cursor.keyOnState();
    cursor.newKeyOn = 0;
    cursor.keyOnState() = 0;
    SendPendingNotes(output);
}
