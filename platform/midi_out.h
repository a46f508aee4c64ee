// MIDI-out services: device capabilities by device number, open, short
// messages, reset and close, with minimal types of our own.
//
// The devices are the writable ports of the other clients of the ALSA
// sequencer, in client and port order. When the environment variable
// VARNOTEL_MIDI_DEVICES is set, it alone lists the devices instead: capture
// devices given as comma-separated "technology:name:path" entries, each of
// which appends every message it is sent to its file as a text line
// ("<milliseconds since open> <status> <data...>" in hexadecimal).
//
// The built-in software synthesizer is listed as a synthesizer device named
// BuiltInSynthName: after the sequencer's ports when none of them is a
// synthesizer, and among the listed devices where VARNOTEL_MIDI_DEVICES has
// the entry "builtin". It is played through the built-in synthesizer device
// of the device layer, not through these services (midiOutOpen refuses it).
#pragma once

#include <cstdint>

using HMIDIOUT = uintptr_t; // 0: no device
using MMRESULT = uint32_t;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;

constexpr uint32_t CALLBACK_NULL = 0;

// Device technologies.
constexpr uint16_t MOD_MIDIPORT = 1;
constexpr uint16_t MOD_SYNTH = 2;
constexpr uint16_t MOD_SQSYNTH = 3;
constexpr uint16_t MOD_FMSYNTH = 4;
constexpr uint16_t MOD_MAPPER = 5;
constexpr uint16_t MOD_WAVETABLE = 6;
constexpr uint16_t MOD_SWSYNTH = 7;

constexpr uint32_t MAXPNAMELEN = 32;

// The 52-byte capabilities record.
struct MIDIOUTCAPSA {
    uint16_t wMid;
    uint16_t wPid;
    uint32_t vDriverVersion;
    char szPname[MAXPNAMELEN]; // zero-terminated device name
    uint16_t wTechnology;
    uint16_t wVoices;
    uint16_t wNotes;
    uint16_t wChannelMask;
    uint32_t dwSupport;
};
static_assert(sizeof(MIDIOUTCAPSA) == 52);

// Fills caps for device deviceId (0, 1, 2, ...); MMSYSERR_BADDEVICEID past the
// last device. A query of device 0 takes a fresh look at the devices present.
MMRESULT midiOutGetDevCapsA(uint32_t deviceId, MIDIOUTCAPSA* caps, uint32_t capsSize);
MMRESULT midiOutOpen(HMIDIOUT* handle, uint32_t deviceId, uintptr_t callback, uintptr_t instance, uint32_t flags);
// message = status + 256 * first data byte + 65536 * second data byte.
MMRESULT midiOutShortMsg(HMIDIOUT handle, uint32_t message);
// Sends a note-off for every note still on, then all-notes-off on every channel.
MMRESULT midiOutReset(HMIDIOUT handle);
MMRESULT midiOutClose(HMIDIOUT handle);

constexpr char BuiltInSynthName[] = "FluidSynth (built in)";
// Whether device deviceId of the current listing is the built-in synthesizer.
bool midiOutIsBuiltIn(uint32_t deviceId);

// Closes every open device without resetting it and forgets the device list:
// for tests.
void ResetMidiPlatform();
