// The SoundFont of the capture's instruments: every image built from any
// sample memory parses back (our own reader, and FluidSynth where it is
// installed); samples, loops, tuning, envelopes, presets and drums; the file
// beside the MIDI file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/samples.h"
#include "render/cursor.h"
#include "render/midi/dls_notes.h"
#include "render/midi/midi_file.h"
#include "render/midi/midi_translate.h"
#include "render/midi/note_dynamics.h"
#include "render/render.h"
#include "render/midi/sound_font.h"
#include "spc700/memory.h"
#include "tests/support/audio_analysis.h"
#include "tests/support/brr_encoder.h"
#include "tests/support/event_log_entries.h"
#include "tests/support/midi_events.h"
#include "tests/support/program_state.h"
#include "tests/support/sample_memory.h"
#include "tests/support/sound_font_reader.h"
#include "tests/support/temp_dir.h"

namespace {

namespace Gen {
// Generator numbers as the SoundFont 2 format fixes them. The tests look them up in a zone with
// Signed(number, fallback), where the fallback stands for a generator the zone leaves out.
constexpr uint16_t Attack = 34, Decay = 36, Sustain = 37, Release = 38, Instrument = 41, KeyRange = 43;
constexpr uint16_t Attenuation = 48, CoarseTune = 51, FineTune = 52, SampleId = 53, SampleModes = 54, RootKey = 58;
} // namespace Gen

// The defaults hold a note at full level from its start: ADSR on with attack 15 and decay 7, then
// sustain level 7 with sustain rate 0, which leaves GAIN without effect. Pitch $1000 plays the
// sample unshifted, at 32,000 Hz.
struct Voice {
    uint8_t adsr1 = 0xFF, adsr2 = 0xE0, gain = 0x7F;
    uint16_t pitch = 0x1000;
};

// periods counts over the whole length, so a whole number of them lets the end join the start
// without a jump, as a looped sample needs. Sine(64, 2, 8000) has 32 points a period and its first
// peak, 8,000, at point 8.
std::vector<int16_t> Sine(uint32_t count, double periods, double amplitude) {
    std::vector<int16_t> pcm;
    for (uint32_t n = 0; n < count; ++n)
        pcm.push_back(static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * periods * n / count))));
    return pcm;
}

// Tests put BRR data and directory entries into the sample memory, key sources on through
// KeyOnSource, and then call Build, which makes the image and reads it back. Assertions are made
// on the parsed font, so each of them covers the writer and the reader together.
class SoundFontTest : public SampleMemoryTest {
protected:
    // Keys source on voice v with the given envelope registers and pitch, then
    // identifies and captures as the play-control loop does.
    static void KeyOnSource(uint8_t voice, uint8_t source, const Voice& registers = {}) {
        // A voice's registers are a block of 16, so voice 3 starts at $30. They are written before
        // the key-on because the captured envelope and pitch are taken from them.
        uint8_t* v = DspRegisters + 16 * voice;
        v[2] = static_cast<uint8_t>(registers.pitch);
        // The pitch is split over two registers: $1234 goes in as $34 and $12.
        v[3] = static_cast<uint8_t>(registers.pitch >> 8);
        v[4] = source;
        v[5] = registers.adsr1;
        v[6] = registers.adsr2;
        v[7] = registers.gain;
        KeyOn(static_cast<uint8_t>(1u << voice));
        IdentifyNewSamples();
        CaptureNewInstruments();
        // The voice is released again so that the next call can key any voice, this one included,
        // as a new note.
        KeyOff(static_cast<uint8_t>(1u << voice));
    }
    // The bytes must end within the 64 KB of RAM; the copy does not wrap round at the top.
    static void Put(uint16_t address, const std::vector<uint8_t>& bytes) {
        std::memcpy(SpcRam + address, bytes.data(), bytes.size());
    }
    // Sources 1-3: a sine sample each, keyed once on voice 0, so that each has
    // an instrument and a capture.
    static void KeyOnThreeSources() {
        // Source 2 lies at $1200 and loops to its own start. 64 points are 4 BRR blocks, 36 bytes,
        // so the samples stay clear of each other at a spacing of $100.
        for (const uint8_t s : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
            Put(static_cast<uint16_t>(0x1000 + 0x100 * s), EncodeBrr(Sine(64, s, 8000)).bytes);
            SetEntry(s, static_cast<uint16_t>(0x1000 + 0x100 * s), static_cast<uint16_t>(0x1000 + 0x100 * s));
            // A checksum of its own, 1001 to 1003, makes each source an instrument of its own.
            SampleTable[s].checksum = 1000u + s;
            KeyOnSource(0, s);
        }
    }
    // The checks are EXPECT and not ASSERT because gtest's ASSERT macros cannot be used in a
    // function that returns a value. After a failure the test therefore goes on with whatever the
    // parser filled in.
    ParsedSoundFont Build() {
        std::vector<uint8_t> image(SoundFontImageLimit);
        const uint32_t size = BuildSoundFontImage(image.data(), SoundFontImageLimit);
        EXPECT_GT(size, 0u);
        image.resize(size);
        // Kept so that the FluidSynth tests can write the very bytes that were parsed here to a
        // file.
        image_ = image;
        ParsedSoundFont font;
        std::string error;
        EXPECT_TRUE(ParseSoundFont(image.data(), image.size(), font, error)) << error;
        return font;
    }
    // The instrument zone that plays sample index s.
    static const SoundFontZoneInfo* ZoneOfSample(const ParsedSoundFont& font, uint32_t s) {
        // A zone without a sample reads as -1 and so matches no index. The pointer goes into font,
        // which must outlive it.
        for (const auto& instrument : font.instruments)
            for (const auto& zone : instrument.zones)
                if (zone.Signed(Gen::SampleId, -1) == static_cast<int32_t>(s)) return &zone;
        return nullptr;
    }
    // The image of the latest Build call, cut to its real size.
    std::vector<uint8_t> image_;
};

// 32-bit draws of a seeded generator.
struct Random {
    // The standard fixes the sequence of mt19937, so a seed gives the same draws with every
    // library; the distribution classes would not promise that.
    explicit Random(uint32_t seed) : engine(seed) {}
    // The engine's result type may be wider than 32 bits, hence the cast.
    uint32_t operator()() { return static_cast<uint32_t>(engine()); }
    std::mt19937 engine;
};

// Random bytes, with end (and some loop) flags every few blocks when ends is
// given, so that chains end soon.
void RandomMemory(Random& random, uint32_t ends) {
    // All bytes are drawn first and the flags are set on top of them, so the other bits of a
    // flagged byte stay random.
    for (uint32_t a = 0; a < 0x10000; ++a) SpcRam[a] = static_cast<uint8_t>(random());
    // The step is a multiple of the 9 bytes of a block: with ends = 8, flagged bytes are 9 to 72
    // apart. The test of ends comes first in the condition, so for 0 the body and the step, with
    // its division, are never reached.
    for (uint32_t a = 0; ends != 0 && a < 0x10000; a += 9 * (1 + random() % ends))
        SpcRam[a] = static_cast<uint8_t>(SpcRam[a] | BrrEndFlag | (random() % 2 != 0 ? BrrLoopFlag : 0));
}

// ----- Any memory.

TEST_F(SoundFontTest, EveryImageFromArbitraryMemoryParsesBack) {
    // A fixed seed, so that a failing round can be run again.
    Random random(11);
    size_t samples = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // gtest calls SetUp once per test, not per round. Without this pair the instruments and
        // captures of one round would carry over into the next.
        SampleMemoryTest::TearDown();
        SampleMemoryTest::SetUp();
        // Some chains end soon, some run on for thousands of blocks.
        RandomMemory(random, round % 2 == 0 ? 8 : 0);
        // The directory may lie on any page, so the entries that the sources read are random bytes
        // too.
        DspRegisters[DspRegister::SourceDirectory] = static_cast<uint8_t>(random());
        const int keys = 1 + static_cast<int>(random() % 24);
        for (int k = 0; k < keys; ++k) {
            // The envelope registers take any value; the pitch is masked to the 14 bits that the
            // chip has for it.
            Voice voice{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                        static_cast<uint16_t>(random() & 0x3FFF)};
            KeyOnSource(static_cast<uint8_t>(random() % 8), static_cast<uint8_t>(random()), voice);
            // Whatever an analysis or the user's map sets.
            const uint32_t instrument = 1 + random() % 40;
            // The number may or may not belong to an instrument in use. The transpose covers
            // -2,400 to 2,400 cents, and about a third of the draws set a drum key, which can be
            // any byte, also one above 127.
            InstrumentTable[instrument].frequency16 = static_cast<uint32_t>(random());
            InstrumentTable[instrument].transposeCents = static_cast<int32_t>(random() % 4801) - 2400;
            InstrumentTable[instrument].drumKey = random() % 3 == 0 ? static_cast<uint8_t>(random()) : 0;
        }
        const ParsedSoundFont font = Build();
        // Summed over all rounds for the check at the end: if hardly anything were captured, the
        // loops below would pass without testing much.
        samples += font.samples.size();
        EXPECT_EQ(font.versionMajor, 2);
        EXPECT_EQ(font.versionMinor, 1);
        EXPECT_EQ(font.engine, "EMU8000");
        EXPECT_FALSE(font.name.empty());
        for (uint32_t s = 0; s < font.samples.size(); ++s) {
            const SoundFontZoneInfo* zone = ZoneOfSample(font, s);
            // ASSERT, since the zone is dereferenced below. A sample without a zone could never be
            // played.
            ASSERT_NE(zone, nullptr) << "sample " << s << " is in no zone";
            const SoundFontSampleInfo& sample = font.samples[s];
            EXPECT_EQ(sample.rate, 32000u);
            // Mode 1 loops for as long as the note lasts; a zone without the generator reads as 0,
            // a one-shot.
            if (zone->Signed(Gen::SampleModes, 0) == 1) {
                EXPECT_GE(sample.loopEnd - sample.loopStart, SoundFontMinimumLoop);
            }
        }
        // Melodic instruments are numbered up to 511 at 128 programs a bank, which gives banks 0
        // to 3. Drums share the one preset of the percussion bank.
        for (const SoundFontPresetInfo& preset : font.presets)
            EXPECT_TRUE(preset.bank < 4 || (preset.bank == PercussionBank && preset.program == 0)) << preset.bank;
    }
    EXPECT_GT(samples, 100u) << "too few samples were captured to test anything";
}

TEST_F(SoundFontTest, AFullPoolLeavesLaterInstrumentsOutAndTheImageWhole) {
    // Zero headers never end a chain: every sample runs to the top of memory,
    // about 115,000 points.
    for (uint8_t s = 0; s < 40; ++s) {
        // Each source starts one block after the one before, so their data overlap almost
        // entirely, yet each is a sample of its own.
        SetEntry(s, static_cast<uint16_t>(0x1000 + 9 * s), 0);
        SampleTable[s].checksum = 1000u + s; // each its own instrument
    }
    for (uint8_t s = 0; s < 40; ++s) KeyOnSource(static_cast<uint8_t>(s % 8), s);
    // The generation serves here as the number of captures. It has to lie strictly between 4 and
    // 40: some samples fit, and the pool is full before the last source.
    const uint32_t captured = SoundFontGeneration();
    EXPECT_GT(captured, 4u);
    EXPECT_LT(captured, 40u);
    const ParsedSoundFont font = Build();
    // A sample that no longer fits leaves neither a sample nor a preset behind, so both counts
    // equal the captures.
    EXPECT_EQ(font.samples.size(), captured);
    EXPECT_EQ(font.presets.size(), captured);
    // The zero points that follow each sample come on top of the pool's own limit.
    EXPECT_LE(font.points.size(), SoundFontPoolSamples + SoundFontZeroPoints * captured);
}

// Build also expects a size above 0, so an empty font is still a whole file and not an empty one.
TEST_F(SoundFontTest, NoInstrumentGivesAnEmptyFontThatStillParses) {
    const ParsedSoundFont font = Build();
    EXPECT_TRUE(font.presets.empty());
    EXPECT_TRUE(font.samples.empty());
    EXPECT_EQ(SoundFontGeneration(), 0u);
}

TEST_F(SoundFontTest, TooSmallABufferGivesZero) {
    Put(0x1000, EncodeBrr(Sine(64, 2, 8000)).bytes);
    SetEntry(1, 0x1000, 0x1000);
    KeyOnSource(0, 1);
    std::vector<uint8_t> image(SoundFontImageLimit);
    const uint32_t size = BuildSoundFontImage(image.data(), SoundFontImageLimit);
    ASSERT_GT(size, 0u);
    // One byte short gives 0 and not a truncated image, while a buffer of exactly the needed size
    // is enough.
    EXPECT_EQ(BuildSoundFontImage(image.data(), size - 1), 0u);
    EXPECT_EQ(BuildSoundFontImage(image.data(), size), size);
}

// ----- Samples and loops.

TEST_F(SoundFontTest, SamplesAreTheDecodedPointsWithTheirLoopAsTheVoicePlaysIt) {
    // loopBlock counts blocks of 16 points and 9 bytes. For the one-shots it only gives a valid
    // loop address, since their last block has no loop flag.
    struct Case {
        const char* what;
        uint32_t blocks;
        bool loop;
        uint32_t loopBlock;
    };
    const Case cases[] = {
        {"loop from the third block", 6, true, 2},
        {"loop at the start", 4, true, 0},
        {"a one-block loop, repeated to 32 points", 3, true, 2},
        {"one-shot", 5, false, 0},
        {"a one-block one-shot, ending in zeros up to 48 points", 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SampleMemoryTest::TearDown();
        SampleMemoryTest::SetUp();
        BrrEncodeOptions options;
        options.loop = c.loop;
        options.loopBlock = c.loopBlock;
        // Three periods spread over however many blocks the case has, so the points differ from
        // block to block and a loop taken from the wrong place shows up.
        const BrrEncoding brr = EncodeBrr(Sine(16 * c.blocks, 3, 9000), options);
        Put(0x2000, brr.bytes);
        // The second address is the loop's: block 2 gives $2000 + 18 = $2012.
        SetEntry(7, 0x2000, static_cast<uint16_t>(0x2000 + 9 * c.loopBlock));
        KeyOnSource(3, 7);
        std::vector<int16_t> decoded(VoiceSampleLimit);
        // Decoding the source directly gives the reference: the points, their number, and where
        // the loop begins.
        const VoiceSample played = DecodeVoiceSample(7, decoded.data(), VoiceSampleLimit);

        const ParsedSoundFont font = Build();
        ASSERT_EQ(font.samples.size(), 1u);
        const SoundFontSampleInfo& s = font.samples[0];
        const SoundFontZoneInfo* zone = ZoneOfSample(font, 0);
        ASSERT_NE(zone, nullptr);
        // The only sample in the font, so its points begin at 0. The one-shot check below relies
        // on this when it indexes the points without adding the start.
        EXPECT_EQ(s.start, 0u);
        for (uint32_t i = 0; i < played.loopStart; ++i) ASSERT_EQ(font.points[s.start + i], decoded[i]) << i;
        if (!c.loop) {
            // One block decodes to 16 points and is filled with zeros up to 48; five blocks give
            // 80 and stay as they are.
            EXPECT_EQ(s.end - s.start, std::max(played.length, SoundFontMinimumPoints));
            for (uint32_t i = played.length; i < s.end; ++i) ASSERT_EQ(font.points[i], 0) << i;
            // A one-shot leaves the generator out altogether instead of writing it as 0.
            EXPECT_FALSE(zone->Has(Gen::SampleModes));
            continue;
        }
        EXPECT_EQ(zone->Signed(Gen::SampleModes, 0), 1);
        const uint32_t loopLength = played.length - played.loopStart;
        EXPECT_EQ(s.loopStart - s.start, played.loopStart);
        // Only whole repetitions keep the pitch and the shape of the loop.
        EXPECT_EQ((s.loopEnd - s.loopStart) % loopLength, 0u);
        EXPECT_GE(s.loopEnd - s.loopStart, SoundFontMinimumLoop);
        // With the line above, this leaves just one length possible, the smallest multiple that
        // reaches the minimum. A loop of 16 points becomes 32, since 48 would be too long; one of
        // 64 stays 64.
        EXPECT_LT(s.loopEnd - s.loopStart, SoundFontMinimumLoop + loopLength);
        // The loop, then its start again after its end.
        for (uint32_t i = s.loopStart; i < s.end; ++i)
            ASSERT_EQ(font.points[i], decoded[played.loopStart + (i - s.loopStart) % loopLength]) << i;
        // Players interpolate between points and read past the loop's end, so its first points
        // have to follow there.
        EXPECT_GE(s.end - s.loopEnd, 8u);
    }
}

TEST_F(SoundFontTest, TheSampleIsCapturedFromMemoryAsItIsAtTheFirstKeyOn) {
    const BrrEncoding first = EncodeBrr(Sine(64, 2, 8000));
    const BrrEncoding later = EncodeBrr(Sine(64, 5, 3000));
    Put(0x3000, first.bytes);
    SetEntry(9, 0x3000, 0x3000);
    std::vector<int16_t> played(VoiceSampleLimit);
    // Decoded before the key-on and before the bytes change, so this is what the first note plays.
    const VoiceSample sample = DecodeVoiceSample(9, played.data(), VoiceSampleLimit);
    KeyOnSource(0, 9);
    Put(0x3000, later.bytes); // the driver loads other bytes afterwards
    // The same source on another voice: it must neither replace the capture nor add a second one.
    KeyOnSource(1, 9);
    const ParsedSoundFont font = Build();
    ASSERT_EQ(font.samples.size(), 1u);
    // Makes sure that the comparison below covers the whole sample and not a reference that was
    // cut short.
    ASSERT_EQ(sample.length, first.decoded.size());
    for (uint32_t i = 0; i < sample.length; ++i) ASSERT_EQ(font.points[i], played[i]) << i;
}

// ----- Tuning.

TEST(SoundFontTuning, MidiKeysSoundAtTheFrequencyTheNoteComputationGivesThem) {
    // The cases include frequencies whose key lies outside 0 to 127. 15,000 Hz is about 13,010
    // cents, key 130, so the tune generators have to carry what the root key cannot.
    struct Case {
        double hz;
        int32_t transpose;
    };
    const Case cases[] = {{440, 0},    {452.3, 0},  {261.63, 0}, {100.25, 0}, {31.7, 0},  {7902.1, 0},
                          {3.0, 0},    {15000, 0},  {440, 1250}, {440, -37},  {55.5, 600}, {0.01, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, transpose " << c.transpose);
        // 16.16 fixed point: 440 Hz is 28,835,840 and 0.01 Hz is 655.
        const auto frequency16 = static_cast<uint64_t>(std::llround(c.hz * 65536));
        // A transpose moves the root: 440 Hz with 1,250 is 8,150 cents, which key 82 with a
        // correction of 50 gives, and so does key 81 with -50. The test accepts any split that
        // sounds the same.
        const SoundFontTuning t = TuningOfFrequency(frequency16, c.transpose);
        // As FluidSynth plays a sample: the root pitch is originalPitch * 100 -
        // pitchCorrection cents, and coarse and fine tune raise every key.
        const double rootPitch = t.rootKey * 100.0 - t.correction - (100.0 * t.coarseTune + t.fineTune);
        // Worked out from the rounded fixed-point value and not from c.hz: at 0.01 Hz the rounding
        // alone is almost 1 cent, more than the tolerance.
        const double want = 6900 + 1200 * std::log2(static_cast<double>(frequency16) / 65536 / 440) + c.transpose;
        EXPECT_NEAR(rootPitch, want, 0.5);
        EXPECT_LE(t.rootKey, 127);
        EXPECT_LE(std::abs(t.correction), 50);
    }
    // Frequency 0 has no logarithm. It falls back to key 69, the key of 440 Hz, without a
    // correction.
    const SoundFontTuning none = TuningOfFrequency(0, 0);
    EXPECT_EQ(none.rootKey, 69);
    EXPECT_EQ(none.correction, 0);
}

// ----- Envelopes.

double Seconds(int32_t timecents) { return std::pow(2.0, timecents / 1200.0); }

TEST(SoundFontEnvelope, AdsrTimesMatchTheChipsRateTables) {
    // Attack from silence to full, AR 0-15.
    const double attack[16] = {4.1, 2.5, 1.5, 1.0, 0.64, 0.38, 0.26, 0.16, 0.096, 0.064, 0.040, 0.024, 0.016, 0.010, 0.006, 0};
    // The envelope here is ADSR with decay rate 0, sustain level 7 and sustain rate 0, so that
    // only the attack takes time.
    for (uint8_t ar = 0; ar < 16; ++ar) {
        // $80 turns ADSR on and the low four bits are the attack rate. An instant attack is
        // written as -12,000 timecents, about 1 ms, the shortest time the tests expect.
        const SoundFontEnvelope e = EnvelopeOfRegisters(static_cast<uint8_t>(0x80 | ar), 0xE0, 0);
        if (ar == 15)
            EXPECT_EQ(e.attack, -12000);
        else
            EXPECT_NEAR(Seconds(e.attack) / attack[ar], 1.0, 0.06) << "AR " << int(ar);
        EXPECT_EQ(e.sustain, 0);
        EXPECT_EQ(e.decay, -12000) << "sustain level 7: no decay";
    }
    // The decay and sustain-rate tables give the time of a fall of 20 dB; a
    // SoundFont decay time is that of a fall of 96 dB.
    const double decay[8] = {1.2, 0.74, 0.44, 0.29, 0.18, 0.11, 0.074, 0.037};
    // The attack is instant and the sustain level the lowest, so the decay rate alone shapes the
    // fall: DR 3 gives $BF.
    for (uint8_t dr = 0; dr < 8; ++dr) {
        const SoundFontEnvelope e = EnvelopeOfRegisters(static_cast<uint8_t>(0x8F | dr << 4), 0x00, 0);
        // Scales the SoundFont time back to the table's: for DR 0, 1.2 s over 20 dB is a decay of
        // 5.76 s over 96 dB.
        EXPECT_NEAR(Seconds(e.decay) * 20 / 96 / decay[dr], 1.0, 0.06) << "DR " << int(dr);
        // Sustain is in centibels below full level: an eighth is 18.06 dB, or about 181.
        EXPECT_NEAR(e.sustain, -200 * std::log10(1 / 8.0), 0.5) << "sustain level 0: 1/8";
    }
    const double sustainRate[32] = {0,     38,   28,   24,   19,    14,    12,    9.4,  7.1,   5.9,   4.7,
                                    3.5,   2.9,  2.4,  1.8,  1.5,   1.2,   0.88,  0.74, 0.59,  0.44,  0.37,
                                    0.29,  0.22, 0.18, 0.15, 0.11,  0.092, 0.074, 0.055, 0.037, 0.018};
    // Starts at 1 because sustain rate 0 holds the level for ever and has no time to compare; its
    // entry in the table is only a filler.
    for (uint8_t sr = 1; sr < 32; ++sr) {
        // Sustain level 7: the sustain rate takes the level from full down to
        // silence, in at most the longest decay a SoundFont holds (8,000 timecents).
        const SoundFontEnvelope e = EnvelopeOfRegisters(0x8F, static_cast<uint8_t>(0xE0 | sr), 0);
        // 8,000 timecents are about 101.6 s. SR 1 would need 38 * 4.8 = 182.4 s and is capped, as
        // are SR 2 and 3; SR 4, with 91.2 s, is the first to keep its own time.
        const double want = std::min(sustainRate[sr] * 96 / 20, Seconds(8000));
        EXPECT_NEAR(Seconds(e.decay) / want, 1.0, 0.06) << "SR " << int(sr);
        // 1,440 centibels stand for silence: a note that is held goes on falling until nothing is
        // left.
        EXPECT_EQ(e.sustain, 1440);
    }
    // A sustain level with a sustain rate: one fall over the decay and the
    // sustain phases together.
    const SoundFontEnvelope both = EnvelopeOfRegisters(0xFF, 0x6A, 0); // DR 7, SL 3 (half), SR 10
    const double halfDb = 20 * std::log10(2.0);
    // The first 6.02 dB fall at the decay rate, about 0.01 s, and the other 89.98 dB at the
    // sustain rate, about 21.15 s. The preset has a single decay, so it must hold the sum.
    EXPECT_NEAR(Seconds(both.decay), halfDb / 20 * 0.037 + (96 - halfDb) / 20 * 4.7, 0.3);
    // Key-off: a linear fall to silence in 8 ms, 40 dB down there.
    EXPECT_NEAR(Seconds(both.release) * 40 / 96, 0.008, 0.0005);
}

TEST(SoundFontEnvelope, GainModesAreApproximated) {
    struct Case {
        const char* what;
        uint8_t gain;
        double attack, decay; // seconds; 0: instant
        int sustain, attenuation;
    };
    const Case cases[] = {
        {"direct full", 0x7F, 0, 0, 0, 1},
        {"direct half", 0x40, 0, 0, 0, 60},
        {"direct silence", 0x00, 0, 0, 0, 1440},
        {"rate 0 keeps the level", 0xC0, 0, 0, 0, 0},
        {"linear increase, rate 16", 0xD0, 64 * 64 / 32000.0, 0, 0, 0},
        {"bent-line increase, rate 16", 0xF0, 112 * 64 / 32000.0, 0, 0, 0},
        {"exponential decrease, rate 31", 0xBF, 0, 0.0184 * 96 / 20, 1440, 0},
        {"linear decrease, rate 10", 0x8A, 0, 64 * 256 / 32000.0 * 0.99 * 96 / 40, 1440, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Bit 7 of the first ADSR register is clear, which hands the envelope to GAIN.
        const SoundFontEnvelope e = EnvelopeOfRegisters(0x00, 0x00, c.gain);
        if (c.attack == 0)
            EXPECT_EQ(e.attack, -12000);
        else
            EXPECT_NEAR(Seconds(e.attack) / c.attack, 1.0, 0.01);
        if (c.decay == 0)
            EXPECT_EQ(e.decay, -12000);
        else
            EXPECT_NEAR(Seconds(e.decay) / c.decay, 1.0, 0.03);
        EXPECT_EQ(e.sustain, c.sustain);
        // One centibel either way allows for the rounding: $7F is 127/128 of full level, about
        // 0.7.
        EXPECT_NEAR(e.attenuation, c.attenuation, 1);
    }
}

TEST_F(SoundFontTest, TheEnvelopeComesFromTheFirstKeyOnsRegisters) {
    Put(0x1000, EncodeBrr(Sine(64, 2, 8000)).bytes);
    SetEntry(1, 0x1000, 0x1000);
    // Chosen to differ from the defaults in attack, decay and sustain, so that an envelope taken
    // from the second key-on below could not pass.
    const Voice first{0x8A, 0x4F, 0x00, 0x1000}; // AR 10, DR 0, SL 2, SR 15
    KeyOnSource(2, 1, first);
    KeyOnSource(2, 1, Voice{}); // later key-ons change nothing
    const ParsedSoundFont font = Build();
    const SoundFontZoneInfo* zone = ZoneOfSample(font, 0);
    ASSERT_NE(zone, nullptr);
    const SoundFontEnvelope want = EnvelopeOfRegisters(first.adsr1, first.adsr2, first.gain);
    // The fallbacks are the values that an absent generator stands for, so a zone may leave a
    // default out and still compare equal.
    EXPECT_EQ(zone->Signed(Gen::Attack, -12000), want.attack);
    EXPECT_EQ(zone->Signed(Gen::Decay, -12000), want.decay);
    EXPECT_EQ(zone->Signed(Gen::Sustain, 0), want.sustain);
    EXPECT_EQ(zone->Signed(Gen::Release, -12000), want.release);
    // An attack of -12,000 would also be read from a zone without the generator; this makes sure
    // that the comparison above proves something.
    EXPECT_NE(want.attack, -12000);
}

// Drivers that shape notes with GAIN write it just after KON, before the
// chip's key-on delay has passed: the preset takes what the note settles to
// (writes of the keying voice within the first milliseconds), not the
// registers at the KON write, even when the capture was made before them.
TEST_F(SoundFontTest, TheEnvelopeIsTheOneTheFirstNoteSettlesTo) {
    struct Case {
        const char* what;
        uint8_t gainAtKeyOn;
        uint8_t voice;      // of the later write
        // In ticks of the play clock, 64,000 a second: 2 are one output sample, 640 are 10 ms.
        uint32_t afterTicks; // after the key-on
        uint8_t laterGain;
        uint8_t settledGain; // what the preset's envelope is
    };
    const Case cases[] = {
        {"GAIN $00, KON, $7F 100 cycles later", 0x00, 2, 2, 0x7F, 0x7F},
        {"GAIN $9C at KON, $43 three samples later", 0x9C, 2, 6, 0x43, 0x43},
        {"a write 10 ms later is the driver's own shaping", 0x40, 2, 640, 0x7F, 0x40},
        {"another voice's write", 0x40, 3, 2, 0x7F, 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The program state is reset in full for every case, so the directory page, the sample and
        // its entry have to be put back each time.
        ResetProgramState();
        DspRegisters[DspRegister::SourceDirectory] = DirPage;
        Put(0x1000, EncodeBrr(Sine(64, 2, 8000)).bytes);
        SetEntry(1, 0x1000, 0x1000);
        // The key-on happens at a time other than 0, so that the later write is judged by its
        // distance from the key-on and not by its absolute time.
        PlayClock.store(6400);
        // The note is always on voice 2; only the voice of the later write varies. The registers
        // are set by hand because KeyOnSource would release the voice again before that write.
        uint8_t* v = DspRegisters + 16 * 2;
        v[3] = 0x10;
        v[4] = 1;
        v[5] = 0x00; // GAIN mode
        v[7] = c.gainAtKeyOn;
        KeyOn(1u << 2);
        IdentifyNewSamples();
        CaptureNewInstruments(); // before the write, as at the end of an emulation frame
        // The clock moves on before the write, since the time of the write decides whether it
        // still belongs to the start of the note.
        PlayClock.store(6400 + c.afterTicks);
        // Goes through the chip's register write and not straight into the array, so that the
        // program notices it. Voice 3's GAIN, for one, is register $37.
        WriteDspRegister(static_cast<uint8_t>(16 * c.voice + 7), c.laterGain);
        const ParsedSoundFont font = Build();
        const SoundFontZoneInfo* zone = ZoneOfSample(font, 0);
        ASSERT_NE(zone, nullptr);
        // In GAIN mode the settled value alone fixes the whole envelope, so the three generators
        // below are enough to tell the cases apart.
        const SoundFontEnvelope want = EnvelopeOfRegisters(0x00, 0x00, c.settledGain);
        EXPECT_EQ(zone->Signed(Gen::Attenuation, 0), want.attenuation);
        EXPECT_EQ(zone->Signed(Gen::Decay, -12000), want.decay);
        EXPECT_EQ(zone->Signed(Gen::Sustain, 0), want.sustain);
    }
    // The clock is global; it goes back to 0 for the tests that follow.
    PlayClock.store(0);
}

// ----- Presets and drums.

TEST_F(SoundFontTest, InstrumentNumbersGiveBankAndProgramDrumsGoToBank128) {
    Put(0x1000, EncodeBrr(Sine(64, 2, 8000)).bytes);
    struct Case {
        uint8_t source;
        uint32_t instrument;
        uint8_t drumKey;
        uint8_t bank, program;
    };
    // The bank is the instrument number divided by 128 and the program is the remainder: 128 gives
    // 1 and 0, 511 gives 3 and 127. A drum key overrides this and leads to bank 128, program 0.
    const Case cases[] = {
        {1, 1, 0, 0, 1}, {2, 127, 0, 0, 127}, {3, 128, 0, 1, 0}, {4, 511, 0, 3, 127},
        {5, 20, 36, 128, 0}, {6, 21, 42, 128, 0}, {7, 22, 36, 128, 0}, // a second drum on key 36 is left out
    };
    for (const Case& c : cases) {
        SetEntry(c.source, 0x1000, 0x1000);
        Instrument& instrument = InstrumentTable[c.instrument];
        instrument.baseFrequency = 440;
        // A percussion patch is 128 plus its key; the melodic instruments share an ordinary patch,
        // which has no bearing on their bank and program.
        instrument.patch.store(c.drumKey != 0 ? 128u + c.drumKey : 46u);
        instrument.drumKey = c.drumKey;
        // One bit per instrument in words of 32: number 511 is bit 31 of word 15.
        InstrumentUsed[c.instrument / 32] |= 1u << (c.instrument % 32);
        // The sources are tied to their instruments by hand and marked as known, so that the
        // key-ons below use these numbers and not ones given out in order of arrival.
        SourceToInstrument[c.source].store(static_cast<int32_t>(c.instrument));
        SourceKnown.Add(c.source);
    }
    // Each source has a pitch of its own, $800 plus its number. The tuning of a drum zone
    // therefore shows which source it came from, and that key 36 kept source 5 and not 7.
    for (const Case& c : cases) KeyOnSource(0, c.source, Voice{0xFF, 0xE0, 0x7F, static_cast<uint16_t>(0x800 + c.source)});
    const ParsedSoundFont font = Build();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "instrument " << c.instrument);
        const SoundFontPreset preset = PresetOfInstrument(c.instrument);
        EXPECT_EQ(preset.bank, c.bank);
        EXPECT_EQ(preset.program, c.program);
        int found = 0;
        // The three drums all look for the same preset, which must be there once and not once per
        // drum.
        for (const SoundFontPresetInfo& p : font.presets) found += p.bank == c.bank && p.program == c.program;
        EXPECT_EQ(found, 1);
    }
    // The kit: one zone per drum key, playing the sample at the pitch of its
    // first key-on from that key.
    ASSERT_EQ(font.presets.size(), 5u);
    // Four melodic presets and one kit make five, with the percussion bank last.
    const SoundFontPresetInfo& kit = font.presets.back();
    EXPECT_EQ(kit.bank, PercussionBank);
    ASSERT_EQ(kit.zones.size(), 1u);
    const SoundFontInstrumentInfo& drums = font.instruments[static_cast<uint32_t>(kit.zones[0].Signed(Gen::Instrument, -1))];
    ASSERT_EQ(drums.zones.size(), 2u);
    const uint8_t keys[2] = {36, 42};
    const uint8_t sources[2] = {5, 6};
    for (int z = 0; z < 2; ++z) {
        const SoundFontZoneInfo& zone = drums.zones[static_cast<size_t>(z)];
        // The format requires the key range to be the first generator of a zone that has one.
        EXPECT_EQ(zone.generators[0].oper, Gen::KeyRange);
        // The low byte is the lowest key and the high byte the highest: key 36 alone is $2424.
        EXPECT_EQ(zone.generators[0].amount, keys[z] | keys[z] << 8);
        // With the root on the zone's only key, that key plays the sample unshifted and the tuning
        // alone sets the pitch.
        EXPECT_EQ(zone.Signed(Gen::RootKey, -1), keys[z]);
        // Relative to $1000, the unshifted pitch: $805 is 2053/4096, about -1,195.8 cents, which
        // the coarse tune in semitones and the fine tune in cents have to add up to.
        const double cents = 1200 * std::log2((0x800 + sources[z]) / 4096.0);
        EXPECT_NEAR(zone.Signed(Gen::CoarseTune, 0) * 100 + zone.Signed(Gen::FineTune, 0), cents, 0.5);
    }
}

// A tom whose key follows its notes' pitch takes every tom key the kit has
// free, each playing its sample at the pitch that gives that tom.
TEST_F(SoundFontTest, ATomsKeysEachPlayItsSampleAtTheirTomsPitch) {
    Put(0x1000, EncodeBrr(Sine(64, 2, 8000)).bytes);
    const DrumSound tom{240, 90, 132, 237};
    struct Drum {
        uint8_t source;
        uint32_t instrument;
        uint8_t drumKey;
        DrumSound sound;
        uint16_t pitch; // of its first key-on
    };
    // The first drum has an empty sound and so stays on its one key; the second carries the sound
    // from which its key is worked out for each note.
    const Drum drums[] = {{1, 1, LowTomKey, {}, 0x1000}, {2, 2, LowMidTomKey, tom, 0x1000}};
    for (const Drum& d : drums) {
        SetEntry(d.source, 0x1000, 0x1000);
        Instrument& instrument = InstrumentTable[d.instrument];
        instrument.patch.store(128u + d.drumKey);
        instrument.drumKey = d.drumKey;
        instrument.drumSound = d.sound;
        // Both numbers are below 32, so their bits are in the first word.
        InstrumentUsed[0] |= 1u << d.instrument;
        SourceToInstrument[d.source].store(static_cast<int32_t>(d.instrument));
        SourceKnown.Add(d.source);
        KeyOnSource(0, d.source, Voice{0xFF, 0xE0, 0x7F, d.pitch});
    }
    const ParsedSoundFont font = Build();
    ASSERT_EQ(font.presets.size(), 1u);
    const SoundFontInstrumentInfo& kit =
        font.instruments[static_cast<uint32_t>(font.presets[0].zones[0].Signed(Gen::Instrument, -1))];
    // The plain drum keeps key 45; the tom has 47 at its first key-on's
    // pitch, then the free toms 41, 43, 48 and 50.
    const uint8_t keys[] = {LowTomKey, LowMidTomKey, LowFloorTomKey, HighFloorTomKey, HighMidTomKey, HighTomKey};
    ASSERT_EQ(kit.zones.size(), std::size(keys));
    EXPECT_EQ(font.samples.size(), 2u) << "the tom's zones share its sample";
    for (size_t z = 0; z < std::size(keys); ++z) {
        SCOPED_TRACE(testing::Message() << "key " << int{keys[z]});
        const SoundFontZoneInfo& zone = kit.zones[z];
        EXPECT_EQ(zone.generators[0].amount, keys[z] | keys[z] << 8);
        // Zone 0 is the plain drum; the five others all point to the tom's sample and differ only
        // in key and tuning.
        EXPECT_EQ(zone.Signed(Gen::SampleId, -1), z == 0 ? 0 : 1);
        const int32_t cents = zone.Signed(Gen::CoarseTune, 0) * 100 + zone.Signed(Gen::FineTune, 0);
        // Turns the zone's tuning back into a pitch register value: 0 cents is 4096, -1,200 cents
        // is 2048.
        const auto pitch = static_cast<uint32_t>(std::lround(4096.0 * std::exp2(cents / 1200.0)));
        if (z == 0) continue;
        // A round trip: the pitch at which the zone plays, given to the function that picks a
        // note's key, must lead back to the zone's own key.
        EXPECT_EQ(DrumKeyAt(tom, pitch), keys[z]) << "the zone's pitch plays its tom";
        if (z == 1) {
            EXPECT_EQ(cents, 0) << "the first key-on's pitch";
        }
    }
}

// The bytes of the messages a sink receives, as the MIDI file puts them
// without their deltas: a program change has one data byte.
void AppendMessageBytes(void* context, uint8_t status, uint8_t data1, uint8_t data2) {
    // The context must be the vector that was put into the sink next to this function.
    auto& bytes = *static_cast<std::vector<uint8_t>*>(context);
    bytes.push_back(status);
    bytes.push_back(data1);
    if ((status & 0xF0) != 0xC0) bytes.push_back(data2);
}

TEST_F(SoundFontTest, PresetSelectionIsSentOnlyWhenTheChannelsPresetChanges) {
    for (uint32_t i : {5u, 130u}) InstrumentTable[i].patch.store(46);
    InstrumentTable[9].drumKey = 38;
    struct Case {
        uint8_t channel;
        uint32_t instrument;
        std::vector<uint8_t> bytes;
    };
    // The cases run in order against one memory. A new preset sends the bank select and then the
    // program change; repeating it sends nothing; another channel needs its own. Instrument 130 is
    // bank 1, program 2. The kit on channel 9 gets a program change without a bank.
    const Case cases[] = {
        {0, 5, {0xB0, 0x00, 0x00, 0xC0, 0x05}},
        {0, 5, {}},
        {1, 5, {0xB1, 0x00, 0x00, 0xC1, 0x05}},
        {0, 130, {0xB0, 0x00, 0x01, 0xC0, 0x02}},
        {9, 9, {0xC9, 0x00}},
        {9, 9, {}},
    };
    PresetMemory presets{};
    std::vector<uint8_t> sent;
    const MidiSink sink{AppendMessageBytes, &sent};
    for (const Case& c : cases) {
        sent.clear();
        SelectPreset(presets, c.channel, PresetOfInstrument(c.instrument), sink);
        EXPECT_EQ(sent, c.bytes) << "channel " << int(c.channel) << " instrument " << c.instrument;
    }
    // Another output's memory is its own: channel 0 has no preset there yet.
    PresetMemory otherOutput{};
    // Five bytes are a bank select of three and a program change of two, so the whole selection
    // was sent although the first memory already had it.
    sent.clear();
    SelectPreset(otherOutput, 0, PresetOfInstrument(130), sink);
    EXPECT_EQ(sent.size(), 5u);
    // After this the channel counts as having no preset, and the one it had last is sent once
    // more.
    ForgetPresets(presets);
    sent.clear();
    SelectPreset(presets, 0, PresetOfInstrument(130), sink);
    EXPECT_EQ(sent.size(), 5u) << "forgotten";
}

// ----- The MIDI file's side.

TEST_F(SoundFontTest, TheMidiFileSelectsEachNotesPresetAndClosesWithItsSoundFont) {
    TempDir dir("sound_font_midi_");
    ASSERT_TRUE(dir.ok());
    KeyOnThreeSources();
    const int32_t drum = SourceToInstrument[3].load();
    // Makes source 3's instrument a drum after its capture; the kit is put together when the font
    // is built, so this still counts.
    InstrumentTable[drum].drumKey = 38;
    InstrumentTable[drum].patch.store(128 + 38);
    RenderInit();
    // Far beyond the last entry of the log, so that one export step takes in all of it.
    PlayPosition.store(0xFFFFFF00u);
    // Voice 0 plays source 1 twice, then source 2; voice 1 plays source 3.
    auto reg = [](uint8_t r, uint8_t value) { return 0xFF000000u | static_cast<uint32_t>(value) << 8 | r; };
    // Entries with $FF on top are register writes (value, then register); the others are times in
    // ticks. 128 ticks make one MIDI tick, so the steps of 1,280 become deltas of $0A.
    const std::vector<uint32_t> log = {reg(0x03, 0x10), reg(0x04, 1), reg(DspRegister::KeyOn, 1), 1280, reg(DspRegister::KeyOff, 1),
                                       reg(DspRegister::KeyOn, 1), 2560, reg(DspRegister::KeyOff, 1), reg(0x04, 2), reg(DspRegister::KeyOn, 1),
                                       reg(0x13, 0x10), reg(0x14, 3), reg(DspRegister::KeyOn, 2), 3840, reg(DspRegister::KeyOff, 3)};
    PublishEventLog(log);
    std::strncpy(FileName, dir.File("song.spc").c_str(), FileNameSize - 1);
    SetFlags(GlobalFlags, GF::MidiFile | GF::SoundFontFile);
    output_.clear();
    OpenMidiFile();
    ExportStep();
    CloseMidiFile();
    // The order of the messages shows that the SoundFont is written only once the MIDI file has
    // been closed.
    EXPECT_EQ(output_, "Opening MIDI file...Opened\r\nClosing MIDI file\r\nWriting SoundFont file...Written\r\n");

    std::ifstream in(dir.File("song.mid"), std::ios::binary);
    const std::vector<uint8_t> midi{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Skips the 14-byte file header, the 8-byte track header and the 7-byte tempo event; min keeps
    // the iterator in range if the file came out shorter.
    const std::vector<uint8_t> events(midi.begin() + std::min<size_t>(29, midi.size()), midi.end());
    // Both numbers are below 128, so they are the program numbers in bank 0.
    const auto one = static_cast<uint8_t>(SourceToInstrument[1].load()), two = static_cast<uint8_t>(SourceToInstrument[2].load());
    const std::vector<uint8_t> expected = {
        0x00, 0xB0, 0x00, 0x00, 0x00, 0xC0, one, 0x00, 0x90, 69, 64, // first note: bank 0, the instrument's program
        0x0A, 0x80, 69, 0x60, 0x00, 0x90, 69, 64,                    // the same instrument again: no selection
        0x0A, 0x80, 69, 0x60,                                        //
        0x00, 0xB0, 0x00, 0x00, 0x00, 0xC0, two, 0x00, 0x90, 69, 64, // another instrument on the channel
        0x00, 0xC9, 0x00, 0x00, 0x99, 38, 64,                        // the drum: the kit on channel 10
        0x0A, 0x80, 69, 0x60, 0x00, 0x89, 38, 0x60,                  //
        0x00, 0xFF, 0x2F, 0x00};
    EXPECT_EQ(events, expected);
    ParsedSoundFont font;
    std::string error;
    ASSERT_TRUE(ParseSoundFontFile(dir.File("song.sf2"), font, error)) << error;
    // Two melodic instruments and the kit.
    ASSERT_EQ(font.presets.size(), 3u);
    EXPECT_EQ(font.presets[0].program, one);
    EXPECT_EQ(font.presets[1].program, two);
    EXPECT_EQ(font.presets[2].bank, PercussionBank);
}

// The same key-ons through the MIDI file with sf2 and the DLS output: from
// the cursor state the file's notes were computed with, the DLS note-ons are
// the file's channel messages, in order. Voice 0 plays source 1, voice 1
// source 2 (the map's channel 6), voice 2 source 3 (a percussion patch),
// voice 3 source 1 and voice 4 source 2 again, each with its own balance.
TEST_F(SoundFontTest, TheDlsNoteOnsAreTheMidiFilesNoteOnsWithSf2) {
    TempDir dir("sound_font_dls_");
    ASSERT_TRUE(dir.ok());
    KeyOnThreeSources();
    // Channels count from 0 here, so 5 shows up as status $95 below.
    InstrumentTable[SourceToInstrument[2].load()].channel = 5;
    InstrumentTable[SourceToInstrument[3].load()].patch.store(128 + 38);
    auto reg = [](uint32_t r, uint32_t value) { return 0xFF000000u | value << 8 | r; };
    std::vector<uint32_t> log;
    const uint8_t sources[5] = {1, 2, 3, 1, 2};
    // Left volume falls and right volume rises from voice to voice, $70/$20 for voice 0 to $30/$60
    // for voice 4, so no two voices share a pan and a mixed-up voice would be noticed.
    for (uint32_t v = 0; v < 5; ++v)
        for (const uint32_t entry : {reg(16 * v, 0x70 - 0x10 * v), reg(16 * v + 1, 0x20 + 0x10 * v), reg(16 * v + 2, 0),
                                     reg(16 * v + 3, 0x10), reg(16 * v + 4, sources[v])})
            log.push_back(entry);
    // One write keys all five voices on at the same time; they are released 0.2 s later.
    for (const uint32_t entry : {reg(DspRegister::KeyOn, 0x1F), 12800u, reg(DspRegister::KeyOff, 0x1F)}) log.push_back(entry);
    std::strncpy(FileName, dir.File("song.spc").c_str(), FileNameSize - 1);

    struct Case {
        const char* title;
        uint32_t flags;
    };
    const Case cases[] = {
        {"neither bend nor auto", 0},
        {"bend: the range once on each channel", GF::PitchBends},
        {"auto: the pan of each voice's volumes", GF::AutoInstruments},
        {"auto and bend", GF::AutoInstruments | GF::PitchBends},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        RenderInit();
        PlayPosition.store(0xFFFFFF00u);
        PlayClock.store(0x10000000u); // every settling is logged
        PublishEventLog(log);
        SetFlags(GlobalFlags, GF::MidiFile | GF::SoundFontFile | c.flags);
        OpenMidiFile();
        ExportStep();
        // A copy of the cursor, from which the DLS messages are built below.
        const ReplayCursor keyedOn = MidiFileCursor;
        CloseMidiFile();

        // The file's channel messages up to its fifth note-on.
        bool ok = false;
        std::vector<uint32_t> fileMessages;
        uint32_t noteOns = 0;
        for (const MidiEvent& event : ReadMidiEvents(ReadFileBytes(dir.File("song.mid")), ok)) {
            const uint8_t status = event.bytes[0];
            // Collecting stops at the fifth note-on. The selections, pans and bends sent ahead of
            // each note are kept, since the DLS output has to send them too.
            if (status == 0xFF || noteOns == 5) continue; // meta events; what comes after the key-ons
            uint32_t message = 0;
            // Packed as a short MIDI message with the status in the lowest byte: B1 00 05 becomes
            // $000500B1.
            for (size_t i = 0; i < event.bytes.size(); ++i) message |= uint32_t{event.bytes[i]} << (8 * i);
            fileMessages.push_back(message);
            if ((status & 0xF0) == 0x90) ++noteOns;
        }
        ASSERT_TRUE(ok);
        ASSERT_EQ(noteOns, 5u);
        NoteState notes;
        // The DLS side starts each case with no notes and no presets selected, just as the newly
        // opened file does; otherwise its selections would be missing.
        ClearNoteState(notes);
        ResetDlsPresets();
        std::vector<uint32_t> dlsMessages;
        // In ascending order, the order in which the file has the notes of one key-on write.
        for (uint8_t v = 0; v < 5; ++v) {
            const DlsNoteOn noteOn = BuildDlsNoteOn(keyedOn, notes, v);
            dlsMessages.insert(dlsMessages.end(), noteOn.messages, noteOn.messages + noteOn.count);
        }
        // Only the case's own flags are cleared, so that the next case does not inherit them.
        ClearFlags(GlobalFlags, c.flags);
        EXPECT_EQ(dlsMessages, fileMessages);
        EXPECT_EQ(notes.lastStatus[1], 0x95);
        EXPECT_EQ(notes.lastStatus[2], 0x99);
        // Source 3 has a percussion patch of 128 + 38 but no drum key, so its key comes from the
        // patch.
        EXPECT_EQ(notes.lastKey[2], 38);
    }
}

// ----- Names and the file.

TEST(SoundFontFile, NameBesideTheMidiFile) {
    // The name is cut at its first dot and not its last, so song.old.spc gives song.sf2. Both
    // kinds of separator count, and a dot in a directory name is left alone, as the second path
    // shows.
    char out[FileNameSize];
    ASSERT_TRUE(SoundFontFileName("C:\\music\\song.old.spc", out, sizeof out));
    EXPECT_STREQ(out, "C:\\music\\song.sf2");
    ASSERT_TRUE(SoundFontFileName("/tmp/my.dir/tune", out, sizeof out));
    EXPECT_STREQ(out, "/tmp/my.dir/tune.sf2");
}

TEST_F(SoundFontTest, BankNameIsTheTitleSetElseTheCapturesNameStem) {
    std::strncpy(FileName, "/music/Some Song.old.spc", FileNameSize - 1);
    EXPECT_EQ(Build().name, "Some Song");
    // Control characters are dropped from inside the title and spaces from its end.
    SetSoundFontName("Title\x01 of\x7f the song   ", 24);
    EXPECT_EQ(Build().name, "Title of the song");
    // The format allows 256 bytes for the name with its terminating zero, which leaves 255
    // characters.
    const std::string longTitle(300, 'x');
    SetSoundFontName(longTitle.c_str(), 300);
    EXPECT_EQ(Build().name, std::string(255, 'x'));
    // An empty title counts as none, and the name comes from the file again.
    SetSoundFontName("", 0);
    EXPECT_EQ(Build().name, "Some Song");
}

TEST_F(SoundFontTest, WrittenBesideTheCaptureOrAnErrorSaid) {
    TempDir dir("sound_font_");
    ASSERT_TRUE(dir.ok());
    Put(0x1000, EncodeBrr(Sine(64, 2, 8000)).bytes);
    SetEntry(1, 0x1000, 0x1000);
    KeyOnSource(0, 1);
    std::strncpy(FileName, dir.File("song.spc").c_str(), FileNameSize - 1);
    output_.clear();
    EXPECT_TRUE(WriteSoundFontFile());
    EXPECT_EQ(output_, "Writing SoundFont file...Written\r\n");
    ParsedSoundFont font;
    std::string error;
    ASSERT_TRUE(ParseSoundFontFile(dir.File("song.sf2"), font, error)) << error;
    EXPECT_EQ(font.samples.size(), 1u);
    EXPECT_EQ(font.name, "song");

    // The directory does not exist, so the file cannot be created; the call must return false and
    // finish its console line.
    std::strncpy(FileName, dir.File("missing/song.spc").c_str(), FileNameSize - 1);
    output_.clear();
    EXPECT_FALSE(WriteSoundFontFile());
    EXPECT_EQ(output_, "Writing SoundFont file...Error writing\r\n");
}

// ----- FluidSynth.

bool HaveFluidSynth() { return access("/usr/bin/fluidsynth", X_OK) == 0; }

// Error output is merged into the returned text. status is set only if the command could be
// started, so callers begin with -1; afterwards it is a wait status, to be read with WIFEXITED and
// WEXITSTATUS.
std::string RunCommand(const std::string& command, int& status) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::string text;
    if (pipe == nullptr) return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    // All output has been read by now, so the child cannot be stuck on a full pipe while this
    // waits for it.
    status = pclose(pipe);
    return text;
}

// A format-0 file: program change to program on channel 0, then one note of key.
void WriteOneNoteMidi(const std::string& path, uint8_t bank, uint8_t program, uint8_t key, uint32_t ticks) {
    std::vector<uint8_t> track = {0x00, 0xB0, 0x00, bank, 0x00, 0xC0, program, 0x00, 0x90, key, 0x64};
    // The note's length is always written as a two-byte delta, which holds less than 16,384 ticks:
    // 250 becomes $81 $7A and 100 becomes $80 $64.
    track.push_back(static_cast<uint8_t>(0x80 | ticks >> 7));
    track.push_back(static_cast<uint8_t>(ticks & 0x7F));
    for (uint8_t b : {uint8_t{0x80}, key, uint8_t{0x40}, uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x2F}, uint8_t{0x00}})
        track.push_back(b);
    // The division is $00FA, 250 ticks a beat. Without a tempo event a beat lasts half a second,
    // so 250 ticks are 0.5 s. The track is short enough for the lower two bytes of its length.
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 0xFA, 'M', 'T', 'r', 'k', 0, 0,
                                 static_cast<uint8_t>(track.size() >> 8), static_cast<uint8_t>(track.size())};
    file.insert(file.end(), track.begin(), track.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
}

TEST_F(SoundFontTest, FluidSynthLoadsImagesFromArbitraryMemory) {
    if (!HaveFluidSynth()) GTEST_SKIP() << "fluidsynth is missing (/usr/bin/fluidsynth): scripts/install-deps installs it";
    TempDir dir("sound_font_fluid_");
    ASSERT_TRUE(dir.ok());
    WriteOneNoteMidi(dir.File("note.mid"), 0, 1, 60, 100);
    Random random(5);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        SampleMemoryTest::TearDown();
        SampleMemoryTest::SetUp();
        RandomMemory(random, 16);
        for (int k = 0; k < 12; ++k)
            KeyOnSource(static_cast<uint8_t>(k % 8), static_cast<uint8_t>(random()),
                        Voice{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                              static_cast<uint16_t>(random() & 0x3FFF)});
        // Asks for a drum kit as well, so that FluidSynth also gets to load a percussion preset
        // where instrument 2 is in use.
        InstrumentTable[2].drumKey = 40;
        // Called for the image it leaves in image_; the parsed font is not needed here.
        Build();
        const std::string font = dir.File("font.sf2");
        std::ofstream(font, std::ios::binary).write(reinterpret_cast<const char*>(image_.data()), static_cast<long>(image_.size()));
        int status = -1;
        const std::string output =
            RunCommand("timeout 60 /usr/bin/fluidsynth -ni -q -R 0 -C 0 -F '" + dir.File("out.wav") + "' '" + font + "' '" +
                           dir.File("note.mid") + "'",
                       status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        // Matches both "Error" and "error". The exit status is not enough, since FluidSynth can
        // report a bad font and still finish normally.
        EXPECT_EQ(output.find("rror"), std::string::npos) << output;
        EXPECT_EQ(output.find("Failed"), std::string::npos) << output;
    }
}

TEST_F(SoundFontTest, FluidSynthPlaysEachKeyAtTheNoteComputationsFrequency) {
    if (!HaveFluidSynth()) GTEST_SKIP() << "fluidsynth is missing (/usr/bin/fluidsynth): scripts/install-deps installs it";
    TempDir dir("sound_font_pitch_");
    ASSERT_TRUE(dir.ok());
    // A looped sine of 20 periods in 640 points: 1,000 Hz at 32,000 Hz.
    BrrEncodeOptions options;
    // Looped so that the note lasts long enough to measure: 640 points alone are only 20 ms.
    options.loop = true;
    Put(0x1000, EncodeBrr(Sine(640, 20, 12000), options).bytes);
    SetEntry(1, 0x1000, 0x1000);
    KeyOnSource(0, 1);
    const int32_t instrument = SourceToInstrument[1].load();
    ASSERT_GT(instrument, 0);
    struct Case {
        double baseHz; // what the instrument says the sample sounds at
        int32_t transpose;
        uint8_t key;
    };
    // The sample really sounds at 1,000 Hz: a base frequency of 1,000 Hz is
    // right, others put the notes off by a known interval.
    const Case cases[] = {{1000, 0, 60}, {1000, 0, 83}, {1000.0 * std::pow(2.0, 0.37 / 12), 0, 69},
                          {1000.0 * std::pow(2.0, -0.45 / 12), 0, 72}, {1000, 700, 67}, {20.0, 0, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "base " << c.baseHz << " Hz, transpose " << c.transpose << ", key " << int(c.key));
        // Overrides what was found for the instrument. The sample's data stay the same, so only
        // the tuning written by Build changes from case to case.
        InstrumentTable[instrument].frequency16 = static_cast<uint32_t>(std::llround(c.baseHz * 65536));
        InstrumentTable[instrument].transposeCents = c.transpose;
        Build();
        const std::string font = dir.File("font.sf2");
        std::ofstream(font, std::ios::binary).write(reinterpret_cast<const char*>(image_.data()), static_cast<long>(image_.size()));
        const SoundFontPreset preset = PresetOfInstrument(static_cast<uint32_t>(instrument));
        // 250 ticks hold the note for half a second.
        WriteOneNoteMidi(dir.File("note.mid"), preset.bank, preset.program, c.key, 250);
        int status = -1;
        const std::string output =
            RunCommand("timeout 60 /usr/bin/fluidsynth -ni -q -R 0 -C 0 -r 32000 -F '" + dir.File("out.wav") + "' '" + font +
                           "' '" + dir.File("note.mid") + "'",
                       status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        uint32_t rate = 0;
        const std::vector<int16_t> pcm = ReadWavMono(dir.File("out.wav"), rate);
        // Half a second at the least, so that the stretch measured below lies within the note.
        ASSERT_GT(pcm.size(), rate / 2) << output;
        // Key k is assumed to sound at 440 * 2^((k - 69) / 12) Hz, for a sample
        // at the base frequency; the sample's real 1,000 Hz moves it by as much
        // as the base frequency is off, and the transpose shifts the key.
        const double assumed = 440.0 * std::pow(2.0, (c.key - 69 - c.transpose / 100.0) / 12.0);
        // With a base of 20 Hz, key 40 is assumed to be 82.4 Hz but sounds 50 times as high, at
        // about 4,120 Hz.
        const double sounds = assumed * 1000.0 / c.baseHz;
        const double got = PeakFrequency(pcm, rate / 10, rate / 4, rate, sounds);
        // Compared in cents, so that the tolerance means the same at every pitch.
        EXPECT_NEAR(1200 * std::log2(got / sounds), 0.0, 3.0) << got << " Hz against " << sounds << " Hz";
    }
}

} // namespace
