// Program-wide state shared by every subsystem: the flag words, the settings
// of the command line and the time values. Both threads read and change these,
// so everything that the render thread touches is an atomic word.
#pragma once

#include <atomic>
#include <cstdint>

// GlobalFlags bits.
namespace GF {
constexpr uint32_t Fm = 1u << 0;            // FM output sounds
constexpr uint32_t Audio = 1u << 1;         // sampled audio sounds
constexpr uint32_t Sine = 1u << 2;          // sine synthesis sounds
constexpr uint32_t Dls = 1u << 3;           // DLS output (renders nothing)
constexpr uint32_t Gm = 1u << 4;            // General MIDI synthesizer sounds
constexpr uint32_t Mpu = 1u << 5;           // MIDI port sounds
constexpr uint32_t Preview = 1u << 6;       // a sample preview is playing
constexpr uint32_t Tune = 1u << 7;          // test tone sounds
constexpr uint32_t MidiFile = 1u << 9;      // MIDI file export requested / active
constexpr uint32_t Info = 1u << 10;         // print the sample table and exit
constexpr uint32_t Dbrr = 1u << 11;         // write BRROUT.WAV and exit
constexpr uint32_t Con = 1u << 12;          // set by default and by "con"; read by nothing
constexpr uint32_t HaveFileName = 1u << 13; // a file name was given
constexpr uint32_t Emulating = 1u << 16;    // the emulation runs
constexpr uint32_t Paused = 1u << 17;       // play is paused
constexpr uint32_t ExitRequest = 1u << 18;  // the render thread is to end
constexpr uint32_t FrameElapsed = 1u << 19; // a render frame has passed
constexpr uint32_t Asm = 1u << 21;          // disassembly trace
constexpr uint32_t Fast = 1u << 22;         // play as fast as the emulation runs
// Options beyond the original set.
constexpr uint32_t AutoInstruments = 1u << 23; // auto: instruments from the analysis of their samples
constexpr uint32_t PitchBends = 1u << 24;      // bend: pitch changes of sounding voices as pitch bends
constexpr uint32_t SoundFontFile = 1u << 25;   // sf2: the capture's instruments as a SoundFont beside the MIDI file
constexpr uint32_t ExactTiming = 1u << 26;     // exact: the chip's own timing and instruction behaviour
constexpr uint32_t SongTempo = 1u << 27;       // tempo: the MIDI file in the song's own beat
constexpr uint32_t ChannelTracks = 1u << 28;   // tracks: the MIDI file in format 1, a track per channel
constexpr uint32_t AudioFile = 1u << 29;       // wav, flac: the chip's sound into an audio file beside the capture
constexpr uint32_t FlacFile = 1u << 30;        // flac: that file is FLAC (else WAV)
constexpr uint32_t Initial = 0x31000;
} // namespace GF

// OutputSet bits. Bits 0-3 mean "requested" until start-up opens the devices,
// "open" afterwards.
namespace OS {
constexpr uint8_t Wave = 1u << 0;
constexpr uint8_t Fm = 1u << 1;
constexpr uint8_t Mpu = 1u << 2;
constexpr uint8_t Gm = 1u << 3;
constexpr uint8_t Force8Bit = 1u << 4;
constexpr uint8_t Force16Bit = 1u << 5; // set by the option 16, read by nothing
constexpr uint8_t Initial = 0x01;
} // namespace OS

// ReplayFlags bits.
namespace RF {
constexpr uint32_t NewSample = 1u << 0;
constexpr uint32_t PitchSlide = 1u << 1;
constexpr uint32_t Initial = 0x02;
} // namespace RF

extern std::atomic<uint32_t> GlobalFlags;
extern std::atomic<uint8_t> OutputSet;
extern std::atomic<uint32_t> ReplayFlags;

// Atomic read-modify-writes of a flag word: every change is one operation so
// that neither thread loses a change made by the other.
inline void SetFlags(std::atomic<uint32_t>& word, uint32_t bits) { word.fetch_or(bits, std::memory_order_acq_rel); }
inline void ClearFlags(std::atomic<uint32_t>& word, uint32_t bits) { word.fetch_and(~bits, std::memory_order_acq_rel); }
inline uint32_t ToggleFlags(std::atomic<uint32_t>& word, uint32_t bits) { return word.fetch_xor(bits, std::memory_order_acq_rel) ^ bits; }
inline bool TestAndClearFlags(std::atomic<uint32_t>& word, uint32_t bits) { return (word.fetch_and(~bits, std::memory_order_acq_rel) & bits) != 0; }
inline bool HasFlags(const std::atomic<uint32_t>& word, uint32_t bits) { return (word.load(std::memory_order_acquire) & bits) == bits; }
inline void SetOutputs(uint8_t bits) { OutputSet.fetch_or(bits, std::memory_order_acq_rel); }
inline void ClearOutputs(uint8_t bits) { OutputSet.fetch_and(static_cast<uint8_t>(~bits), std::memory_order_acq_rel); }
inline bool HasOutputs(uint8_t bits) { return (OutputSet.load(std::memory_order_acquire) & bits) == bits; }

// Settings of the command line, with their defaults.
constexpr uint32_t FileNameSize = 260; // characters including the terminator
extern uint32_t DeviceRate;            // Hz, 32000
extern uint32_t MixRate;               // Hz, 32000
extern uint32_t TuneFrequency;         // Hz, 440
extern uint32_t DefaultPatch;          // 0-255, 46
extern uint32_t DefaultBaseFrequency;  // Hz, 440
extern uint32_t DefaultVolume;         // 512
extern std::atomic<uint8_t> MuteMask;  // bit v set = voice v sounds, 0xFF
extern std::atomic<int32_t> PlayStep;  // ticks per frame, 2133
extern std::atomic<int32_t> Tempo;     // ticks per frame, 2133
extern char FileName[FileNameSize];
// len#: the song length in seconds; NoSongLength when the option is not given
// (the capture's tag decides), 0 for no limit.
constexpr int32_t NoSongLength = -1;
extern int32_t SongLengthOption;

// Time values, in PlayClock ticks (64,000 per emulated second).
constexpr int32_t NormalTempo = 2133;
extern std::atomic<uint32_t> PlayClock;        // ticks emulated so far (written by the SPC700 run loop)
extern std::atomic<uint32_t> PlayPosition;     // the play position
extern std::atomic<uint32_t> RenderedPosition; // where the last render pass ended

// Puts every value above back to its start-of-program value (for tests).
void ResetGlobals();
