// End to end: -wav and -flac write the chip's sound beside the capture, for
// the song's length with its fade, carrying the tag's texts; the chip's
// stereo and its timing reach the file; a batch writes one beside each MIDI
// file; a failed write is reported and leaves a file that reads.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "render/midi/smf_summary.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/capture_builder.h"
#include "tests/support/driver_fixtures.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string DemoCapture = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";
constexpr int ChipRate = 32000;

struct AudioRead {
    bool ok = false;
    int channels = 0;
    int rate = 0;
    int format = 0;
    std::vector<int16_t> samples; // interleaved
    std::string title, album, artist;
    size_t Frames() const { return channels == 0 ? 0 : samples.size() / static_cast<size_t>(channels); }
};

std::string Text(SNDFILE* file, int kind) {
    const char* text = sf_get_string(file, kind);
    return text != nullptr ? text : "";
}

AudioRead ReadAudio(const std::string& path) {
    AudioRead read;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return read;
    read.channels = info.channels;
    read.rate = info.samplerate;
    read.format = info.format;
    // A stream cut short may say its length is unknown: read to its end.
    std::vector<int16_t> chunk(4096 * static_cast<size_t>(std::max(info.channels, 1)));
    for (sf_count_t got; (got = sf_readf_short(file, chunk.data(), 4096)) > 0;)
        read.samples.insert(read.samples.end(), chunk.begin(), chunk.begin() + got * info.channels);
    read.ok = info.channels > 0 && !read.samples.empty() &&
              (info.frames == SF_COUNT_MAX || info.frames <= 0 ||
               read.samples.size() == static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    read.title = Text(file, SF_STR_TITLE);
    read.album = Text(file, SF_STR_ALBUM);
    read.artist = Text(file, SF_STR_ARTIST);
    sf_close(file);
    return read;
}

double Rms(const AudioRead& audio, double from, double to) {
    const auto first = static_cast<size_t>(from * audio.rate) * 2;
    const auto last = std::min(audio.samples.size(), static_cast<size_t>(to * audio.rate) * 2);
    double sum = 0;
    for (size_t i = first; i < last; ++i) sum += double(audio.samples[i]) * audio.samples[i];
    return last > first ? std::sqrt(sum / double(last - first)) : 0;
}

// The demo with a tag: "Song 1", two seconds and a fade of one, and a game
// and an artist.
std::string WriteTaggedDemo(const std::string& dir, const std::string& name) {
    std::vector<uint8_t> bytes = TaggedDemoCapture(DemoCapture, 1);
    if (bytes.empty()) return "";
    const auto put = [&bytes](size_t offset, const std::string& text) {
        std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    };
    put(0x4E, "Demo Game");
    put(0xB1, "Demo Artist");
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

ProgramRunOptions QuietRun(const std::string& dir) {
    ProgramRunOptions options;
    options.workDir = dir;
    options.timeoutMs = 60000;
    options.env = {{"VARNOTEL_MIDI_DEVICES", ""}, {"VARNOTEL_FILE_FAULT", ""}};
    return options;
}

class AudioFile : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(DemoCapture)) GTEST_SKIP() << "the demo capture " << DemoCapture << " is missing (demo_capture target)";
        ASSERT_TRUE(temp_.ok());
    }
    TempDir temp_{"varnotel_audio_file_"};
};

// The tag gives two seconds and a fade of one: the file holds three seconds
// to the sample, sounds, fades to nothing, and carries the tag's texts. FLAC
// holds the same samples.
TEST_F(AudioFile, HoldsTheTaggedLengthWithItsFadeAndTheTagsTexts) {
    ASSERT_FALSE(WriteTaggedDemo(temp_.path(), "song.spc").empty());
    std::vector<int16_t> wavSamples;
    for (const char* format : {"wav", "flac"}) {
        SCOPED_TRACE(format);
        const ProgramRun run = RunVarnotel({std::string("-") + format, "-fast", "-noda", "song.spc"}, QuietRun(temp_.path()));
        EXPECT_EQ(0, run.exitStatus) << run.output << run.errors;
        const std::string kind = std::string(format) == "wav" ? "WAV" : "FLAC";
        EXPECT_NE(run.output.find("Opening " + kind + " file...Opened"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Closing " + kind + " file"), std::string::npos) << run.output;
        const AudioRead audio = ReadAudio(temp_.File(std::string("song.") + format));
        ASSERT_TRUE(audio.ok);
        EXPECT_EQ(2, audio.channels);
        EXPECT_EQ(ChipRate, audio.rate);
        EXPECT_EQ((audio.format & SF_FORMAT_SUBMASK), SF_FORMAT_PCM_16);
        EXPECT_EQ(3u * ChipRate, audio.Frames());
        EXPECT_EQ("Song 1", audio.title);
        EXPECT_EQ("Demo Game", audio.album);
        EXPECT_EQ("Demo Artist", audio.artist);
        const double full = Rms(audio, 0.2, 1.8);
        EXPECT_GT(full, 300.0) << "the song sounds";
        EXPECT_LT(Rms(audio, 2.6, 2.9), 0.5 * full) << "the fade's second half is quieter";
        EXPECT_LT(Rms(audio, 2.99, 3.0), 0.05 * full) << "the fade ends at nothing";
        if (wavSamples.empty())
            wavSamples = audio.samples;
        else
            EXPECT_TRUE(audio.samples == wavSamples) << "FLAC is lossless: the WAV's samples";
    }
}

// Without a tag the song's loop is looked for: the audio file ends where the
// MIDI file written with it does (intro, two loops and the fade), and a run
// with the audio file alone decides the same length.
TEST_F(AudioFile, EndsWhereTheMidiFileDoesWhenTheLoopIsFound) {
    fs::copy_file(DemoCapture, temp_.File("demo.spc"));
    const ProgramRun both = RunVarnotel({"-midi", "-wav", "-fast", "-noda", "demo.spc"}, QuietRun(temp_.path()));
    ASSERT_EQ(0, both.exitStatus) << both.output;
    std::ifstream in(temp_.File("demo.mid"), std::ios::binary);
    const std::vector<uint8_t> midi{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const SmfSummary summary = SummariseSmf(midi.data(), midi.size());
    ASSERT_TRUE(summary.valid);
    const size_t withMidi = ReadAudio(temp_.File("demo.wav")).Frames();
    EXPECT_NEAR(summary.milliseconds * 32.0, static_cast<double>(withMidi), 32.0) << "the MIDI file's length, to a millisecond";
    fs::remove(temp_.File("demo.wav"));
    const ProgramRun alone = RunVarnotel({"-wav", "-fast", "-noda", "demo.spc"}, QuietRun(temp_.path()));
    ASSERT_EQ(0, alone.exitStatus) << alone.output;
    EXPECT_EQ(withMidi, ReadAudio(temp_.File("demo.wav")).Frames());
}

// The chip's own sound: a voice with opposite volumes is heard in antiphase
// (left = -right, not one sum), and notes keyed every 16,000 ticks start
// 8,000 samples apart in the file, in the chip's timing to the sample.
TEST_F(AudioFile, HoldsTheChipsStereoAtTheSongsTime) {
    CaptureBuilder capture;
    BuildQuarterSecondNotes(capture);
    ASSERT_TRUE(capture.WriteSpc(temp_.File("notes.spc")));
    const ProgramRun run = RunVarnotel({"-wav", "-fast", "-noda", "-exact", "-len4", "notes.spc"}, QuietRun(temp_.path()));
    ASSERT_EQ(0, run.exitStatus) << run.output << run.errors;
    const AudioRead audio = ReadAudio(temp_.File("notes.wav"));
    ASSERT_TRUE(audio.ok);
    ASSERT_EQ(14u * ChipRate, audio.Frames()) << "four seconds and the fade of ten";
    std::vector<size_t> onsets;
    size_t quiet = 2000;
    int32_t peak = 0;
    for (size_t k = 0; k < 4u * ChipRate; ++k) {
        const int32_t left = audio.samples[2 * k], right = audio.samples[2 * k + 1];
        ASSERT_NEAR(left, -right, 1) << "frame " << k;
        peak = std::max(peak, std::abs(left));
        if (std::abs(left) < 500) {
            ++quiet;
            continue;
        }
        if (quiet >= 2000) onsets.push_back(k);
        quiet = 0;
    }
    EXPECT_GT(peak, 3000);
    ASSERT_GE(onsets.size(), 14u);
    for (size_t i = 1; i < onsets.size(); ++i) EXPECT_EQ(8000u, onsets[i] - onsets[i - 1]) << "note " << i;
}

// A batch: each capture's audio file beside its MIDI file, named on its line.
TEST_F(AudioFile, ABatchWritesOneBesideEachMidiFile) {
    ASSERT_FALSE(WriteTaggedDemo(temp_.path(), "one.spc").empty());
    ASSERT_FALSE(WriteTaggedDemo(temp_.path(), "two.spc").empty());
    ProgramRunOptions options = QuietRun(temp_.path());
    const ProgramRun run = RunVarnotel({"-midi", "-wav", "-fast", "-noda", "-j2", "one.spc", "two.spc"}, options);
    EXPECT_EQ(0, run.exitStatus) << run.output;
    for (const char* stem : {"one", "two"}) {
        SCOPED_TRACE(stem);
        EXPECT_TRUE(fs::exists(temp_.File(std::string(stem) + ".mid")));
        EXPECT_EQ(3u * ChipRate, ReadAudio(temp_.File(std::string(stem) + ".wav")).Frames());
        EXPECT_NE(run.output.find(std::string(stem) + ".spc -> " + stem + ".mid "), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(std::string("+ ") + stem + ".wav,"), std::string::npos) << run.output;
    }
    EXPECT_NE(run.output.find("2 converted, 0 failed"), std::string::npos) << run.output;
}

// A write that fails in the middle, the header patch at the end, the close:
// one "! Could not write" line, exit status 1, and a file that reads (a WAV
// file with the whole frames that reached it).
TEST_F(AudioFile, AFailedWriteIsReportedAndLeavesAFileThatReads) {
    ASSERT_FALSE(WriteTaggedDemo(temp_.path(), "song.spc").empty());
    const struct {
        const char* format;
        const char* point;
        bool cut; // the file holds less than the song (libsndfile patches its header as it goes, too)
    } cases[] = {{"wav", "4", true}, {"wav", "patch", true}, {"wav", "close", false}, {"flac", "12", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.point);
        const std::string file = std::string("song.") + c.format;
        fs::remove(temp_.File(file));
        ProgramRunOptions options = QuietRun(temp_.path());
        options.env.back() = {"VARNOTEL_FILE_FAULT", file + ":" + c.point + ":ENOSPC"};
        const ProgramRun run = RunVarnotel({std::string("-") + c.format, "-fast", "-noda", "song.spc"}, options);
        EXPECT_EQ(1, run.exitStatus) << run.output;
        const size_t first = run.output.find("! Could not write");
        ASSERT_NE(first, std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("! Could not write", first + 1), std::string::npos) << "reported once";
        const AudioRead audio = ReadAudio(temp_.File(file));
        ASSERT_TRUE(audio.ok) << "the file reads";
        EXPECT_EQ(2, audio.channels);
        EXPECT_GT(audio.Frames(), 0u);
        if (c.cut) {
            EXPECT_LT(audio.Frames(), 3u * ChipRate) << "cut short at the failed write";
        } else {
            EXPECT_EQ(audio.Frames(), 3u * ChipRate);
        }
    }
}

// Without libsndfile the file cannot be made: the run says so, leaves no
// file, and plays on; in a batch the capture's line fails.
TEST_F(AudioFile, WithoutTheLibraryTheFileIsNotMadeAndTheRunSaysSo) {
    ASSERT_FALSE(WriteTaggedDemo(temp_.path(), "song.spc").empty());
    ProgramRunOptions options = QuietRun(temp_.path());
    options.env.emplace_back("VARNOTEL_SOUND_FILE_LIBRARY", "libsndfile-missing.so.1");
    const ProgramRun run = RunVarnotel({"-midi", "-wav", "-fast", "-noda", "song.spc"}, options);
    EXPECT_NE(run.output.find("Opening WAV file...Error creating\r\n! Sound file library not found: libsndfile-missing.so.1"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(fs::exists(temp_.File("song.wav")));
    EXPECT_TRUE(fs::exists(temp_.File("song.mid"))) << "the MIDI file is written all the same";
    ASSERT_FALSE(WriteTaggedDemo(temp_.path(), "other.spc").empty());
    const ProgramRun batch = RunVarnotel({"-midi", "-wav", "-fast", "-noda", "song.spc", "other.spc"}, options);
    EXPECT_EQ(1, batch.exitStatus);
    EXPECT_NE(batch.output.find("song.spc: ! Error creating song.wav"), std::string::npos) << batch.output;
}

} // namespace
