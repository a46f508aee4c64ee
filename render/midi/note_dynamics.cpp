// The musical side of the notes: exact keys, settled voice registers,
// velocity and pan from the voice's volumes, and pitch bends.
#include "render/midi/note_dynamics.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/note_levels.h"
#include "render/cursor.h"

namespace {

constexpr double Key69Hz = 440.0;
constexpr double CentsOfKey69 = 6900.0;
// At this pitch a sample plays at its own rate, so 0x2000 sounds an octave higher and 0x0800 an
// octave lower.
constexpr double PitchOfOwnRate = 4096.0; // DSP pitch 0x1000
constexpr double FixedPointOne = 65536.0;
constexpr uint32_t LastNoteIndex = NoteTableSize - 1;
constexpr uint8_t DrumStatus = 0x99;
constexpr int32_t BendSteps = 8192;       // from centre to either end of the range
constexpr int32_t BendRangeCents = BendRangeSemitones * 100;

// The volume is widened before abs, so -128 gives 128, which an int8_t could not hold.
uint32_t VolumeSize(int8_t volume) { return static_cast<uint32_t>(std::abs(static_cast<int32_t>(volume))); }

// A status still unset at 0xFF fails the 0x90 test too, so a voice that has sent no note is never
// followed.
bool IsPitchedNote(uint8_t status) { return status != DrumStatus && (status & 0xF0) == 0x90; }

// The 14-bit value goes out low seven bits first: 8192 is sent as 0x00, 0x40. It must not exceed
// 0x3FFF, or the second data byte would need an eighth bit; BendValue keeps to that. The value is
// stored so that later calls can leave out repeats.
void SendBend(NoteState& notes, uint8_t channel, uint16_t value, const MidiSink& sink) {
    notes.lastBend[channel] = value;
    sink(static_cast<uint8_t>(0xE0 + channel), static_cast<uint8_t>(value & 0x7F), static_cast<uint8_t>(value >> 7));
}

// Run n is the number of NoteTable entries, from index 0 on, that hold the
// MIDI note n: each note's run starts at the quarter-tone below it.
constexpr std::array<uint16_t, 128> NoteRuns = {
    17,  1,   1,   1,   1,   2,   1,   1,   2,   1,   2,   2,    2,    2,    2,    2,    //
    3,   2,   3,   3,   2,   3,   4,   3,   4,   4,   5,   4,    5,    4,    6,    6,    //
    6,   7,   5,   8,   8,   8,   9,   8,   10,  10,  10,  12,   12,   12,   14,   15,   //
    14,  17,  16,  19,  18,  20,  22,  22,  24,  26,  27,  28,   30,   32,   34,   36,   //
    38,  41,  43,  45,  48,  50,  55,  57,  60,  65,  68,  71,   76,   81,   85,   91,   //
    96,  102, 108, 113, 121, 128, 136, 144, 152, 162, 171, 180,  193,  203,  216,  228,  //
    242, 256, 271, 288, 305, 322, 342, 363, 384, 407, 430, 457,  483,  512,  544,  575,  //
    609, 646, 684, 725, 767, 813, 862, 913, 968, 1025, 1085, 1150, 1220, 1291, 1368, 713,
};

constexpr uint32_t RunTotal() {
    uint32_t total = 0;
    for (const uint16_t run : NoteRuns) total += run;
    return total;
}
// ExpandNoteTable has no bounds check of its own: a larger sum would write past the table, and a
// smaller one would leave its top entries at note 0.
static_assert(RunTotal() == NoteTableSize, "the note runs must fill the note table exactly");

} // namespace

// Indexed by twice the frequency in Hz. It reads as note 0 throughout until ExpandNoteTable has
// run, which must come before NoteOfPitch uses it.
uint8_t NoteTable[NoteTableSize];

// Writes the runs one after another: indexes 0 to 16 get note 0, index 17 gets note 1. The runs
// before note 69 add up to 855, so it fills 855 to 904, around 880 for 440 Hz.
void ExpandNoteTable() {
    uint32_t index = 0;
    for (uint32_t note = 0; note < NoteRuns.size(); ++note)
        for (uint32_t i = 0; i < NoteRuns[note]; ++i) NoteTable[index++] = static_cast<uint8_t>(note);
}

// The argument points at the first register of one voice's block. The pitch has 14 bits, so the
// top two bits of the high byte are masked off.
uint32_t PitchOf(const uint8_t* voiceRegisters) {
    return voiceRegisters[DspRegister::VoicePitchLow] |
           static_cast<uint32_t>(voiceRegisters[DspRegister::VoicePitchHigh] & 0x3F) << 8;
}

const Instrument& InstrumentOfSource(uint8_t source) { return InstrumentTable[InstrumentNumberOfSource(source)]; }

const Instrument& InstrumentOfSourceAt(uint8_t source, uint32_t time) {
    return InstrumentTable[InstrumentNumberOfSourceAt(source, time)];
}

// The source is looked up as of the note's key-on, not the cursor's present time, so a sounding
// note is not judged by a later change of what the source number stands for.
uint32_t InstrumentOfVoice(const ReplayCursor& cursor, uint8_t voice) {
    return InstrumentNumberOfSourceAt(cursor.registerImage[VoiceRegister(voice & 7, DspRegister::VoiceSource)],
                                      NoteKeyOnTime(cursor, voice));
}

// Works back from the end of the settle window, which lies SettleTicks after the key-on. A
// settleEnd of 0 means no window is recorded, and the cursor's time stands in.
uint32_t NoteKeyOnTime(const ReplayCursor& cursor, uint8_t voice) {
    const uint32_t settleEnd = cursor.settleEnd[voice & 7u];
    return settleEnd != 0 ? settleEnd - SettleTicks : cursor.time;
}

// Gives the pitch on the MIDI scale at 100 cents a key. frequency16 is the frequency in Hz at
// pitch 0x1000, with 16 fraction bits: 440 Hz played at 0x2000 sounds at 880 Hz, which is 6900 +
// 1200 = 8100 cents. A zero input has no logarithm, so it gives a value far below key 0.
double SoundingCents(uint32_t pitch, uint64_t frequency16) {
    if (pitch == 0 || frequency16 == 0) return -1e9;
    const double hertz = static_cast<double>(pitch) / PitchOfOwnRate * (static_cast<double>(frequency16) / FixedPointOne);
    return CentsOfKey69 + 1200.0 * std::log2(hertz / Key69Hz);
}

uint8_t ExactKey(uint32_t pitch, uint64_t frequency16, int32_t transposeCents) {
    const double cents = SoundingCents(pitch, frequency16) + transposeCents;
    // Adding 50 before the floor rounds to the nearest key: 6949 cents gives 69, and 6950 gives
    // 70.
    const double key = std::floor((cents + 50.0) / 100.0);
    // Written as a negation so that a NaN also ends at key 0 and never reaches the cast.
    if (!(key > 0.0)) return 0;
    return key >= 127.0 ? 127 : static_cast<uint8_t>(key);
}

// The table serves instruments with neither an exact frequency nor a transposition; others go
// through the logarithm in ExactKey. The two paths can differ for pitches close to the border
// between two keys.
uint8_t NoteOfPitch(uint32_t pitch, const Instrument& instrument) {
    if (instrument.frequency16 == 0 && instrument.transposeCents == 0) {
        // The shift by 11 divides by 4096 and doubles in one step: pitch 4096 with a base
        // frequency of 440 gives 880, which is note 69.
        const uint32_t index = (pitch * instrument.baseFrequency) >> 11; // twice the frequency in Hz
        return index > LastNoteIndex ? 127 : NoteTable[index];
    }
    return ExactKey(pitch, InstrumentFrequency16(instrument), instrument.transposeCents);
}

// The square root undoes the square-law curve on which velocity is heard. A level of 0.25 against
// a loudest of 1, at full weight and unit scale, gives 127 * 0.5 = 63.5, rounded to 64.
uint8_t DynamicVelocity(double level, double loudest, uint16_t loudness, uint16_t velocityScale) {
    // A loudness of 0 means none is known and counts as full weight. Otherwise 1024 is full and
    // larger values add nothing.
    const double weight = loudness == 0 ? 1.0 : std::fmin(loudness, 1024) / 1024.0;
    const double sound = level * weight;
    // A note louder than the loudest counts as 1, which also avoids dividing by a zero loudest.
    // Silence gives 0.
    const double relative = loudest > sound ? sound / loudest : sound > 0.0 ? 1.0 : 0.0;
    const double velocity = 127.0 * std::sqrt(relative) * velocityScale / UnitVelocityScale;
    const long rounded = std::lround(velocity);
    // Velocity never falls below 1, because a note-on with velocity 0 is a note-off in MIDI.
    return static_cast<uint8_t>(rounded < 1 ? 1 : rounded > 127 ? 127 : rounded);
}

// Expression can only lower a note from the level it was keyed at: a quarter of that level gives
// 64, while an equal or higher one gives 127. A note level of 0 also gives 127, which avoids the
// division.
uint8_t ExpressionOfLevel(double level, double noteLevel) {
    if (!(noteLevel > 0.0) || level >= noteLevel) return 127;
    return static_cast<uint8_t>(std::lround(127.0 * std::sqrt(level / noteLevel)));
}

// Adds up the power of all the echo's repeats as a geometric series, each repeat scaled by the
// feedback, then puts the amplitude on the square-law curve. An echo level of 0.25 without
// feedback gives 127 * 0.5, rounded to 64.
uint8_t ReverbSendOfEcho(bool echoOn, int8_t echoLeft, int8_t echoRight, int8_t feedback) {
    if (!echoOn) return 0;
    const double echo = VolumeLevel(echoLeft, echoRight);
    // The cap keeps the divisor below above zero: a feedback of -128 would otherwise give exactly
    // 1 and an endless sum.
    const double fed = std::fmin(std::abs(static_cast<int32_t>(feedback)) / 128.0, 0.99);
    const double power = echo * echo / (1.0 - fed * fed);
    const long send = std::lround(127.0 * std::sqrt(std::fmin(std::sqrt(power), 1.0)));
    return static_cast<uint8_t>(send > 127 ? 127 : send);
}

// Pans by the angle between the two sizes, so a volume with inverted phase pans like its positive
// twin. Left only gives 0, right only 127, and 100 against 50 gives 37. Equal sides return early
// because the angle of two zeros is 0, which would put silence hard left.
uint8_t BalancePan(int8_t volLeft, int8_t volRight) {
    const uint32_t left = VolumeSize(volLeft);
    const uint32_t right = VolumeSize(volRight);
    if (left == right) return 64; // centre, also for silence
    const double angle = std::atan2(static_cast<double>(right), static_cast<double>(left));
    return static_cast<uint8_t>(std::lround(127.0 * angle / (std::numbers::pi / 2.0)));
}

// The velocity is the high byte of the volume, so 256 stands for velocity 1 and 0x7F00 for 127. A
// source that had at least velocity 1 is not scaled below it: 512 at a quarter of the unit scale
// would be 128 and is raised to 256. Sources already under 256 are not raised.
uint32_t ScaleVelocitySource(uint32_t volume, uint16_t velocityScale) {
    if (velocityScale == UnitVelocityScale) return volume;
    const uint32_t limited = volume < 0x7F00 ? volume : 0x7F00;
    const uint32_t scaled = limited * velocityScale / UnitVelocityScale;
    return limited >= 256 && scaled < 256 ? 256 : scaled;
}

// A volume below 256 gives 0, which a synthesizer takes as a note-off.
uint8_t VelocityOfSource(uint32_t volume) { return static_cast<uint8_t>((volume < 0x7F00 ? volume : 0x7F00) / 256); }

// Applies the voice's register writes logged within SettleTicks of its key-on to the caller's
// array. Later writes replace earlier ones, and registers not written keep the values passed in.
// position must lie after the note's own key-on entry, since a key-on of this voice ends the scan
// at once.
void SettleVoiceRegisters(uint8_t voice, uint32_t position, uint32_t keyOnTime, uint8_t registers[SettledRegisterCount]) {
    const uint32_t end = keyOnTime + SettleTicks;
    const uint32_t published = EventCount.load(std::memory_order_acquire);
    // The count is capped at the log's size so that the scan never reads past its end.
    const uint32_t count = published < EventLogSize ? published : EventLogSize;
    const auto bit = static_cast<uint8_t>(1u << voice);
    const uint32_t base = VoiceRegister(voice, DspRegister::VoiceVolumeLeft);
    for (uint32_t index = position; index < count; ++index) {
        const uint32_t entry = EventLog[index];
        // An entry below TimeStampLimit is a time and holds for the writes after it. The first
        // stamp at or past the window's end therefore finishes the scan.
        if (entry < TimeStampLimit) {
            if (entry >= end) return;
            continue;
        }
        const auto reg = static_cast<uint8_t>(entry & 0x7F);
        const auto value = static_cast<uint8_t>(entry >> 8);
        if (reg == DspRegister::KeyOn || reg == DspRegister::KeyOff) {
            if (value & bit) return; // the voice's next note begins
            continue;
        }
        // Registers are stored by their offset from the voice's left volume; writes to other
        // voices or to global registers fall outside the range.
        if (reg >= base && reg < base + SettledRegisterCount) registers[reg - base] = value;
    }
}

// The comparison before the subtraction matters because both times are unsigned: a clock still
// before the key-on would wrap to a huge difference and pass as settled. A closed log gets no
// further writes, so there is nothing to wait for.
bool SettleWindowLogged(uint32_t keyOnTime) {
    const uint32_t clock = PlayClock.load(std::memory_order_acquire);
    return EventLogClosed() || (clock >= keyOnTime && clock - keyOnTime >= SettleTicks);
}

// Follows the same pattern as SettleWindowLogged with the longer look-ahead, but also answers true
// at once when the Emulating flag is off.
bool LoudestNoteLogged(uint32_t keyOnTime) {
    const uint32_t clock = PlayClock.load(std::memory_order_acquire);
    return EventLogClosed() || !HasFlags(GlobalFlags, GF::Emulating) ||
           (clock >= keyOnTime && clock - keyOnTime >= LoudestNoteLookahead);
}

// Searches backward from the entry before position. The index is tested before it is decremented,
// so entry 0 is still looked at and the unsigned counter ends the loop properly. With no stamp
// before position the time is 0.
uint32_t StampTimeAt(uint32_t position) {
    for (uint32_t index = position; index-- > 0;)
        if (EventLog[index] < TimeStampLimit) return EventLog[index];
    return 0;
}

uint8_t ExpressionWithFade(uint8_t expression, uint8_t fade) {
    if (fade == 0xFF) return expression;
    // Adding 63 rounds to the nearest value: 100 at a fade of 66 gives 52, where plain division
    // would give 51. A fade of 127 leaves the expression unchanged.
    return static_cast<uint8_t>((expression * fade + 63) / 127);
}

uint8_t ReverbSendOfVoice(const ReplayCursor& cursor, uint8_t voice) {
    const uint8_t* image = cursor.registerImage;
    return ReverbSendOfEcho((image[DspRegister::EchoEnable] >> voice & 1u) != 0, static_cast<int8_t>(image[DspRegister::EchoVolumeLeft]),
                            static_cast<int8_t>(image[DspRegister::EchoVolumeRight]), static_cast<int8_t>(image[DspRegister::EchoFeedback]));
}

void SendReverbSend(NoteState& notes, uint8_t channel, uint8_t send, const MidiSink& sink) {
    // Sent values stay within 0 to 127, so an unset 0xFF never matches and the channel's first
    // send goes out.
    if (notes.lastReverb[channel] == send) return;
    notes.lastReverb[channel] = send;
    sink(static_cast<uint8_t>(0xB0 + channel), ReverbController, send);
}

namespace {

// The change from sent to value is heard: 1 dB or more on the square-law curve.
bool AudibleExpressionStep(uint8_t sent, uint8_t value) {
    if (sent == value) return false;
    // A step to or from silence always counts, and leaving here keeps zero out of the division and
    // the logarithm.
    if (sent == 0 || value == 0) return true;
    // From 127, a value of 120 is about 0.99 dB lower and is held back, while 119 is about 1.13 dB
    // lower and is sent. The small tolerance keeps rounding from losing an exact step.
    return std::fabs(40.0 * std::log10(static_cast<double>(value) / sent)) >= ExpressionStepDb - 1e-9;
}

} // namespace

namespace {

// The envelope level a sounding note's expression follows at time, with the
// GAIN it followed last.
double FollowedEnvelope(const ReplayCursor& cursor, uint8_t voice, uint32_t time) {
    const uint8_t adsr1 = cursor.registerImage[VoiceRegister(voice, DspRegister::VoiceAdsr1)];
    const uint8_t gain = cursor.gainFollowed[voice];
    // The ramp applies only while bit 7 of ADSR1 is clear, so that GAIN drives the envelope, and
    // bit 7 of GAIN selects a ramp and not a direct level.
    if ((cursor.gainModeRunning >> voice & 1u) != 0 && (adsr1 & 0x80) == 0 && (gain & 0x80) != 0) {
        const uint32_t start = cursor.gainModeTime[voice]; // a live output played backward goes before it
        return GainModeLevel(gain, cursor.gainModeFrom[voice], time > start ? time - start : 0);
    }
    // A note keyed at direct GAIN 0 counts as full (dsp/note_levels.h) for as
    // long as its GAIN stays there.
    return EnvelopeLevel(adsr1, gain, (cursor.keyedSilent >> voice & 1u) != 0);
}

} // namespace

// Returns true only when an audible change is held back by the minimum gap, so that a caller can
// try again later. The voice must be below 8.
bool FollowVoiceDynamics(ReplayCursor& cursor, NoteState& notes, uint8_t voice, uint32_t time, const MidiSink& sink) {
    const uint8_t status = notes.lastStatus[voice & 7u];
    if (!IsPitchedNote(status)) return false; // the drum channel is every drum's
    const auto channel = static_cast<uint8_t>(status & 0x0F);
    SendReverbSend(notes, channel, ReverbSendOfVoice(cursor, voice), sink);
    const uint8_t* registers = &cursor.registerImage[VoiceRegister(voice, DspRegister::VoiceVolumeLeft)];
    if (registers[DspRegister::VoiceGain] != cursor.gainFollowed[voice]) {
        const auto bit = static_cast<uint8_t>(1u << voice);
        // The level reached under the old GAIN becomes the start of the new ramp. It must be read
        // before gainFollowed, gainModeTime and gainModeRunning change, because FollowedEnvelope
        // works from all three.
        cursor.gainModeFrom[voice] = static_cast<float>(FollowedEnvelope(cursor, voice, time));
        cursor.gainModeTime[voice] = time;
        cursor.gainFollowed[voice] = registers[DspRegister::VoiceGain];
        cursor.gainModeRunning = static_cast<uint8_t>((registers[DspRegister::VoiceGain] & 0x80) != 0 ? cursor.gainModeRunning | bit
                                                                                  : cursor.gainModeRunning & ~bit);
    }
    const double level = VolumeLevel(static_cast<int8_t>(registers[DspRegister::VoiceVolumeLeft]),
                                     static_cast<int8_t>(registers[DspRegister::VoiceVolumeRight])) *
                         FollowedEnvelope(cursor, voice, time);
    const uint8_t own = ExpressionOfLevel(level, cursor.noteLevel[voice]);
    const uint8_t value = ExpressionWithFade(own, notes.fadeLevel);
    // A channel that has had no expression yet is taken to stand at 127, so a note at full level
    // sends nothing.
    const uint8_t sent = notes.lastExpression[channel] == 0xFF ? 127 : notes.lastExpression[channel];
    // Kept without the fade, and stored even when nothing is sent.
    notes.noteExpression[channel] = own;
    if (!AudibleExpressionStep(sent, value)) return false;
    const uint32_t last = notes.expressionTime[channel];
    // lastExpression stays as it was here, so the next call compares again with what the channel
    // really received. If time has gone backward, the unsigned difference wraps to a large value
    // and the change goes out at once.
    if (last != 0xFFFFFFFF && time - last < ExpressionGapTicks) return true;
    notes.lastExpression[channel] = value;
    notes.expressionTime[channel] = time;
    sink(static_cast<uint8_t>(0xB0 + channel), ExpressionController, value);
    return false;
}

// An unset bend is left alone, because a channel that has had no bend already stands at centre.
void CentreBend(NoteState& notes, uint8_t channel, const MidiSink& sink) {
    const uint16_t bend = notes.lastBend[channel];
    if (bend != BendUnset && bend != BendCentre) SendBend(notes, channel, BendCentre, sink);
}

// Turns the ratio of two pitches into a bend. On failure, with a zero pitch or a distance beyond
// the range, value is left untouched and the caller has to start a new note.
bool BendValue(uint32_t fromPitch, uint32_t toPitch, uint16_t& value) {
    if (fromPitch == 0 || toPitch == 0) return false;
    const double cents = 1200.0 * std::log2(static_cast<double>(toPitch) / static_cast<double>(fromPitch));
    if (std::fabs(cents) > BendRangeCents) return false;
    const long steps = std::lround(cents * BendSteps / BendRangeCents);
    const long bend = BendCentre + steps;
    // The upper end of the range is 8192 steps above centre, one more than 14 bits can hold, so it
    // is cut to 0x3FFF.
    value = static_cast<uint16_t>(bend < 0 ? 0 : bend > 0x3FFF ? 0x3FFF : bend);
    return true;
}

// Bends are measured from notePitch, the pitch the sounding key stands for, not from the last
// bend, so rounding errors do not add up.
void FollowVoicePitch(ReplayCursor& cursor, NoteState& notes, uint8_t voice, const MidiSink& sink) {
    const uint8_t status = notes.lastStatus[voice];
    if (!IsPitchedNote(status)) return;
    const uint8_t* registers = &cursor.registerImage[VoiceRegister(voice, DspRegister::VoiceVolumeLeft)];
    const uint32_t pitch = PitchOf(registers);
    if (pitch == 0) return; // a silenced voice keeps its note as it was
    const auto channel = static_cast<uint8_t>(status & 0x0F);
    uint16_t value = BendCentre;
    if (BendValue(cursor.notePitch[voice], pitch, value)) {
        const uint16_t sent = notes.lastBend[channel] == BendUnset ? BendCentre : notes.lastBend[channel];
        if (value != sent) SendBend(notes, channel, value, sink);
        return;
    }
    // Beyond the range: the note ends and one starts at the nearest key.
    sink(static_cast<uint8_t>(status - 0x10), notes.lastKey[voice], NoteOffVelocity);
    const uint8_t key = NoteOfPitch(pitch, InstrumentOfSourceAt(registers[DspRegister::VoiceSource], NoteKeyOnTime(cursor, voice)));
    // Centred between the note-off and the new note-on: earlier, the old note would be heard to
    // jump, and later, the new one would start out of tune.
    CentreBend(notes, channel, sink);
    sink(status, key, VelocityOfSource(cursor.volume[voice]));
    // The new key and pitch are stored so that the next note-off names the right key and later
    // bends start from this note.
    notes.lastKey[voice] = key;
    cursor.note[voice] = key;
    cursor.notePitch[voice] = static_cast<uint16_t>(pitch);
}

// Only marks the voice; FollowPitchChanges sends the bend later. The low and high pitch bytes
// written one after the other therefore give one bend, not a false one from a half-written pitch.
// The upper digit of reg is the voice: 0x32 is register 2 of voice 3.
void NotePitchChange(PitchChanges& changes, const ReplayCursor& cursor, const NoteState& notes, uint8_t reg,
                     uint32_t time) {
    const uint8_t low = reg & 0x0F;
    const auto voice = static_cast<uint8_t>(reg >> 4);
    if ((low != DspRegister::VoicePitchLow && low != DspRegister::VoicePitchHigh) || voice >= 8) return;
    if ((cursor.sounding & (1u << voice)) == 0 || !IsPitchedNote(notes.lastStatus[voice])) return;
    if (time < cursor.settleEnd[voice]) return; // part of the note's own settled pitch
    changes.pending = static_cast<uint8_t>(changes.pending | 1u << voice);
    changes.latestTime = time;
}

// The marks are masked with the sounding set again, because a voice may have stopped after its
// pitch change was noted. Its mark is dropped, not kept for the next note.
void FollowPitchChanges(PitchChanges& changes, ReplayCursor& cursor, NoteState& notes, const MidiSink& sink) {
    const uint8_t pending = changes.pending;
    changes.pending = 0;
    for (uint8_t v = 0; v < 8; ++v)
        if ((pending & cursor.sounding & (1u << v)) != 0) FollowVoicePitch(cursor, notes, v, sink);
}
