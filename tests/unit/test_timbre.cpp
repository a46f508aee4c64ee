// The sound of synthetic instruments of each family, as a song would play
// them, and the GM program family their facts give; the envelope as the chip
// steps it; the keys and held lengths gathered from a source's notes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dsp/gm_renders.h"
#include "dsp/played_style.h"
#include "dsp/timbre.h"
#include "platform/fluid_synth.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t Hz440 = 440u << 16; // 11 periods in 800 samples at pitch $1000

std::vector<int16_t> Wave(uint32_t points, uint32_t periods, int harmonics, bool oddOnly, double amplitude = 9000) {
    std::vector<int16_t> pcm(points);
    for (uint32_t n = 0; n < points; ++n) {
        double v = 0;
        for (int k = 1; k <= harmonics; ++k)
            if (!oddOnly || k % 2 == 1) v += std::sin(2.0 * std::numbers::pi * periods * k * n / points) / k;
        pcm[n] = static_cast<int16_t>(std::lround(amplitude * v));
    }
    return pcm;
}

// A one-shot of the wave dying away exponentially, tau seconds at pitch $1000.
std::vector<int16_t> Decaying(double seconds, double tau, int harmonics) {
    const auto points = static_cast<uint32_t>(seconds * 32000);
    std::vector<int16_t> pcm(points);
    for (uint32_t n = 0; n < points; ++n) {
        double v = 0;
        for (int k = 1; k <= harmonics; ++k) v += std::sin(2.0 * std::numbers::pi * 440.0 * k * n / 32000.0) / k;
        pcm[n] = static_cast<int16_t>(std::lround(12000.0 * v * std::exp(-static_cast<double>(n) / 32000.0 / tau)));
    }
    return pcm;
}

std::vector<int16_t> Noise(uint32_t points) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> value(-12000, 12000);
    std::vector<int16_t> pcm(points);
    for (auto& v : pcm) v = static_cast<int16_t>(value(random));
    return pcm;
}

PlayedStyle Played(uint8_t key, uint8_t adsr1, uint8_t adsr2, uint8_t gain = 0) {
    return PlayedStyle{12, key, 64000 / 4, adsr1, adsr2, gain};
}

constexpr uint8_t Sustained1 = 0x8F, Sustained2 = 0xE0; // ADSR: instant attack, held at full

bool InFamilies(uint8_t program, const std::vector<ProgramFamily>& families, const std::vector<int>& programs) {
    for (ProgramFamily f : families)
        if (FamilyOfProgram(program) == f) return true;
    for (int p : programs)
        if (program == p) return true;
    return false;
}

struct Instrument {
    const char* name;
    std::vector<int16_t> pcm;
    bool looped;
    uint32_t frequency16;
    bool tonal;
    PlayedStyle style;
    std::vector<ProgramFamily> families;
    std::vector<int> programs; // programs outside those families that also fit
};

std::vector<Instrument> SyntheticInstruments() {
    using F = ProgramFamily;
    return {
        {"sawtooth bass line", Wave(800, 11, 12, false), true, Hz440, true, Played(40, Sustained1, Sustained2),
         {F::Bass}, {}},
        {"square bass line", Wave(32, 1, 15, true), true, 1000u << 16, true, Played(36, Sustained1, Sustained2),
         {F::Bass}, {}},
        // ADSR decay to an eighth, then the sustain rate down: 20 dB within the second.
        {"plucked sawtooth", Wave(800, 11, 12, false), true, Hz440, true, Played(64, 0x8F | 0x20, 0x0C),
         {F::Piano, F::Mallet, F::Guitar}, {45, 46}},
        {"ringing one-shot", Decaying(1.2, 0.12, 6), false, Hz440, true, Played(62, Sustained1, Sustained2),
         {F::Piano, F::Mallet, F::Guitar}, {45, 46}},
        {"high mallet", Decaying(0.5, 0.05, 2), false, Hz440, true, Played(86, Sustained1, Sustained2), {F::Mallet}, {}},
        // ADSR attack rate 4: full after 64 steps of 320 samples (0.64 s).
        {"slow string loop", Wave(800, 11, 12, false), true, Hz440, true, Played(67, 0x84, Sustained2),
         {F::Strings, F::Ensemble, F::SynthPad}, {}},
        // GAIN linear increase at rate 14: full after 64 steps of 96 samples (0.19 s).
        {"swelling pad", Wave(64, 1, 20, false), true, 500u << 16, true, Played(60, 0x00, 0x00, 0xC0 | 14),
         {F::Strings, F::Ensemble, F::SynthPad}, {}},
        {"square lead", Wave(32, 1, 15, true), true, 1000u << 16, true, Played(72, Sustained1, Sustained2),
         {F::SynthLead}, {}},
        {"sawtooth lead", Wave(64, 1, 30, false), true, 500u << 16, true, Played(76, Sustained1, Sustained2),
         {F::SynthLead}, {}},
        // GAIN direct $7F: a fixed full level.
        {"flute-like sine", Wave(800, 11, 1, false), true, Hz440, true, Played(76, 0x00, 0x00, 0x7F),
         {F::Pipe, F::Reed, F::Brass, F::Organ}, {}},
        {"sustained noise", Noise(4096), true, 0, false, Played(60, Sustained1, Sustained2), {F::SoundEffects, F::Percussive},
         {}},
    };
}

// Each instrument's program by the family rules alone, and (where a GM
// SoundFont is installed) by its sound against the SoundFont's renders.
void ExpectFamilies(bool bySynthesis) {
    for (const Instrument& instrument : SyntheticInstruments()) {
        SCOPED_TRACE(instrument.name);
        const auto length = static_cast<uint32_t>(instrument.pcm.size());
        static SampleTimbre timbre;
        timbre = MeasureSampleTimbre(instrument.pcm.data(), length, 0, instrument.looped, true, instrument.frequency16);
        const TimbreFacts facts = JudgeTimbre(timbre, instrument.style, instrument.frequency16);
        uint8_t program = ProgramOfTimbre(facts, instrument.tonal);
        if (bySynthesis && instrument.tonal)
            program = NearestGmProgram(PrintOfTimbre(timbre, facts), facts.medianKey, program);
        EXPECT_TRUE(InFamilies(program, instrument.families, instrument.programs))
            << "program " << int{program} + 1 << "; attack " << facts.attackMs << " ms, fall " << facts.fallDb
            << " dB, centroid " << facts.centroid << ", odd " << facts.oddShare << ", short loop " << facts.shortLoop
            << ", key " << int{facts.medianKey};
    }
}

// What the GM renders need and this machine lacks, or nullptr.
const char* MissingForRenders(const char* font) {
    static std::string missing;
    if (font == nullptr)
        missing = std::string("no General MIDI SoundFont (") + DefaultSoundFonts[0] + " or " + DefaultSoundFonts[1] + ")";
    else if (!SynthLibraryAvailable())
        missing = std::string("the synthesizer library is missing: ") + SynthLibraryName;
    else
        return nullptr;
    return missing.c_str();
}

TEST(Timbre, EachFamilyOfInstrumentGetsAProgramOfThatFamily) { ExpectFamilies(false); }

TEST(Timbre, BySynthesisTheProgramStaysInTheFamily) {
    const char* font = FindGmSoundFont();
    if (const char* missing = MissingForRenders(font)) GTEST_SKIP() << missing;
    const TempDir cache("varnotel-gm-cache-");
    ASSERT_TRUE(cache.ok());
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    ASSERT_TRUE(MakeGmRenders(font));
    unsetenv("XDG_CACHE_HOME");
    // Renders of a program differ with the key they are played at, and a sustained note barely falls.
    EXPECT_GT(GmRender(0, 2).fallDb, GmRender(48, 2).fallDb) << "a piano falls more than strings";
    ExpectFamilies(true);
    ForgetGmRenders();
}

TEST(Timbre, RenderCacheIsReadBackAndMadeAgainForAnotherSoundFont) {
    const char* font = FindGmSoundFont();
    if (const char* missing = MissingForRenders(font)) GTEST_SKIP() << missing;
    const TempDir cache("varnotel-gm-cache-");
    ASSERT_TRUE(cache.ok());
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    // A copy of the SoundFont, so that it can be changed.
    const std::string copy = cache.File("copy.sf2");
    std::filesystem::copy_file(font, copy);
    setenv(SoundFontVariable, copy.c_str(), 1);
    ForgetGmRenders();
    ASSERT_TRUE(GmRendersReady());
    const std::string file = cache.File("varnotel/gm-renders.bin");
    ASSERT_TRUE(std::filesystem::exists(file));
    const auto made = std::filesystem::last_write_time(file);
    const SoundPrint piano = GmRender(0, 2);
    ForgetGmRenders();
    ASSERT_TRUE(GmRendersReady());
    EXPECT_EQ(std::filesystem::last_write_time(file), made) << "read back, not made again";
    EXPECT_EQ(GmRender(0, 2).fallDb, piano.fallDb);
    // The SoundFont changes (its modification time): the renders are made again.
    std::filesystem::last_write_time(copy, std::filesystem::last_write_time(copy) + std::chrono::hours(1));
    ForgetGmRenders();
    ASSERT_TRUE(GmRendersReady());
    EXPECT_NE(std::filesystem::last_write_time(file), made);
    unsetenv(SoundFontVariable);
    unsetenv("XDG_CACHE_HOME");
    ForgetGmRenders();
}

TEST(Timbre, EnvelopeStepsAsTheChip) {
    std::vector<uint16_t> level(32000);
    // Attack 15: 1,024 a sample, full at the second.
    EnvelopeCurve(0x8F, 0xE0, 0, level.data(), 4);
    EXPECT_EQ(level[0], 1024);
    EXPECT_EQ(level[1], 0x7FF);
    // Attack 14 (rate 29, every 3 samples), decay to sustain level 3 (a half) and held there:
    // the decay ends at the first candidate below $400, which a step not firing leaves untaken.
    EnvelopeCurve(0xFE, 0x60, 0, level.data(), 32000);
    EXPECT_EQ(level[2], 32);
    EXPECT_NEAR(level[31999], 0x400, 8);
    // GAIN direct holds its level; a GAIN linear decrease at rate 31 falls by 32 a sample from 0.
    EnvelopeCurve(0x00, 0x00, 0x40, level.data(), 100);
    EXPECT_EQ(level[99], 0x400);
    EnvelopeCurve(0x00, 0x00, 0x9F, level.data(), 100);
    EXPECT_EQ(level[99], 0);
}

TEST(Timbre, PlayedStyleGathersTheSettledKeysAndHeldLengthsOfTheFirstSeconds) {
    ResetPlayedStyles();
    constexpr uint8_t Source = 9;
    // Pitch $1000 on a 440 Hz sample is A4 (69); an octave down 57, up 81.
    const uint32_t pitches[] = {0x0800, 0x1000, 0x1000, 0x2000, 0x1000};
    uint32_t time = 1000;
    for (const uint32_t pitch : pitches) {
        NoteStyleKeyOn(0, Source, pitch == 0x2000 ? 0x0400 : pitch, time);
        if (pitch == 0x2000) NoteStylePitch(0, pitch, time + 10); // the driver writes the pitch just after
        NoteStyleKeyOff(1, time + 6400);                          // held 0.1 s
        time += 12800;
    }
    // A note long after the first seconds does not count.
    NoteStyleKeyOn(0, Source, 0x0100, 1000 + StyleWindowTicks);
    uint32_t start = 0;
    ASSERT_TRUE(StyleStart(Source, start));
    EXPECT_EQ(start, 1000u);
    const PlayedStyle style = StyleOfSource(Source, Hz440);
    EXPECT_EQ(style.notes, 5u);
    EXPECT_EQ(style.medianKey, 69);
    EXPECT_EQ(style.heldTicks, 6400u);
    // A source moved to another sample just after the key-on takes the note along.
    NoteStyleKeyOn(1, 20, 0x1000, 200000);
    NoteStyleSource(1, 21, 200010);
    EXPECT_FALSE(StyleStart(20, start));
    ASSERT_TRUE(StyleStart(21, start));
    EXPECT_EQ(StyleOfSource(21, Hz440).medianKey, 69);
    ResetPlayedStyles();
}

} // namespace
