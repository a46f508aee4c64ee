// Play sessions on the demo capture, with the audio going to a WAV file: the
// keys' effects are read back from the recording by matching its sound
// against a plain recording of the tune.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "shell/play_loop.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// Under ThreadSanitizer the program runs several times slower: forward play
// still keeps real time, reverse play of the sampled audio (each block run
// again from the snapshot before it) does not, so where it lands is checked
// by the other builds, and this one looks for races only.
#if defined(__SANITIZE_THREAD__)
constexpr bool ThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool ThreadSanitized = true;
#else
constexpr bool ThreadSanitized = false;
#endif
#else
constexpr bool ThreadSanitized = false;
#endif

const std::string DemoCapture = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";
const std::string Escape = "\x1b";
const std::string HomeKey = "\x1b[H";
const std::string RightKey = "\x1b[C";
const std::string Backspace = "\x7f";

bool FileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// ----- The recording.

struct Recording {
    uint32_t rate = 0;
    std::vector<float> samples; // mono, full scale 1.0
};

uint32_t Little(const std::string& bytes, size_t at, int count) {
    uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

// Reads a PCM WAV file (8 or 16 bits, any channel count; channels are mixed).
// A data chunk whose size was never filled in runs to the end of the file.
bool ReadWav(const std::string& path, Recording& recording, std::string& problem) {
    const std::string bytes = ReadWholeFile(path);
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        problem = "no RIFF WAVE header in " + path + " (" + std::to_string(bytes.size()) + " bytes)";
        return false;
    }
    uint32_t channels = 0, bits = 0;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        size_t size = Little(bytes, at + 4, 4);
        const size_t body = at + 8;
        if (id == "fmt " && body + 16 <= bytes.size()) {
            channels = Little(bytes, body + 2, 2);
            recording.rate = Little(bytes, body + 4, 4);
            bits = Little(bytes, body + 14, 2);
        } else if (id == "data") {
            if (size == 0 || body + size > bytes.size()) size = bytes.size() - body;
            if (channels == 0 || recording.rate == 0 || (bits != 8 && bits != 16)) {
                problem = "unexpected WAV format";
                return false;
            }
            const size_t frameBytes = channels * bits / 8;
            for (size_t frame = body; frame + frameBytes <= body + size; frame += frameBytes) {
                float sum = 0;
                for (uint32_t c = 0; c < channels; ++c) {
                    if (bits == 16)
                        sum += static_cast<float>(static_cast<int16_t>(Little(bytes, frame + 2 * c, 2))) / 32768.0f;
                    else
                        sum += static_cast<float>(static_cast<int>(static_cast<uint8_t>(bytes[frame + c])) - 128) / 128.0f;
                }
                recording.samples.push_back(sum / static_cast<float>(channels));
            }
            return true;
        }
        at = body + size + (size & 1);
    }
    problem = "no data chunk in " + path;
    return false;
}

double Seconds(const Recording& r, size_t sample) { return static_cast<double>(sample) / r.rate; }
size_t SampleAt(const Recording& r, double seconds) {
    return static_cast<size_t>(std::max(0.0, seconds) * r.rate);
}

constexpr float SilenceLevel = 1.0f / 256;

// The first audible sample: where the tune starts in the recording.
double TuneStart(const Recording& r) {
    for (size_t i = 0; i < r.samples.size(); ++i)
        if (std::fabs(r.samples[i]) > 4 * SilenceLevel) return Seconds(r, i);
    return -1;
}

struct Stretch {
    double start = 0;  // seconds
    double length = 0; // seconds
};

// The longest stretch of silence after from (seconds), ending before the end
// of the recording's audible part.
Stretch LongestSilence(const Recording& r, double from) {
    Stretch longest;
    size_t runStart = 0;
    bool inRun = false;
    for (size_t i = SampleAt(r, from); i < r.samples.size(); ++i) {
        const bool quiet = std::fabs(r.samples[i]) < SilenceLevel;
        if (quiet && !inRun) {
            runStart = i;
            inRun = true;
        } else if (!quiet && inRun) {
            inRun = false;
            const double length = Seconds(r, i - runStart);
            if (length > longest.length) longest = {Seconds(r, runStart), length};
        }
    }
    return longest;
}

// Sound features every 20 ms: the strength of each key the tune plays (its
// fundamental at the 440 Hz tuning of the samples), over 40 ms.
constexpr double Hop = 0.02;
constexpr std::array<int, 14> TuneKeys = {41, 43, 45, 48, 60, 64, 67, 71, 72, 74, 76, 79, 83, 84};
using Features = std::vector<std::array<double, TuneKeys.size()>>;

double KeyFrequency(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

double Strength(const Recording& r, size_t first, size_t count, double frequency) {
    // Goertzel filter.
    const double w = 2.0 * std::numbers::pi * frequency / r.rate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = first; i < first + count && i < r.samples.size(); ++i) {
        const double s0 = r.samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coefficient * s1 * s2)) / static_cast<double>(count);
}

Features FeaturesOf(const Recording& r) {
    Features features;
    const size_t hop = SampleAt(r, Hop), window = 2 * hop;
    for (size_t at = 0; at + window <= r.samples.size(); at += hop) {
        std::array<double, TuneKeys.size()> row{};
        for (size_t k = 0; k < TuneKeys.size(); ++k) row[k] = Strength(r, at, window, KeyFrequency(TuneKeys[k]));
        features.push_back(row);
    }
    return features;
}

// Correlation of two equally long stretches of features (windows from a and b).
double Similarity(const Features& a, size_t aFirst, const Features& b, size_t bFirst, size_t windows) {
    double sumA = 0, sumB = 0, sumAA = 0, sumBB = 0, sumAB = 0;
    double n = 0;
    for (size_t w = 0; w < windows; ++w) {
        for (size_t k = 0; k < TuneKeys.size(); ++k) {
            const double x = a[aFirst + w][k], y = b[bFirst + w][k];
            sumA += x;
            sumB += y;
            sumAA += x * x;
            sumBB += y * y;
            sumAB += x * y;
            n += 1;
        }
    }
    const double varA = sumAA - sumA * sumA / n, varB = sumBB - sumB * sumB / n;
    if (varA <= 0 || varB <= 0) return 0;
    return (sumAB - sumA * sumB / n) / std::sqrt(varA * varB);
}

struct Match {
    double at = -1; // seconds into the searched recording
    double score = 0;
};

// Finds where in haystack (between from and to seconds, as start times) the
// stretch of needle starting at needleAt with the given length sounds best.
Match Locate(const Features& haystack, double from, double to, const Features& needle, double needleAt, double length) {
    Match best;
    const size_t windows = static_cast<size_t>(length / Hop);
    const size_t needleFirst = static_cast<size_t>(needleAt / Hop);
    if (needleFirst + windows > needle.size()) return best;
    const size_t first = static_cast<size_t>(std::max(0.0, from) / Hop);
    for (size_t at = first; static_cast<double>(at) * Hop <= to && at + windows <= haystack.size(); ++at) {
        const double score = Similarity(haystack, at, needle, needleFirst, windows);
        if (score > best.score) best = {static_cast<double>(at) * Hop, score};
    }
    return best;
}

// A good match of the tune with itself scores well above this; other stretches
// of the tune score below it.
constexpr double MatchScore = 0.8;

// ----- Sessions.

struct Session {
    ProgramRun run;
    Recording recording;
    Features features;
    double tuneStart = -1;
    std::string problem; // why the recording could not be read
};

Session Play(const std::vector<InputStep>& input, const std::vector<std::string>& extraArgs = {}) {
    Session session;
    const TempDir temp("varnotel_play_");
    const std::string& dir = temp.path();
    const std::string wave = dir + "/out.wav";
    ProgramRunOptions options;
    options.input = input;
    options.env = {{"VARNOTEL_WAVE_FILE", wave}};
    options.timeoutMs = 60000;
    std::vector<std::string> args = extraArgs;
    args.push_back(DemoCapture);
    session.run = RunVarnotel(args, options);
    if (ReadWav(wave, session.recording, session.problem)) {
        session.features = FeaturesOf(session.recording);
        session.tuneStart = TuneStart(session.recording);
    }
    return session;
}

double Length(const Session& s) { return Seconds(s.recording, s.recording.samples.size()); }

// Checks that the program ended by itself and wrote a recording with the tune.
void ExpectCleanRun(const Session& s) {
    EXPECT_FALSE(s.run.timedOut) << "the program did not end";
    EXPECT_EQ(0, s.run.exitStatus) << s.run.errors;
    ASSERT_TRUE(s.problem.empty()) << s.problem;
    ASSERT_GE(s.tuneStart, 0) << "the recording is silent";
}

// The plain recording of the tune that the sessions are compared with.
Session* Reference = nullptr;

class PlaySession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!FileExists(DemoCapture)) return;
        // A plain recording of the tune: six seconds of play, then Esc.
        Reference = new Session(Play({{6000, Escape}}));
    }
    static void TearDownTestSuite() {
        delete Reference;
        Reference = nullptr;
    }
    void SetUp() override {
        if (!FileExists(DemoCapture)) GTEST_SKIP() << "demo capture missing: " << DemoCapture;
        ASSERT_NE(Reference, nullptr);
        ExpectCleanRun(*Reference);
        ASSERT_GE(Length(*Reference) - Reference->tuneStart, 5.0) << "the plain recording is too short";
    }
};

size_t Find(const std::string& text, const std::string& what, size_t from = 0) {
    const size_t at = text.find(what, from);
    return at;
}

TEST_F(PlaySession, EscEndsPlayAndReleasesTheDevice) {
    const std::string& out = Reference->run.output;
    const size_t starting = Find(out, "Starting play\r\n");
    const size_t help = Find(out, KeyHelpText);
    const size_t stopping = Find(out, "Stopping play\r\n");
    const size_t releasing = Find(out, "Releasing wave audio device\r\n");
    ASSERT_NE(starting, std::string::npos) << out;
    ASSERT_NE(help, std::string::npos) << "key help missing or changed:\n" << out;
    ASSERT_NE(stopping, std::string::npos) << out;
    ASSERT_NE(releasing, std::string::npos) << out;
    EXPECT_LT(starting, help);
    EXPECT_LT(help, stopping);
    EXPECT_LT(stopping, releasing);
}

TEST_F(PlaySession, RecordingHoldsTheTuneFromItsStart) {
    // The capture starts on voice 0's C5 (key 72), alone for the first step.
    EXPECT_LT(Reference->tuneStart, 1.5) << "the tune starts late in the recording";
    const auto& row = Reference->features[static_cast<size_t>((Reference->tuneStart + 0.04) / Hop)];
    const size_t loudest = static_cast<size_t>(std::max_element(row.begin(), row.end()) - row.begin());
    EXPECT_EQ(72, TuneKeys[loudest]);
    // The tune plays on without a break.
    EXPECT_LT(LongestSilence(Reference->recording, Reference->tuneStart).length, 0.3);
}

TEST_F(PlaySession, SpacePausesAndResumesWhereItStopped) {
    const Session s = Play({{2000, " "}, {1500, " "}, {2500, Escape}});
    ExpectCleanRun(s);
    // The device records only what is played: the pause leaves no gap, but
    // the blocks queued when it began were cleared and play as silence.
    const Stretch cleared = LongestSilence(s.recording, s.tuneStart);
    EXPECT_GE(cleared.length, 0.03) << "the queued blocks were not cleared";
    EXPECT_LE(cleared.length, 0.5);
    // Nothing was rendered while paused: a second and a half less of the tune
    // than in the plain recording, which played half a second less.
    EXPECT_LT(Length(s) - s.tuneStart, Length(*Reference) - Reference->tuneStart - 1.0);
    // After the pause the tune goes on from where it stopped.
    const double heardAt = cleared.start + cleared.length + 0.2;
    const Match resumed = Locate(Reference->features, Reference->tuneStart, Length(*Reference), s.features, heardAt, 1.0);
    EXPECT_GT(resumed.score, MatchScore);
    EXPECT_NEAR(heardAt - s.tuneStart, resumed.at - Reference->tuneStart, 0.25);
}

// The first second of the tune, searched for in a recording from from seconds
// after its own start.
Match TuneBeginning(const Session& s, double from) {
    return Locate(s.features, s.tuneStart + from, Length(s) - 1.0, Reference->features, Reference->tuneStart, 1.0);
}

TEST_F(PlaySession, HomeRestartsTheTune) {
    // Without a restart, the beginning does not come again within five seconds.
    EXPECT_LT(TuneBeginning(*Reference, 1.5).score, MatchScore);

    const Session s = Play({{2500, HomeKey}, {2500, Escape}});
    ExpectCleanRun(s);
    const Match again = TuneBeginning(s, 1.5);
    EXPECT_GT(again.score, MatchScore) << "the beginning of the tune did not come again";
}

TEST_F(PlaySession, RightArrowSeeksOneSecond) {
    const Session s = Play({{1500, RightKey}, {2500, Escape}});
    ExpectCleanRun(s);
    // A second of the recording well after the key: it is the tune one second
    // further on than the time it was heard at.
    const double heardAt = Length(s) - 1.5;
    ASSERT_GT(heardAt - s.tuneStart, 2.0) << "recording too short";
    const Match found = Locate(Reference->features, Reference->tuneStart, Length(*Reference), s.features, heardAt, 1.0);
    EXPECT_GT(found.score, MatchScore);
    EXPECT_NEAR(heardAt - s.tuneStart + 1.0, found.at - Reference->tuneStart, 0.25);
}

TEST_F(PlaySession, BackspaceReversesToTheStart) {
    // Reverse after two seconds: back at 0 two seconds later, where play holds;
    // forward again, the tune starts over.
    const Session s = Play({{2000, Backspace}, {3000, Backspace}, {2000, Escape}});
    ExpectCleanRun(s);
    if (ThreadSanitized) GTEST_SKIP() << "reverse play does not keep real time under ThreadSanitizer";
    const Match again = TuneBeginning(s, 4.0);
    EXPECT_GT(again.score, MatchScore) << "the tune did not start over after reverse play";
}

TEST_F(PlaySession, EndOfInputEndsTheRun) {
    ProgramRunOptions options;
    options.input = {{1500, ""}};
    const TempDir temp("varnotel_play_");
    const std::string& dir = temp.path();
    options.env = {{"VARNOTEL_WAVE_FILE", dir + "/out.wav"}};
    options.timeoutMs = 30000;
    const ProgramRun run = RunVarnotel({DemoCapture}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(0, run.exitStatus) << run.errors;
    const size_t stopping = Find(run.output, "Stopping play\r\n");
    ASSERT_NE(stopping, std::string::npos) << run.output;
    EXPECT_NE(Find(run.output, "Releasing wave audio device\r\n", stopping), std::string::npos);
}

std::vector<std::string> Lines(const std::string& text, size_t from) {
    std::vector<std::string> lines;
    while (from < text.size()) {
        const size_t end = text.find("\r\n", from);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(from, end - from));
        from = end + 2;
    }
    return lines;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(PlaySession, AsmTracesTheDriverFromItsFirstInstructions) {
    ProgramRunOptions options;
    options.input = {{700, Escape}};
    const TempDir temp("varnotel_play_");
    const std::string& dir = temp.path();
    options.env = {{"VARNOTEL_WAVE_FILE", dir + "/out.wav"}};
    options.timeoutMs = 60000;
    const ProgramRun run = RunVarnotel({"-asm", DemoCapture}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(0, run.exitStatus) << run.errors;
    const size_t help = Find(run.output, KeyHelpText);
    ASSERT_NE(help, std::string::npos) << run.output.substr(0, 2000);
    const std::vector<std::string> lines = Lines(run.output, help + std::string(KeyHelpText).size());
    ASSERT_GE(lines.size(), 3u);
    // The capture's PC is at the driver's timer set-up at $0200: MOV $FA,#$FA
    // runs before the first line; each line shows the instruction to come.
    EXPECT_EQ(0u, lines[0].rfind("0203  ", 0)) << lines[0];
    EXPECT_TRUE(EndsWith(lines[0], "mov [0F1],01")) << lines[0];
    EXPECT_EQ(0u, lines[1].rfind("0206  ", 0)) << lines[1];
    EXPECT_TRUE(EndsWith(lines[1], "bra 0224")) << lines[1];
    EXPECT_EQ(0u, lines[2].rfind("0224  ", 0)) << lines[2];
    EXPECT_NE(lines[2].find("call "), std::string::npos) << lines[2];
    EXPECT_NE(Find(run.output, "Stopping play\r\n"), std::string::npos);
}

// Note-on events (status 0x90-0x9F) of a format 0 MIDI file and the tick of
// the last one.
struct MidiSummary {
    int noteOns = 0;
    uint32_t lastTick = 0;
    bool valid = false;
};

MidiSummary SummarizeMidi(const std::string& bytes) {
    MidiSummary summary;
    if (bytes.size() < 22 || bytes.compare(0, 4, "MThd") != 0 || bytes.compare(14, 4, "MTrk") != 0) return summary;
    size_t at = 22;
    uint32_t tick = 0;
    while (at < bytes.size()) {
        uint32_t delta = 0;
        while (at < bytes.size()) {
            const uint8_t byte = static_cast<uint8_t>(bytes[at++]);
            delta = delta << 7 | (byte & 0x7F);
            if ((byte & 0x80) == 0) break;
        }
        tick += delta;
        if (at >= bytes.size()) break;
        const uint8_t status = static_cast<uint8_t>(bytes[at]);
        if (status == 0xFF) {
            if (at + 2 >= bytes.size()) break;
            const uint8_t type = static_cast<uint8_t>(bytes[at + 1]);
            at += 3 + static_cast<uint8_t>(bytes[at + 2]);
            if (type == 0x2F) break;
        } else if ((status & 0xF0) == 0xC0) {
            at += 2;
        } else {
            if ((status & 0xF0) == 0x90) {
                ++summary.noteOns;
                summary.lastTick = tick;
            }
            at += 3;
        }
    }
    summary.valid = true;
    return summary;
}

TEST_F(PlaySession, FastExportsFarAheadOfRealTime) {
    const TempDir temp("varnotel_play_");
    const std::string& dir = temp.path();
    const std::string capture = dir + "/demo.spc";
    {
        std::ofstream copy(capture, std::ios::binary);
        copy << ReadWholeFile(DemoCapture);
    }
    ProgramRunOptions options;
    options.input = {{2000, Escape}};
    options.env = {{"VARNOTEL_WAVE_FILE", dir + "/out.wav"}};
    options.timeoutMs = 60000;
    const ProgramRun run = RunVarnotel({"-fast", "-midi", capture}, options);
    const MidiSummary midi = SummarizeMidi(ReadWholeFile(dir + "/demo.mid"));
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(0, run.exitStatus) << run.errors;
    ASSERT_TRUE(midi.valid) << "no MIDI file written\n" << run.output;
    // About two seconds of play at normal speed would export about two seconds
    // of notes (1,000 ticks of 2 ms); the jump to the newest event lets the
    // export follow the emulation instead, which runs far ahead.
    EXPECT_GT(midi.lastTick, 6000u) << midi.noteOns << " note-ons";
}

} // namespace
