// The audio file written beside the capture (-wav: song.wav, -flac:
// song.flac): the chip's sound, stereo 16-bit at its 32 kHz, made by the
// S-DSP from the driver's DSP writes as the emulation runs, for the song's
// length as the MIDI file has it (len#, the tag, the loop search), with the
// fade applied to the audio.
#pragma once

#include <cstdint>

// The file's name beside a capture, by the chosen format; false when it does
// not fit.
bool AudioFileName(const char* capturePath, char* out, uint32_t outSize);
void OpenAudioFile();
// After each emulation step: the audio up to where the export has got.
void AudioFileStep();
// At the end of play: the audio up to the song's end (or as far as the
// export got), the header, the close.
void CloseAudioFile();
// True once OpenAudioFile has created the file (it may have failed later).
bool AudioFileCreated();

// Closes the file without finishing it and puts the export back to its
// start: for tests.
void ResetAudioFile();
