#include "render/audio_file.h"

#include <cstring>

#include "capture/id666_tag.h"
#include "common/console_output.h"
#include "common/file_names.h"
#include "common/globals.h"
#include "dsp/dsp_writes.h"
#include "platform/files.h"
#include "platform/sound_file.h"
#include "render/chip_audio.h"
#include "render/chip_playback.h"
#include "render/song_length.h"

namespace {

constexpr uint32_t ChipRate = SDspSampleRate;
constexpr uint32_t TicksPerSample = TicksPerSecond / ChipRate; // 2
constexpr uint32_t ChunkFrames = 4096;                       // made and written at a time

struct AudioExport {
    OutputFile file;
    ChipAudio chip;
    int16_t frames[2 * (ChunkFrames + 1)];
    uint32_t madeTo; // PlayClock time up to which the audio is made (even: a whole sample)
    bool created;
    bool open;
};
AudioExport Export;

bool Flac() { return HasFlags(GlobalFlags, GF::FlacFile); }
const char* KindName() { return Flac() ? "FLAC" : "WAV"; }

void ReportFailure() {
    char message[FailureMessageSize];
    if (TakeOutputFailure(Export.file, message, sizeof message)) PrintLine(message);
}

// The fade: from its start to the song's end the level falls in a line from
// full to nothing.
void ApplyFade(int16_t* stereo, uint32_t frames, uint32_t firstTick) {
    if (CurrentSongEndRule() != SongEndRule::Length) return;
    const uint32_t fadeStart = SongFadeStart();
    const uint32_t end = SongEndTime();
    if (end <= fadeStart) return;
    const uint64_t fade = end - fadeStart;
    for (uint32_t k = 0; k < frames; ++k) {
        const uint32_t tick = firstTick + k * TicksPerSample;
        if (tick < fadeStart) continue;
        const int64_t left = tick >= end ? 0 : end - tick;
        for (uint32_t c = 0; c < 2; ++c)
            stereo[2 * k + c] = static_cast<int16_t>(stereo[2 * k + c] * left / static_cast<int64_t>(fade));
    }
}

// Makes the audio up to `until` (a PlayClock time) and writes it.
void MakeAudioTo(uint32_t until) {
    until -= until % TicksPerSample;
    while (Export.open && Export.madeTo < until) {
        const uint32_t step = until - Export.madeTo < ChunkFrames * TicksPerSample ? until - Export.madeTo
                                                                                  : ChunkFrames * TicksPerSample;
        const uint32_t from = Export.madeTo;
        const uint32_t frames = RunChipAudio(Export.chip, ChipClockOf(from + step), Export.frames);
        Export.madeTo = from + step;
        ApplyFade(Export.frames, frames, from);
        if (!WriteSoundFrames(Export.frames, frames)) {
            ReportFailure(); // the output has stopped; the rest is not made
            Export.open = false;
        }
    }
    // In a batch the log's writes are read once, by this export: those applied
    // make room for the next.
    if (HasFlags(GlobalFlags, GF::Fast) && !ChipPlaybackReadsWrites()) {
        DropDspWritesBefore(Export.chip.nextWrite);
        Export.chip.nextWrite = 0;
    }
}

// How far the audio may be made now: as far as the MIDI export may go, and
// never past the song's end.
uint32_t ExportTarget() {
    uint32_t target = ExportLimit(PlayPosition.load(std::memory_order_acquire));
    if (CurrentSongEndRule() == SongEndRule::Length && target > SongEndTime()) target = SongEndTime();
    return target;
}

bool SongDone() { return CurrentSongEndRule() == SongEndRule::Length && Export.madeTo >= SongEndTime() - SongEndTime() % TicksPerSample; }

} // namespace

bool AudioFileName(const char* capturePath, char* out, uint32_t outSize) {
    return NameBesideCapture(capturePath, Flac() ? ".flac" : ".wav", out, outSize < FileNameSize ? outSize : FileNameSize);
}

namespace {

// The file beside the capture, created and opened by the sound-file library
// with the tag's title, game and artist; false, said on the console, when it
// cannot be.
bool CreateAudioFile() {
    char path[FileNameSize];
    std::memcpy(path, FileName, FileNameSize);
    path[FileNameSize - 1] = '\0';
    char name[FileNameSize];
    if (!AudioFileName(path, name, sizeof name) || !CreateOutput(Export.file, name)) {
        PrintLine("Error creating");
        return false;
    }
    const SoundFileTags tags{LoadedTag.title, LoadedTag.game, LoadedTag.artist};
    char problem[SoundFileErrorSize];
    if (!OpenSoundFile(Export.file, Flac() ? SoundFileFormat::Flac : SoundFileFormat::Wav, ChipRate, tags, problem,
                       sizeof problem)) {
        DiscardOutput(Export.file);
        PrintLine("Error creating");
        char line[SoundFileErrorSize + 8];
        std::snprintf(line, sizeof line, "! %s", problem);
        PrintLine(line);
        return false;
    }
    return true;
}

} // namespace

void OpenAudioFile() {
    if (!HasFlags(GlobalFlags, GF::AudioFile)) return;
    ClearFlags(GlobalFlags, GF::AudioFile);
    char line[SoundFileErrorSize + 8];
    std::snprintf(line, sizeof line, "Opening %s file...", KindName());
    PrintText(line);
    if (!CreateAudioFile()) return;
    // The S-DSP starts where the capture does; the writes are kept from now.
    StartChipAudio(Export.chip);
    KeepDspWrites(true);
    Export.madeTo = 0;
    Export.open = true;
    Export.created = true;
    // The song's length is the MIDI file's; without one it is decided here.
    if (!HasFlags(GlobalFlags, GF::MidiFile)) ChooseSongLength();
    PrintLine("Opened");
    SetFlags(GlobalFlags, GF::AudioFile);
}

void AudioFileStep() {
    if (!Export.open) return;
    if (!HasFlags(GlobalFlags, GF::MidiFile)) FollowSongLength();
    MakeAudioTo(ExportTarget());
    if (SongDone() && !HasFlags(GlobalFlags, GF::MidiFile)) MarkSongWritten();
}

void CloseAudioFile() {
    if (!HasFlags(GlobalFlags, GF::AudioFile)) return;
    ClearFlags(GlobalFlags, GF::AudioFile);
    if (Export.open) {
        // Closed while the loop was still looked for: what was held back too.
        if (!HasFlags(GlobalFlags, GF::MidiFile)) ReleaseExportHold();
        MakeAudioTo(ExportTarget());
    }
    char line[64];
    std::snprintf(line, sizeof line, "Closing %s file", KindName());
    PrintLine(line);
    Export.open = false;
    if (SoundFileOpen()) CloseSoundFile();
    ReportFailure();
}

bool AudioFileCreated() { return Export.created; }

void ResetAudioFile() {
    if (SoundFileOpen()) CloseSoundFile();
    if (OutputIsOpen(Export.file)) CloseFile(Export.file.handle);
    Export.file.handle = InvalidFile;
    Export.madeTo = 0;
    Export.created = false;
    Export.open = false;
}
