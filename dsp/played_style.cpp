// How the song plays each source over its first seconds of notes.
#include "dsp/played_style.h"

#include <algorithm>
#include <cmath>

#include "common/dsp_registers.h"
#include "sdsp/tables.h"
#include "spc700/memory.h"

namespace {

constexpr uint32_t StyleSettleTicks = 64; // a note's pitch and source may still change this long after its key-on
constexpr uint32_t LongestHeld = 2 * 64000; // a note held longer counts as this long
constexpr uint32_t Unended = 0xFFFFFFFFu;

struct SourceStyle {
    bool started;
    bool envelopeSettled;
    uint8_t firstVoice;
    uint8_t adsr1, adsr2, gain;
    uint32_t firstTime;
    uint32_t count;
    uint16_t pitch[StyleNoteLimit];
    uint32_t held[StyleNoteLimit]; // Unended while the note sounds
    // Each note's voice, and the envelope it settled to.
    uint8_t voice[StyleNoteLimit];
    uint8_t noteAdsr1[StyleNoteLimit], noteGain[StyleNoteLimit], noteAdsr2[StyleNoteLimit];
};

// The note each voice plays now, when it is a watched one.
struct VoiceNote {
    bool watched;
    uint8_t source;
    uint32_t index; // in its source's notes
    uint32_t keyOnTime;
};

SourceStyle Styles[256];
VoiceNote Voices[8];
uint32_t StartGeneration = 0;

void EndNote(uint8_t voice, uint32_t time) {
    VoiceNote& note = Voices[voice & 7];
    if (!note.watched) return;
    note.watched = false;
    const uint32_t held = time - note.keyOnTime;
    Styles[note.source].held[note.index] = std::min(held, LongestHeld);
}

bool Watching(const SourceStyle& style, uint32_t time) {
    return !style.started || (time - style.firstTime < StyleWindowTicks && style.count < StyleNoteLimit);
}

void StartNote(uint8_t voice, uint8_t source, uint32_t pitch, uint32_t time) {
    SourceStyle& style = Styles[source];
    if (!Watching(style, time)) return;
    if (!style.started) {
        const uint8_t* registers = &DspRegisters[VoiceRegister(voice & 7, DspRegister::VoiceVolumeLeft)];
        style = SourceStyle{};
        style.started = true;
        ++StartGeneration;
        style.firstVoice = voice & 7;
        style.firstTime = time;
        style.adsr1 = registers[DspRegister::VoiceAdsr1];
        style.adsr2 = registers[DspRegister::VoiceAdsr2];
        style.gain = registers[DspRegister::VoiceGain];
    }
    style.pitch[style.count] = static_cast<uint16_t>(pitch);
    style.held[style.count] = Unended;
    style.voice[style.count] = voice & 7;
    style.noteAdsr1[style.count] = DspRegisters[VoiceRegister(voice & 7, DspRegister::VoiceAdsr1)];
    style.noteAdsr2[style.count] = DspRegisters[VoiceRegister(voice & 7, DspRegister::VoiceAdsr2)];
    style.noteGain[style.count] = DspRegisters[VoiceRegister(voice & 7, DspRegister::VoiceGain)];
    Voices[voice & 7] = VoiceNote{true, source, style.count, time};
    ++style.count;
}

template <class T>
T Median(T* values, uint32_t count) {
    std::sort(values, values + count);
    return values[count / 2];
}

// Full scale, and its level 3 dB down that an attack counts to; an increase
// climbs by 32 a step until then.
constexpr double FullEnvelope = 0x7FF;
constexpr uint32_t StepsToAttack = static_cast<uint32_t>(FullEnvelope * 0.708 / 32.0) + 1;

// A source's notes of one use, while its uses are sorted out.
struct UseNotes {
    NoteUse use;
    uint32_t count;
    uint32_t first; // index of its first note
    int32_t keys[StyleNoteLimit];
    uint32_t held[StyleNoteLimit];
    uint32_t ended;
};

// The notes of one attack kind, as one use, or as two where the voices that
// play them low (a median key below BassKeyBelow) and the voices that play
// them higher keep to keys apart: the split lies midway between.
uint32_t SplitByKeys(const int32_t* keys, const bool* slow, const uint8_t* voices, uint32_t counted, bool slowAttack,
                     NoteUse* split) {
    int32_t voiceKeys[8][StyleNoteLimit];
    uint32_t voiceCount[8] = {};
    for (uint32_t i = 0; i < counted; ++i)
        if (slow[i] == slowAttack) voiceKeys[voices[i]][voiceCount[voices[i]]++] = keys[i];
    int32_t lowTop = -1, highBottom = 128;
    uint32_t total = 0;
    for (uint32_t v = 0; v < 8; ++v) {
        if (voiceCount[v] == 0) continue;
        total += voiceCount[v];
        int32_t* own = voiceKeys[v];
        const int32_t median = Median(own, voiceCount[v]); // sorted: own[0] lowest
        if (median < BassKeyBelow)
            lowTop = std::max(lowTop, own[voiceCount[v] - 1]);
        else
            highBottom = std::min(highBottom, own[0]);
    }
    if (total == 0) return 0;
    if (lowTop < 0 || highBottom > 127 || lowTop >= highBottom) {
        split[0] = NoteUse{slowAttack, 0, 127};
        return 1;
    }
    const auto boundary = static_cast<uint8_t>((lowTop + highBottom + 1) / 2);
    split[0] = NoteUse{slowAttack, 0, static_cast<uint8_t>(boundary - 1)};
    split[1] = NoteUse{slowAttack, boundary, 127};
    return 2;
}

double KeyOf(uint32_t pitch, double hz) { return 69.0 + 12.0 * std::log2(pitch / 4096.0 * hz / 440.0); }

} // namespace

void NoteStyleKeyOn(uint8_t voice, uint8_t source, uint32_t pitch, uint32_t time) {
    EndNote(voice, time);
    StartNote(voice, source, pitch, time);
}

void NoteStyleSource(uint8_t voice, uint8_t source, uint32_t time) {
    VoiceNote& note = Voices[voice & 7];
    if (!note.watched || note.source == source || time - note.keyOnTime >= StyleSettleTicks) return;
    // The note belongs to the new source: it leaves the old one's (it is its latest).
    SourceStyle& old = Styles[note.source];
    const uint32_t pitch = old.pitch[note.index];
    if (note.index + 1 == old.count) --old.count;
    if (old.count == 0) {
        old.started = false;
        ++StartGeneration;
    }
    note.watched = false;
    StartNote(voice, source, pitch, note.keyOnTime);
}

void NoteStylePitch(uint8_t voice, uint32_t pitch, uint32_t time) {
    const VoiceNote& note = Voices[voice & 7];
    if (note.watched && time - note.keyOnTime < StyleSettleTicks)
        Styles[note.source].pitch[note.index] = static_cast<uint16_t>(pitch);
}

void NoteStyleKeyOff(uint8_t mask, uint32_t time) {
    for (uint8_t v = 0; v < 8; ++v)
        if ((mask >> v & 1u) != 0) EndNote(v, time);
}

void NoteStyleEnvelope(uint8_t reg, uint8_t value, uint32_t time) {
    const VoiceNote& note = Voices[reg >> 4 & 7];
    if (!note.watched || time - note.keyOnTime >= StyleSettleTicks) return;
    SourceStyle& style = Styles[note.source];
    const uint8_t offset = reg & 0x0F;
    if (offset == DspRegister::VoiceAdsr1) style.noteAdsr1[note.index] = value;
    if (offset == DspRegister::VoiceAdsr2) style.noteAdsr2[note.index] = value;
    if (offset == DspRegister::VoiceGain) style.noteGain[note.index] = value;
}

void SettleStyleEnvelopes() {
    for (uint32_t s = 0; s < 256; ++s) {
        SourceStyle& style = Styles[s];
        if (!style.started || style.envelopeSettled) continue;
        style.envelopeSettled = true;
        const uint8_t* registers = &DspRegisters[VoiceRegister(style.firstVoice, DspRegister::VoiceVolumeLeft)];
        if (registers[DspRegister::VoiceSource] != s) continue; // the voice has moved on: the key-on's registers stay
        style.adsr1 = registers[DspRegister::VoiceAdsr1];
        style.adsr2 = registers[DspRegister::VoiceAdsr2];
        style.gain = registers[DspRegister::VoiceGain];
    }
}

bool StyleStart(uint8_t source, uint32_t& time) {
    time = Styles[source].firstTime;
    return Styles[source].started;
}

uint32_t StyleStartGeneration() { return StartGeneration; }

PlayedStyle StyleOfSource(uint8_t source, uint32_t frequency16) {
    const SourceStyle& style = Styles[source];
    PlayedStyle played{};
    if (!style.started || style.count == 0) return played;
    const double hz = frequency16 != 0 ? frequency16 / 65536.0 : 440.0;
    int32_t keys[StyleNoteLimit];
    uint32_t held[StyleNoteLimit];
    uint32_t ended = 0, counted = 0;
    for (uint32_t i = 0; i < style.count; ++i) {
        if (style.pitch[i] == 0) continue; // a silenced voice sounds no key
        const double key = KeyOf(style.pitch[i], hz);
        keys[counted++] = static_cast<int32_t>(std::clamp(std::lround(key), 0L, 127L));
        if (style.held[i] != Unended) held[ended++] = style.held[i];
    }
    if (counted == 0) return played;
    played.notes = counted;
    played.medianKey = static_cast<uint8_t>(Median(keys, counted));
    played.heldTicks = ended != 0 ? Median(held, ended) : LongestHeld;
    played.adsr1 = style.adsr1;
    played.adsr2 = style.adsr2;
    played.gain = style.gain;
    return played;
}

uint8_t StyleKeyOfPitch(uint32_t pitch, uint32_t frequency16) {
    const double hz = frequency16 != 0 ? frequency16 / 65536.0 : 440.0;
    return pitch == 0 ? 0 : static_cast<uint8_t>(std::clamp(std::lround(KeyOf(pitch, hz)), 0L, 127L));
}

bool SlowEnvelopeAttack(uint8_t adsr1, uint8_t gain) {
    uint32_t rate = 0;
    if ((adsr1 & 0x80) != 0) {
        const uint32_t attack = adsr1 & 0x0Fu;
        if (attack == 15) return false; // +1,024 at every sample
        rate = 2 * attack + 1;
    } else if ((gain & 0xC0) == 0xC0) {
        rate = gain & 0x1Fu; // a linear or bent increase: +32 a step below 3 dB down
    }
    // Direct GAIN is there at once; a decrease from the key-on's zero, or a
    // rate that never fires, never swells.
    if (rate == 0) return false;
    return StepsToAttack * EnvelopeRates[rate].period >= SlowAttackMs * 32.0f;
}

uint32_t UsesOfSource(uint8_t source, uint32_t frequency16, PlayedUse* uses) {
    const SourceStyle& style = Styles[source];
    if (!style.started) return 0;
    const double hz = frequency16 != 0 ? frequency16 / 65536.0 : 440.0;
    int32_t keys[StyleNoteLimit];
    bool slow[StyleNoteLimit];
    uint8_t voices[StyleNoteLimit];
    uint32_t index[StyleNoteLimit];
    uint32_t counted = 0;
    for (uint32_t i = 0; i < style.count; ++i) {
        if (style.pitch[i] == 0) continue;
        keys[counted] = static_cast<int32_t>(std::clamp(std::lround(KeyOf(style.pitch[i], hz)), 0L, 127L));
        slow[counted] = SlowEnvelopeAttack(style.noteAdsr1[i], style.noteGain[i]);
        voices[counted] = style.voice[i];
        index[counted++] = i;
    }
    static UseNotes found[UseLimit]; // main thread only
    uint32_t count = 0;
    for (const bool slowAttack : {false, true}) {
        NoteUse split[2];
        const uint32_t parts = SplitByKeys(keys, slow, voices, counted, slowAttack, split);
        for (uint32_t p = 0; p < parts; ++p) found[count++] = UseNotes{split[p], 0, 0, {}, {}, 0};
    }
    for (uint32_t n = 0; n < counted; ++n)
        for (uint32_t u = 0; u < count; ++u) {
            UseNotes& use = found[u];
            if (!NoteInUse(use.use, slow[n], static_cast<uint8_t>(keys[n]))) continue;
            if (use.count == 0) use.first = index[n];
            use.keys[use.count++] = keys[n];
            if (style.held[index[n]] != Unended) use.held[use.ended++] = style.held[index[n]];
            break;
        }
    // Most notes first; of as many, the one played first.
    uint32_t order[UseLimit];
    for (uint32_t u = 0; u < count; ++u) {
        uint32_t at = u;
        for (; at > 0; --at) {
            const UseNotes& before = found[order[at - 1]];
            if (before.count > found[u].count || (before.count == found[u].count && before.first < found[u].first)) break;
            order[at] = order[at - 1];
        }
        order[at] = u;
    }
    for (uint32_t u = 0; u < count; ++u) {
        UseNotes& use = found[order[u]];
        PlayedStyle& played = uses[u].style;
        uses[u].use = use.use;
        played = PlayedStyle{};
        played.notes = use.count;
        played.medianKey = static_cast<uint8_t>(Median(use.keys, use.count));
        played.heldTicks = use.ended != 0 ? Median(use.held, use.ended) : LongestHeld;
        played.adsr1 = style.noteAdsr1[use.first];
        played.adsr2 = style.noteAdsr2[use.first];
        played.gain = style.noteGain[use.first];
    }
    return count;
}

void ResetPlayedStyles() {
    for (SourceStyle& style : Styles) style = SourceStyle{};
    for (VoiceNote& note : Voices) note = VoiceNote{};
    ++StartGeneration;
}
