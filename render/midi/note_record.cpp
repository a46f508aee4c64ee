// A key-on as the MIDI outputs play it: the voice's note from its settled
// registers and its instrument, the one note record built from it, and its
// messages.
#include "render/midi/note_record.h"

#include "common/dsp_registers.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/note_levels.h"
#include "dsp/program_uses.h"
#include "render/midi/note_dynamics.h"

namespace {

// The cursor's notes play the capture's own samples (the DLS output, the MIDI
// file with sf2), not a General MIDI program.
bool PlaysCapturePresets(const ReplayCursor& cursor) {
    return &cursor == &DlsCursor || (&cursor == &MidiFileCursor && HasFlags(GlobalFlags, GF::SoundFontFile));
}

// The note's velocity with auto: its level weighed by its sample's loudness
// against the loudest sample keyed on by then, against the song's loudest
// sound up to a while after it; unless the output plays the capture's own
// samples, which carry their loudness themselves: then the level alone.
uint32_t DynamicVelocitySource(const ReplayCursor& cursor, const uint8_t* voice, const Instrument& instrument,
                               uint32_t keyOnTime, double sounding) {
    const bool presets = PlaysCapturePresets(cursor);
    // A preset holds its notes at its first note's envelope level already.
    const double envelope =
        presets ? PresetEnvelopeLevel(InstrumentNumberOfSourceAt(voice[DspRegister::VoiceSource], keyOnTime)) : 1.0;
    const double level = sounding / (envelope > 0.0 ? envelope : 1.0);
    const uint32_t ahead = keyOnTime + LoudestNoteLookahead;
    const double loudest = presets ? LoudestNoteLevelUpTo(ahead) : LoudestSoundUpTo(ahead);
    const uint16_t loudness = presets ? 0 : LoudnessAt(instrument, keyOnTime);
    return uint32_t{DynamicVelocity(level, loudest, loudness, instrument.velocityScale)} << 8;
}

// What the expression of a note with auto starts from: its level as it
// settled, the voice keyed at direct GAIN 0, and the GAIN it settled to (its
// preset's or program's envelope; a mode begun later is followed in
// expression).
void StartNoteExpression(ReplayCursor& cursor, uint32_t v, const uint8_t* voice, double sounding) {
    cursor.noteLevel[v] = static_cast<float>(sounding);
    const auto bit = static_cast<uint8_t>(1u << v);
    const bool silent = EnvelopeLevel(voice[DspRegister::VoiceAdsr1], voice[DspRegister::VoiceGain]) == 0.0;
    cursor.keyedSilent = static_cast<uint8_t>(silent ? cursor.keyedSilent | bit : cursor.keyedSilent & ~bit);
    cursor.gainFollowed[v] = voice[DspRegister::VoiceGain];
    cursor.gainModeRunning = static_cast<uint8_t>(cursor.gainModeRunning & ~bit);
}

// The note of voice v from its registers (VOL(L), VOL(R), P(L), P(H), SRCN,
// and with auto ADSR1, ADSR2 and GAIN) and its instrument. The velocity and
// pan come from the voice's volumes and envelope level with auto, else from
// the instrument's volume.
void ComputeVoiceNote(ReplayCursor& cursor, uint32_t v, const uint8_t* voice, uint32_t settleEnd) {
    cursor.settleEnd[v] = settleEnd;
    const uint32_t keyOnTime = NoteKeyOnTime(cursor, static_cast<uint8_t>(v));
    const uint32_t number = InstrumentNumberOfSourceAt(voice[DspRegister::VoiceSource], keyOnTime);
    const Instrument& instrument = InstrumentTable[number];
    // A loaded P(H) with bits 6 and 7 set gives the same key as the 6-bit
    // value the log carries.
    const uint32_t pitch = PitchOf(voice);
    cursor.note[v] = NoteOfPitch(pitch, instrument);
    const int32_t drumKey = DrumKeyOf(instrument, pitch);
    // A sample the song plays in more than one way plays each use's program.
    const int32_t useProgram = drumKey >= 0 ? -1
                                            : ProgramOfNote(number, pitch, instrument.frequency16,
                                                            voice[DspRegister::VoiceAdsr1], voice[DspRegister::VoiceGain]);
    cursor.patch[v] = drumKey >= 0      ? static_cast<uint8_t>(128 + drumKey)
                      : useProgram >= 0 ? static_cast<uint8_t>(useProgram)
                                        : static_cast<uint8_t>(instrument.patch.load(std::memory_order_relaxed));
    const bool dynamics = HasFlags(GlobalFlags, GF::AutoInstruments);
    if (dynamics) {
        const double sounding = VoiceLevel(voice, true);
        cursor.volume[v] = DynamicVelocitySource(cursor, voice, instrument, keyOnTime, sounding);
        StartNoteExpression(cursor, v, voice, sounding);
    } else {
        cursor.volume[v] = ScaleVelocitySource(32u * instrument.volume, instrument.velocityScale);
    }
    const auto volLeft = static_cast<int8_t>(voice[DspRegister::VoiceVolumeLeft]);
    const auto volRight = static_cast<int8_t>(voice[DspRegister::VoiceVolumeRight]);
    cursor.panCode[v] = dynamics ? static_cast<uint8_t>(BalancePan(volLeft, volRight) + 1) : 0;
    cursor.channelCode[v] = instrument.channel < 16 ? static_cast<uint8_t>(instrument.channel + 1) : 0;
    cursor.notePitch[v] = static_cast<uint16_t>(pitch);
}

// The settled registers of voice v as they stood SettleTicks after a key-on
// found at log index keyOn: the cursor's image (which stands at position,
// past the key-on) with the voice's later entries undone, then settled.
void SettledRegisters(const ReplayCursor& cursor, uint8_t v, uint32_t keyOn, uint8_t registers[SettledRegisterCount]) {
    const uint32_t base = VoiceRegister(v, DspRegister::VoiceVolumeLeft);
    for (uint32_t r = 0; r < SettledRegisterCount; ++r) registers[r] = cursor.registerImage[base + r];
    for (uint32_t index = cursor.position; index-- > keyOn + 1;) {
        const uint32_t entry = EventLog[index];
        if (entry < TimeStampLimit) continue;
        const auto reg = static_cast<uint8_t>(entry & 0x7F);
        if (reg >= base && reg < base + SettledRegisterCount) registers[reg - base] = static_cast<uint8_t>(entry >> 16);
    }
    SettleVoiceRegisters(v, keyOn + 1, StampTimeAt(keyOn), registers);
}

// The log index of voice's last key-on entry in [from, cursor.position), or
// cursor.position when there is none.
uint32_t LastKeyOnEntry(const ReplayCursor& cursor, uint32_t from, uint8_t bit) {
    for (uint32_t index = cursor.position; index-- > from;) {
        const uint32_t entry = EventLog[index];
        if (entry >= TimeStampLimit && (entry & 0x7F) == DspRegister::KeyOn && ((entry >> 8) & bit) != 0) return index;
    }
    return cursor.position;
}

// The bend range (RPN 0: pitch-bend sensitivity), then no RPN selected.
void SendBendRange(uint8_t controller, uint8_t semitones, const MidiSink& sink) {
    sink(controller, 101, 0);
    sink(controller, 100, 0);
    sink(controller, 6, semitones);
    sink(controller, 38, 0); // cents
    sink(controller, 101, 127);
    sink(controller, 100, 127);
}

// What goes before the note-on's program: each part the channel does not
// have already.
void SendNotePreamble(const NoteRecord& note, NoteState& notes, const MidiSink& sink) {
    const uint8_t channel = note.drum ? PercussionChannel : note.channel;
    const auto controller = static_cast<uint8_t>(0xB0 + channel);
    if (note.bendRange != 0 && !note.drum && (notes.rangePending & (1u << channel)) != 0) {
        notes.rangePending = static_cast<uint16_t>(notes.rangePending & ~(1u << channel));
        SendBendRange(controller, note.bendRange, sink);
    }
    if (note.channelVolume != NotSent && notes.channelVolumeSent[channel] == 0xFF) {
        notes.channelVolumeSent[channel] = 1;
        sink(controller, ChannelVolumeController, note.channelVolume);
    }
    if (note.pan != NotSent && notes.lastPan[channel] != note.pan) {
        notes.lastPan[channel] = note.pan;
        sink(controller, PanController, note.pan);
    }
    if (note.reverbSend != NotSent) SendReverbSend(notes, channel, note.reverbSend, sink);
    if (note.expression != NotSent) {
        notes.noteExpression[channel] = note.expression;
        const uint8_t expression = ExpressionWithFade(note.expression, notes.fadeLevel);
        if (notes.lastExpression[channel] != expression) {
            notes.lastExpression[channel] = expression;
            sink(controller, ExpressionController, expression);
        }
    }
    if (!note.drum) CentreBend(notes, channel, sink);
}

} // namespace

void ComputeNotes(ReplayCursor& cursor, uint8_t voices) {
    for (uint32_t v = 0; v < 8; ++v)
        if ((voices & (1u << v)) != 0)
            ComputeVoiceNote(cursor, v, &cursor.registerImage[VoiceRegister(static_cast<int>(v), DspRegister::VoiceVolumeLeft)], 0);
}

void ComputeKeyOnNotes(ReplayCursor& cursor, uint8_t voices, uint32_t position, uint32_t keyOnTime) {
    if (!HasFlags(GlobalFlags, GF::AutoInstruments)) {
        ComputeNotes(cursor, voices);
        return;
    }
    for (uint8_t v = 0; v < 8; ++v) {
        if ((voices & (1u << v)) == 0) continue;
        uint8_t registers[SettledRegisterCount];
        const uint32_t base = VoiceRegister(v, DspRegister::VoiceVolumeLeft);
        for (uint32_t r = 0; r < SettledRegisterCount; ++r) registers[r] = cursor.registerImage[base + r];
        SettleVoiceRegisters(v, position, keyOnTime, registers);
        ComputeVoiceNote(cursor, v, registers, keyOnTime + SettleTicks);
    }
}

void ComputeMovedNotes(ReplayCursor& cursor, uint32_t from, bool forward) {
    if (!forward || !HasFlags(GlobalFlags, GF::AutoInstruments)) {
        ComputeNotes(cursor, cursor.newKeyOn);
        return;
    }
    for (uint8_t v = 0; v < 8; ++v) {
        const auto bit = static_cast<uint8_t>(1u << v);
        if ((cursor.newKeyOn & bit) == 0) continue;
        const uint32_t keyOn = LastKeyOnEntry(cursor, from, bit);
        if (keyOn == cursor.position) {
            ComputeNotes(cursor, bit);
            continue;
        }
        uint8_t registers[SettledRegisterCount];
        SettledRegisters(cursor, v, keyOn, registers);
        ComputeVoiceNote(cursor, v, registers, StampTimeAt(keyOn) + SettleTicks);
    }
}

NoteRecord BuildNoteRecord(const ReplayCursor& cursor, uint8_t voice) {
    voice &= 7u;
    NoteRecord note{};
    note.voice = voice;
    const uint8_t patch = cursor.patch[voice];
    note.drum = patch >= 128; // the patch gives the drum key
    if (note.drum) {
        note.channel = PercussionChannel;
        note.key = static_cast<uint8_t>(patch - 128);
    } else {
        const uint8_t code = cursor.channelCode[voice];
        note.channel = static_cast<uint8_t>(code != 0 ? (code - 1) & 0x0F : voice);
        note.key = cursor.note[voice];
        note.program = patch;
    }
    note.velocity = VelocityOfSource(cursor.volume[voice]);
    note.instrument = InstrumentOfVoice(cursor, voice);
    note.preset = PresetOfInstrument(note.instrument);

    const uint32_t flags = GlobalFlags.load(std::memory_order_relaxed);
    const bool dynamics = (flags & GF::AutoInstruments) != 0;
    note.bendRange = (flags & GF::PitchBends) != 0 && !note.drum ? BendRangeSemitones : 0;
    // Full: the velocity and expression carry every level, and a
    // synthesizer's own default of 100 would take 2.7 dB off them.
    note.channelVolume = dynamics ? 127 : NotSent;
    note.pan = cursor.panCode[voice] != 0 ? static_cast<uint8_t>(cursor.panCode[voice] - 1) : NotSent;
    note.reverbSend = dynamics ? ReverbSendOfVoice(cursor, voice) : NotSent;
    note.expression = dynamics ? 127 : NotSent;
    return note;
}

void SendNoteRecord(const NoteRecord& note, NoteState& notes, PresetMemory* presets, const MidiSink& sink) {
    const uint8_t status = note.status();
    const auto channel = static_cast<uint8_t>(status & 0x0F);
    // The channel's program follows the note's even where a preset plays it.
    const bool programChange = !note.drum && notes.lastProgram[channel] != note.program;
    if (!note.drum) notes.lastProgram[channel] = note.program;
    notes.lastStatus[note.voice & 7u] = status;
    notes.lastKey[note.voice & 7u] = note.key;
    SendNotePreamble(note, notes, sink);
    if (presets != nullptr)
        SelectPreset(*presets, channel, note.preset, sink);
    else if (programChange)
        sink(static_cast<uint8_t>(0xC0 + channel), note.program, 0);
    sink(status, note.key, note.velocity);
}

void SelectPreset(PresetMemory& presets, uint8_t channel, SoundFontPreset preset, const MidiSink& sink) {
    channel &= 0x0F;
    const uint32_t selected = 1u + (static_cast<uint32_t>(preset.bank) << 8 | preset.program);
    if (presets.channelPreset[channel] == selected) return;
    presets.channelPreset[channel] = selected;
    if (preset.bank != PercussionBank) sink(static_cast<uint8_t>(0xB0 + channel), 0x00, preset.bank); // bank select
    sink(static_cast<uint8_t>(0xC0 + channel), preset.program, 0);
}
