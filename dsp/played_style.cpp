// How the song plays each source over its first seconds of notes.
#include "dsp/played_style.h"

#include <algorithm>
#include <cmath>

#include "common/dsp_registers.h"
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
    Voices[voice & 7] = VoiceNote{true, source, style.count, time};
    ++style.count;
}

template <class T>
T Median(T* values, uint32_t count) {
    std::sort(values, values + count);
    return values[count / 2];
}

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
        const double key = 69.0 + 12.0 * std::log2(style.pitch[i] / 4096.0 * hz / 440.0);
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

void ResetPlayedStyles() {
    for (SourceStyle& style : Styles) style = SourceStyle{};
    for (VoiceNote& note : Voices) note = VoiceNote{};
    ++StartGeneration;
}
