// Wave-out services: device count, open, prepare, write, reset, unprepare,
// close and the capabilities query, with minimal types of our own.
//
// There is at most one device:
// - when the environment variable VARNOTEL_WAVE_FILE names a file, a WAV-file
//   device: it takes the queued buffers at the real-time pace of the opened
//   rate and appends them to that file, a standard PCM WAV file whose header
//   is completed when the device is closed (gaps while nothing is queued are
//   not recorded: the file is the played blocks one after another; a block
//   handed over less than 5 ms late plays on the device's clock as it stands);
// - otherwise the ALSA PCM named by VARNOTEL_ALSA_PCM, or "default", where it
//   can be opened; elsewhere there is no device.
// A feeder thread, started by open and joined by close, plays the queued
// buffers in order, reading each from its header's data while it plays it,
// and sets the buffer's done flag once the device has taken all of it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/midi_out.h" // MMRESULT and the MMSYSERR_ codes, shared with MIDI-out

using HWAVEOUT = uintptr_t; // 0: no device

constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;

constexpr uint32_t WAVE_MAPPER = 0xFFFFFFFFu;
constexpr uint32_t WAVE_ALLOWSYNC = 0x0002;
constexpr uint16_t WAVE_FORMAT_PCM = 1;

struct WAVEFORMATEX {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize; // extra format bytes: always 0 here
};

// Header flags.
constexpr uint32_t WHDR_DONE = 0x01;     // the device has finished with the buffer
constexpr uint32_t WHDR_PREPARED = 0x02;
constexpr uint32_t WHDR_INQUEUE = 0x10;

// One buffer handed to the device. The flags are atomic: the feeder thread
// sets WHDR_DONE (release) while the program polls it (acquire).
// A queued buffer is read by the device while it plays (as a sound card reads
// its buffers), so the data of a buffer that may be queued is only touched
// through these two, byte by byte as relaxed atomics: a fill from another
// thread and the device's own read may overlap without a data race.
void FillDeviceBuffer(uint8_t* data, uint8_t value, uint32_t bytes);
void CopyFromDeviceBuffer(uint8_t* destination, uint8_t* data, uint32_t bytes);

struct WAVEHDR {
    uint8_t* lpData;
    uint32_t dwBufferLength;
    std::atomic<uint32_t> dwFlags;
};

// The capabilities record. Its name field is longer than the 32 characters
// of the MIDI record so that the WAV-file device's name, "WAV file " and the
// whole path, fits; the other fields keep their places and meaning.
constexpr uint32_t WAVE_PNAMELEN = 1024;
struct WAVEOUTCAPSA {
    uint16_t wMid;
    uint16_t wPid;
    uint32_t vDriverVersion;
    char szPname[WAVE_PNAMELEN]; // zero-terminated device name
    uint32_t dwFormats;
    uint16_t wChannels;
    uint16_t wReserved1;
    uint32_t dwSupport;
};

uint32_t waveOutGetNumDevs();
// deviceId: 0 or WAVE_MAPPER. Formats: PCM, 1 or 2 channels, 8 or 16 bits.
// Only one device can be open at a time (MMSYSERR_ALLOCATED).
MMRESULT waveOutOpen(HWAVEOUT* handle, uint32_t deviceId, const WAVEFORMATEX* format, uintptr_t callback,
                     uintptr_t instance, uint32_t flags);
MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header, uint32_t headerSize);
// Queues a prepared header that is not queued already (WAVERR_STILLPLAYING).
MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header, uint32_t headerSize);
// Stops playing: every queued buffer is marked done and dropped.
MMRESULT waveOutReset(HWAVEOUT handle);
MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header, uint32_t headerSize);
// Fails with WAVERR_STILLPLAYING while buffers are queued.
MMRESULT waveOutClose(HWAVEOUT handle);
// deviceOrHandle: a device number (0) or the handle of the open device.
MMRESULT waveOutGetDevCapsA(uintptr_t deviceOrHandle, WAVEOUTCAPSA* caps, uint32_t capsSize);

// The WAV-file device's first failed write (at open, while recording, at the
// header patch or the close): the line "! Could not write <path>: <reason>",
// given once. Recording stops at the failure; the file keeps the header
// patched to the samples that reached it. Safe on any thread.
bool TakeWaveFileFailure(char* message, uint32_t size);

// How often the open WAV-file device has started its clock again after the
// queue ran dry for more than 5 ms (0 at its open).
uint32_t WaveFileClockRestarts();

// Closes the open device, if any, dropping what is queued: for tests.
void ResetWaveOutPlatform();
