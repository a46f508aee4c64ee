// The wave renderers: event timing inside a block, jumps, reverse play,
// one-shot and looping samples, muting, pitch slides, the sine's release and
// countdown, the preview, the tone, the block conversion and RenderInit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/samples.h"
#include "render/cursor.h"
#include "render/midi/midi_file.h"
#include "render/midi/midi_translate.h"
#include "render/midi/note_dynamics.h"
#include "render/render.h"
#include "spc700/memory.h"
#include "tests/support/brr_encoder.h"
#include "tests/support/capture_builder.h"

namespace {

uint32_t Register(uint8_t reg, uint8_t value, uint8_t old = 0) {
    return 0xFF000000u | static_cast<uint32_t>(old) << 16 | static_cast<uint32_t>(value) << 8 | reg;
}
uint32_t Kon(uint8_t mask) { return Register(DspRegister::KeyOn, mask); }
uint32_t Kof(uint8_t mask) { return Register(DspRegister::KeyOff, mask); }

using Renderer = void (*)(uint32_t, uint32_t);

class RenderTest : public testing::Test {
protected:
    void SetUp() override {
        ResetGlobals();
        ResetCaptureState();
        ResetEventLog();
        ResetSampleState();
        ResetRenderState();
    }
    void TearDown() override {
        ResetEventLog();
        ResetSampleState();
        ResetRenderState();
        ResetGlobals();
    }
    // Voice v's registers in the capture; volume 64 + 64 = 128 halves a sample.
    static void Voice(unsigned v, uint16_t pitch, uint8_t source, int8_t left = 64, int8_t right = 64) {
        uint8_t* dsp = CaptureImage.dspRegisters;
        dsp[16 * v] = static_cast<uint8_t>(left);
        dsp[16 * v + 1] = static_cast<uint8_t>(right);
        dsp[16 * v + 2] = static_cast<uint8_t>(pitch);
        dsp[16 * v + 3] = static_cast<uint8_t>(pitch >> 8);
        dsp[16 * v + 4] = source;
    }
    // A sample already decoded at start: sample i holds value(i).
    static void Sample(uint8_t source, uint32_t start, uint32_t length, uint32_t loopOffset, uint32_t loopLength,
                       const std::function<int16_t(uint32_t)>& value) {
        SampleRecord& record = SampleTable[source];
        record.bufferStart = start;
        record.bufferLoop = start + loopOffset;
        record.length = length;
        record.loopLength = loopLength;
        for (uint32_t i = 0; i < length; ++i) SampleBuffer[start + i] = value(i);
        SampleBufferWritten.store(true); // as the decoder does: the next reset clears it
        SourceDecoded.Add(source);
    }
    static void Append(std::initializer_list<uint32_t> entries) {
        uint32_t count = EventCount.load();
        for (const uint32_t entry : entries) EventLog[count++] = entry;
        EventCount.store(count, std::memory_order_release);
    }
    // One pass of a renderer from `from` to `to` into a cleared mix buffer.
    static std::vector<int32_t> Pass(Renderer render, uint32_t samples, uint32_t from, uint32_t to) {
        RenderedPosition.store(from);
        std::memset(MixBuffer, 0, sizeof MixBuffer);
        render(samples, to);
        RenderedPosition.store(to);
        return {MixBuffer, MixBuffer + samples};
    }
    static int FirstNonZero(const std::vector<int32_t>& block) {
        const auto it = std::find_if(block.begin(), block.end(), [](int32_t x) { return x != 0; });
        return it == block.end() ? -1 : static_cast<int>(it - block.begin());
    }
};

// ----- Sampled audio.

// A key-on stamped T is met at the first output sample k whose event time
// base + floor((k + 1) * E / N) is above T.
TEST_F(RenderTest, EventsLandAtTheOutputSampleOfTheirTime) {
    constexpr uint32_t N = 100, Base = 1000, E = 2133;
    struct Case {
        uint32_t stamp;
        int firstSample; // -1: not in this block
    };
    // Sample 0 has event time 1000 + floor(21.33) = 1021, so stamp 1000 lands there, while 1021 is
    // not below it and waits for sample 1. Sample 49 has 1000 + floor(1066.5) = 2066, so stamp
    // 2066 waits for sample 50. The last sample has 3133, which leaves a stamp of 3133 to the next
    // block.
    const Case cases[] = {{Base, 0}, {Base + 21, 1}, {Base + 1066, 50}, {Base + E - 1, 99}, {Base + E, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        ResetEventLog();
        Voice(0, 0x1000, 0);
        Sample(0, 0, 32, 0, 32, [](uint32_t) { return int16_t{2000}; });
        Append({c.stamp, Kon(0x01)});
        SetUpCursors();
        SeekCursor(SampleCursor, Base);
        const std::vector<int32_t> block = Pass(RenderSampledAudio, N, Base, Base + E);
        EXPECT_EQ(FirstNonZero(block), c.firstSample);
        if (c.firstSample >= 0) {
            // 2000 × 128 >> 8 = 1000.
            EXPECT_EQ(block.back(), 1000);
        }
    }
}

TEST_F(RenderTest, OnlyIntervalsAboveTheThresholdAreJumps) {
    constexpr uint32_t N = 100, Base = 64000;
    struct Case {
        uint32_t playPosition;
        bool jump;
    };
    // The threshold itself still counts as normal play and one more is a jump. One step back is a
    // jump as well: as an unsigned difference it is 0xFFFFFFFF, far above the threshold.
    const Case cases[] = {{Base + JumpThreshold, false}, {Base + JumpThreshold + 1, true}, {Base - 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.playPosition);
        ResetEventLog();
        // Clears the voices too, so a note left sounding by the case before can't make this one
        // pass.
        ResetRenderState();
        Voice(0, 0x1000, 0);
        Sample(0, 0, 32, 0, 32, [](uint32_t) { return int16_t{2000}; });
        Append({Base - 500, Kon(0x01)}); // voice 0 is keyed on before the base
        SetUpCursors();
        const std::vector<int32_t> block = Pass(RenderSampledAudio, N, Base, c.playPosition);
        // A normal pass first catches the cursor up to the rendered position;
        // a jump moves it to the play position. Either way the key-on is in
        // place before sample 0.
        EXPECT_EQ(block.front(), 1000);
        EXPECT_EQ(SampleCursor.time, c.playPosition);
        // A jump takes base 0: its event times count up from 0.
        const uint32_t elapsed = c.playPosition - Base;
        // A backward interval adds nothing to the pass clock, so the case one step back ends with
        // the clock at 0.
        const uint32_t forward = static_cast<int32_t>(elapsed) < 0 ? 0 : elapsed;
        EXPECT_EQ(SampleTimer.passClock, (c.jump ? 0 : Base) + forward);
    }
}

TEST_F(RenderTest, AJumpTakesNoEventAtOrAfterTheNewPosition) {
    Voice(0, 0x1000, 0);
    Sample(0, 0, 32, 0, 32, [](uint32_t) { return int16_t{2000}; });
    Append({20000, Kon(0x01)});
    SetUpCursors();
    // The event at 20000 is left for the next pass, which begins at that time and meets it inside
    // its block; taken by the jump, it would sound too early here.
    EXPECT_EQ(FirstNonZero(Pass(RenderSampledAudio, 100, 0, 20000)), -1);
    EXPECT_EQ(Pass(RenderSampledAudio, 100, 20000, 22133).back(), 1000);
}

TEST_F(RenderTest, ReversePlayIsAlwaysAJumpAndUndoesKeyOns) {
    Voice(0, 0x1000, 0);
    Voice(1, 0x1000, 0);
    Sample(0, 0, 32, 0, 32, [](uint32_t) { return int16_t{2000}; });
    Append({100, Kon(0x01), 15000, Kon(0x02)});
    SetUpCursors();
    Pass(RenderSampledAudio, 100, 0, 20000);
    EXPECT_EQ(SampleCursor.keyOnState(), 0x03);
    Pass(RenderSampledAudio, 100, 20000, 17867);
    EXPECT_EQ(SampleCursor.keyOnState(), 0x03);
    EXPECT_EQ(SampleTimer.passClock, 0u);
    // The target is 13601. The pass before ended at 17867, still after voice 1's key-on at 15000,
    // so both voices stayed on; this one goes back past it, and voice 0, keyed on at 100, remains.
    const std::vector<int32_t> block = Pass(RenderSampledAudio, 100, 17867, 15734 - 2133);
    EXPECT_EQ(SampleCursor.keyOnState(), 0x01); // back past voice 1's key-on
    EXPECT_EQ(SampleTimer.passClock, 0u);
    // One voice gives 1000; with voice 1 still sounding the sum would be 2000.
    EXPECT_EQ(block.front(), 1000);
}

TEST_F(RenderTest, OneShotSampleEndsInsideTheBlockAndStaysSilent) {
    CaptureImage.dspRegisters[DspRegister::KeyOn] = 0x01; // keyed on in the capture: unstamped key-on
    Voice(0, 0x1000, 0);
    Sample(0, 160, 40, 0, 0, [](uint32_t) { return int16_t{2000}; });
    Append({Kon(0x01)});
    SetUpCursors();
    const std::vector<int32_t> block = Pass(RenderSampledAudio, 100, 0, 0);
    for (int k = 0; k < 100; ++k) EXPECT_EQ(block[k], k < 40 ? 1000 : 0) << k;
    EXPECT_EQ(SampleCursor.keyOnState(), 0);
    EXPECT_EQ(FirstNonZero(Pass(RenderSampledAudio, 100, 0, 2133)), -1);
}

// With the play position standing still events wait, but keyed-on voices go
// on sounding and looping: 48 samples, looping over the last 32.
TEST_F(RenderTest, LoopingSampleWrapsToItsLoopStart) {
    Voice(0, 0x1000, 0);
    // The volume halves 2 × i to i, so each output value is the sample index it came from.
    Sample(0, 16, 48, 16, 32, [](uint32_t i) { return static_cast<int16_t>(2 * i); });
    Append({Kon(0x01), 50, Kof(0x01)});
    SetUpCursors();
    std::vector<int32_t> block = Pass(RenderSampledAudio, 200, 0, 0);
    for (int k = 0; k < 200; ++k) {
        // Output 48 is the first past the end and goes back to index 16; output 79 plays index 47
        // and output 80 is at 16 again.
        const int expected = k < 48 ? k : 16 + (k - 48) % 32;
        ASSERT_EQ(block[k], expected) << k;
    }
    block = Pass(RenderSampledAudio, 40, 0, 0);
    // The voice goes on where the last pass left it: 152 % 32 = 24, so index 40.
    EXPECT_EQ(block[0], 16 + (200 - 48) % 32);
}

// A driver that sets DIR after start-up: the start-up scan read source 0 as
// a one-shot of 48 samples, the directory in force at the key-on gives it a
// looping tone of 32. The voice plays the tone and its loop, and a later
// key-on back on the start-up page plays the one-shot again, to its end.
TEST_F(RenderTest, SamplesPlayWithTheLengthAndLoopOfTheEntryInForce) {
    constexpr uint8_t StartupPage = 0x04;
    constexpr uint8_t LatePage = 0x05;
    const auto putSample = [](uint8_t page, uint16_t start, const BrrEncoding& brr) {
        SpcRam[page * 256] = static_cast<uint8_t>(start);
        SpcRam[page * 256 + 1] = static_cast<uint8_t>(start >> 8);
        SpcRam[page * 256 + 2] = static_cast<uint8_t>(start);
        SpcRam[page * 256 + 3] = static_cast<uint8_t>(start >> 8);
        std::copy(brr.bytes.begin(), brr.bytes.end(), SpcRam + start);
    };
    putSample(StartupPage, 0x1000, EncodeBrr(std::vector<int16_t>(48, 4000)));
    putSample(LatePage, 0x2000, EncodeBrr(std::vector<int16_t>(32, -4000), {.loop = true}));
    DspRegisters[DspRegister::SourceDirectory] = StartupPage;
    ScanSamples();
    ASSERT_EQ(48u, SampleTable[0].length);
    ASSERT_EQ(0u, SampleTable[0].loopLength);

    DspRegisters[DspRegister::SourceDirectory] = LatePage;
    Voice(0, 0x1000, 0);
    Append({Kon(0x01)});
    SetUpCursors();
    std::vector<int32_t> block = Pass(RenderSampledAudio, 300, 0, 0);
    for (int k : {0, 47, 48, 100, 299}) EXPECT_LT(block[k], -1000) << "the looping tone at " << k;

    DspRegisters[DspRegister::SourceDirectory] = StartupPage;
    Append({100, Kon(0x01)});
    block = Pass(RenderSampledAudio, 200, 0, 200);
    for (int k = 100; k < 200; ++k) {
        if (k < 100 + 48)
            ASSERT_GT(block[k], 1000) << "the one-shot at " << k;
        else
            ASSERT_EQ(block[k], 0) << "after the one-shot's end at " << k;
    }
}

TEST_F(RenderTest, KeyOnOfAPlayingVoiceRestartsItsSample) {
    Voice(0, 0x1000, 0);
    Sample(0, 0, 64, 0, 64, [](uint32_t i) { return static_cast<int16_t>(2 * i); });
    Append({Kon(0x01), 60, Kon(0x01)});
    SetUpCursors();
    // E = N: sample k has event time k + 1, so the stamp 60 lands at k = 60.
    const std::vector<int32_t> block = Pass(RenderSampledAudio, 100, 0, 100);
    EXPECT_EQ(block[59], 59);
    EXPECT_EQ(block[60], 0);
    EXPECT_EQ(block[61], 1);
}

TEST_F(RenderTest, MutedVoiceKeepsItsPlaceInTheSample) {
    Voice(0, 0x1000, 0);
    Sample(0, 0, 256, 0, 256, [](uint32_t i) { return static_cast<int16_t>(2 * i); });
    Append({Kon(0x01)});
    SetUpCursors();
    // Bit 0 is voice 0. The 100 samples passed while muted must still be counted, so the sound
    // comes back at index 100, not 0.
    MuteMask.store(0xFE);
    EXPECT_EQ(FirstNonZero(Pass(RenderSampledAudio, 100, 0, 0)), -1);
    MuteMask.store(0xFF);
    EXPECT_EQ(Pass(RenderSampledAudio, 100, 0, 0).front(), 100);
}

TEST_F(RenderTest, PitchWritesRetuneOnlyInTheirSlideMode) {
    struct Case {
        Renderer render;
        bool pitchSlide;
        bool retuned;
    };
    // The two renderers follow pitch writes in opposite modes: sampled audio with PitchSlide set,
    // the sine with it clear.
    const Case cases[] = {
        {RenderSampledAudio, true, true},
        {RenderSampledAudio, false, false},
        {RenderSine, true, false},
        {RenderSine, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.render == RenderSine ? "sine" : "sampled") << " slide "
                                        << c.pitchSlide);
        ResetEventLog();
        ResetRenderState();
        if (c.pitchSlide)
            SetFlags(ReplayFlags, RF::PitchSlide);
        else
            ClearFlags(ReplayFlags, RF::PitchSlide);
        Voice(0, 0x1000, 0);
        Sample(0, 0, 64, 0, 64, [](uint32_t) { return int16_t{2000}; });
        Append({Kon(0x01), 10, Register(0x03, 0x20, 0x10)}); // P(H) of voice 0: pitch 0x2000
        SetUpCursors();
        Pass(c.render, 100, 0, 100);
        // The write doubles the pitch from 0x1000 to 0x2000. The sine's step at 440 Hz is 1024 ×
        // 440 / 32000 = 14.08 table entries, doubled 28.16, whole part 28; the sampled voice's
        // step goes from 1 to 2.
        const bool doubled = c.render == RenderSine ? SineVoices[0].stepWhole == 28 : SampleVoices[0].stepWhole == 2;
        EXPECT_EQ(doubled, c.retuned);
    }
}

TEST_F(RenderTest, SampleStepIsCappedAtSixteenSamples) {
    Voice(0, 0x3FFF, 0);
    Sample(0, 0, 1024, 0, 1024, [](uint32_t) { return int16_t{2}; });
    Append({Kon(0x01)});
    SetUpCursors();
    MixRate = 4000; // 0x3FFF at 4 kHz would step almost 32 samples
    Pass(RenderSampledAudio, 10, 0, 0);
    // 0x3FFF is just under 4 samples per output at 32 kHz and eight times that at 4 kHz. The cap
    // sets the step to exactly 16 with no fraction, so ten outputs move the position by 160.
    EXPECT_EQ(SampleVoices[0].stepWhole, 16);
    EXPECT_EQ(SampleVoices[0].stepFraction, 0u);
    EXPECT_EQ(SampleVoices[0].position, 160);
}

TEST_F(RenderTest, VolumeTakesTheSignOfTheLeftChannel) {
    struct Case {
        int8_t left, right;
        int32_t volume;
    };
    // The magnitudes are added and the left channel gives the sign, so -3 and 5 make -8. A left
    // volume of 0 counts as positive: 0 and -5 make 5. The range runs to -256, more than 8 bits
    // hold.
    const Case cases[] = {{64, 64, 128}, {-128, -128, -256}, {0, -5, 5}, {-3, 5, -8}, {127, -128, 255}, {0, 0, 0}};
    for (const Case& c : cases) EXPECT_EQ(VoiceVolume(c.left, c.right), c.volume) << int{c.left} << " " << int{c.right};
}

// ----- Sine synthesis.

TEST_F(RenderTest, ReleasedSineFinishesItsPeriod) {
    Voice(0, 0x1000, 0);
    Sample(0, 0, 64, 0, 64, [](uint32_t) { return int16_t{0}; }); // looping: no countdown
    Append({Kon(0x01), 100, Kof(0x01)});
    SetUpCursors();
    const std::vector<int32_t> block = Pass(RenderSine, 400, 0, 400); // the key-off lands at k = 100
    EXPECT_EQ(SineCursor.keyOnState(), 0);
    EXPECT_EQ(SineVoices[0].amplitude, 0);
    int last = -1;
    for (int k = 0; k < 400; ++k)
        if (block[k] != 0) last = k;
    // About 72.7 samples per period at 440 Hz and 32 kHz: it ends within one
    // period after the key-off, on the last sample before the phase wraps.
    EXPECT_GE(last, 100);
    EXPECT_LT(last, 100 + 74);
    // The last sample before the phase wraps lies in the second half of the sine, so it is
    // negative.
    EXPECT_LT(block[last], 0);
    // One step is 2 pi / 72.7 = 0.086, so the last value is at most about 0.086 × 16384 × 128 /
    // 256 = 707 in size.
    EXPECT_GT(block[last], -750); // |sin| of the last step before 2 pi, at volume 128
    for (int k = last + 1; k < 400; ++k) EXPECT_EQ(block[k], 0) << k;
}

// A one-shot sample's note is keyed off after as long as the sample plays.
TEST_F(RenderTest, SineCountdownKeysOffOneShotNotes) {
    struct Case {
        uint16_t pitch;
        uint32_t samples;
        bool keyedOn;
    };
    // The sample has 100 entries, so it lasts 100 outputs at pitch 0x1000, 50 at twice that and
    // 200 at half. Each pair stops one output before the end and exactly on it.
    const Case cases[] = {{0x1000, 99, true}, {0x1000, 100, false}, {0x2000, 49, true}, {0x2000, 50, false},
                          {0x0800, 199, true}, {0x0800, 200, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pitch << " " << c.samples);
        ResetEventLog();
        ResetRenderState();
        Voice(0, c.pitch, 0);
        Sample(0, 0, 100, 0, 0, [](uint32_t) { return int16_t{0}; });
        Append({Kon(0x01)});
        SetUpCursors();
        Pass(RenderSine, c.samples, 0, 0);
        EXPECT_EQ(SineCursor.keyOnState() == 0x01, c.keyedOn);
    }
}

TEST_F(RenderTest, SilentSineVoiceIsSkippedWithItsCountdown) {
    Voice(0, 0x1000, 0, 0, 0);
    Sample(0, 0, 100, 0, 0, [](uint32_t) { return int16_t{0}; });
    Append({Kon(0x01)});
    SetUpCursors();
    EXPECT_EQ(FirstNonZero(Pass(RenderSine, 300, 0, 0)), -1);
    EXPECT_EQ(SineCursor.keyOnState(), 0x01);
    // A voice at volume 0 is passed over whole: its countdown keeps the full 100 and its phase
    // stays 0, so the note is still keyed on after 300 outputs, though the sample would have
    // ended.
    EXPECT_EQ(SineVoices[0].remaining, 100u);
    EXPECT_EQ(SineVoices[0].phase, 0u);
}

TEST_F(RenderTest, SineKeyOnContinuesFromThePhaseItStandsAt) {
    Voice(0, 0x1000, 0);
    Sample(0, 0, 64, 0, 64, [](uint32_t) { return int16_t{0}; });
    // The stamp 101 covers both entries after it, and the volume comes first so that the key-on
    // takes it. The first pass ends at 100 and meets neither.
    Append({Kon(0x01), 101, Register(0x00, 32, 64), Kon(0x01)});
    SetUpCursors();
    Pass(RenderSine, 100, 0, 100);
    const uint32_t phase = SineVoices[0].phase;
    ASSERT_NE(phase, 0u);
    // The second key-on, with the new volume 32 + 64, is met before the first
    // sample of the next pass.
    const std::vector<int32_t> block = Pass(RenderSine, 100, 100, 300);
    // The first sample is read at the phase the last pass ended on, before the phase moves; a
    // key-on that restarted the sine would give 0 here.
    EXPECT_EQ(block[0], SineTable[phase] * 96 >> 8);
}

// ----- Preview, tone and conversion.

TEST_F(RenderTest, PreviewPlaysAtHalfRateAndEndsWithItsSample) {
    CaptureBuilder capture;
    capture.SetDirectory(0x04);
    const std::vector<int16_t> pcm(48, 8000);
    const BrrEncoding brr = EncodeBrr(pcm);
    capture.PutSample(7, 0x1000, brr.bytes, 0x1000);
    // The scan reads the live memory, not the builder's, so RAM and DSP registers are copied there
    // first.
    std::memcpy(SpcMemory.ram, capture.Ram(), sizeof SpcMemory.ram);
    std::memcpy(SpcMemory.dspRegisters, capture.Dsp(), sizeof SpcMemory.dspRegisters);
    testing::internal::CaptureStdout();
    ScanSamples();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(SampleTable[7].length, 48u);

    StartPreview(7);
    EXPECT_TRUE(HasFlags(GlobalFlags, GF::Preview));
    std::memset(MixBuffer, 0, sizeof MixBuffer);
    RenderPreview(200);
    for (uint32_t k = 0; k < 200; ++k) {
        // At half rate each decoded sample is heard twice, so 48 samples fill 96 outputs. The
        // comparison uses the encoder's decoded values because BRR is lossy and 8000 need not come
        // back exactly.
        const int32_t expected = k < 96 ? brr.decoded[k / 2] * 128 >> 8 : 0;
        ASSERT_EQ(MixBuffer[k], expected) << k;
    }
    EXPECT_FALSE(HasFlags(GlobalFlags, GF::Preview));

    StartPreview(256); // out of range: nothing
    EXPECT_FALSE(HasFlags(GlobalFlags, GF::Preview));
}

TEST_F(RenderTest, ToneStepsThroughTheSineTable) {
    TuneFrequency = 1000; // 1000 Hz at 32 kHz: exactly 32 entries per sample
    StartTune();
    std::memset(MixBuffer, 0, sizeof MixBuffer);
    RenderTune(100);
    for (uint32_t k = 0; k < 100; ++k) ASSERT_EQ(MixBuffer[k], SineTable[(32 * k) % 1024] * 128 >> 8) << k;
    // 3200 % 1024 = 128: the phase stands at the entry for the next sample.
    EXPECT_EQ(TuneTone.phase, (32u * 100) % 1024);
    EXPECT_EQ(SineTable[256], 16384);
    EXPECT_EQ(SineTable[768], -16384);
}

TEST_F(RenderTest, ConversionSaturatesAtTheFormatLimits) {
    struct Case {
        int32_t sum;
        int16_t sixteen;
        uint8_t eight;
    };
    // 8-bit output is unsigned around 128 and takes the high byte of the limited sum: 255 still
    // gives 128, 256 gives 129, and -1 rounds down to 127.
    const Case cases[] = {{40000, 32767, 255},   {-40000, -32768, 0}, {0, 0, 128},   {32767, 32767, 255},
                          {-32768, -32768, 0},   {255, 255, 128},     {256, 256, 129}, {-1, -1, 127}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sum);
        MixBuffer[0] = c.sum;
        uint8_t out[2] = {};
        EXPECT_EQ(ConvertBlock(1, false, out), 2u);
        EXPECT_EQ(static_cast<int16_t>(out[0] | out[1] << 8), c.sixteen);
        EXPECT_EQ(ConvertBlock(1, true, out), 1u);
        EXPECT_EQ(out[0], c.eight);
    }
}

// ----- RenderInit.

TEST_F(RenderTest, NoteTableRunsCoverTheFrequencies) {
    RenderInit();
    struct Case {
        uint32_t index;
        uint8_t note;
    };
    // Neighbouring indexes mark where one note gives way to the next, as 507 and 508 do for notes
    // 59 and 60. The runs widen with pitch: note 1 begins at index 17, while note 69 holds both
    // 855 and 904.
    const Case cases[] = {{0, 0}, {16, 0}, {17, 1}, {507, 59}, {508, 60}, {537, 60}, {855, 69},
                          {904, 69}, {905, 70}, {24373, 126}, {24374, 127}, {25086, 127}};
    for (const Case& c : cases) EXPECT_EQ(NoteTable[c.index], c.note) << c.index;
}

TEST_F(RenderTest, RenderInitReconcilesTheSelectionWithTheOpenDevices) {
    struct Case {
        uint8_t open;
        uint32_t selected;
        uint32_t expected;
    };
    // Bits of closed devices are dropped first. If nothing is left, a default is chosen from what
    // is open: Audio for the wave device, Gm or Mpu where it is the one open, and Fm before Mpu. A
    // selection that survives stays as it is, so Fm with Tune does not gain Audio.
    const Case cases[] = {
        {OS::Wave, GF::Gm | GF::Mpu, GF::Audio},           // unopened MIDI does not block the default
        {OS::Wave, GF::Sine | GF::Tune, GF::Sine | GF::Tune},
        {OS::Gm, GF::Sine | GF::Tune | GF::Dls, GF::Gm},
        {OS::Fm | OS::Mpu, 0, GF::Fm},
        {OS::Mpu, GF::Fm, GF::Mpu},
        {0, GF::Audio | GF::Fm, 0},
        {OS::Wave | OS::Fm, GF::Fm | GF::Tune, GF::Fm | GF::Tune},
    };
    // Splits the flags in two: the output bits may change, while the rest must still be exactly
    // GF::Initial after the call.
    constexpr uint32_t Outputs = GF::Fm | GF::Audio | GF::Sine | GF::Dls | GF::Gm | GF::Mpu | GF::Tune;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.open} << " " << c.selected);
        OutputSet.store(c.open);
        GlobalFlags.store(GF::Initial | c.selected);
        RenderInit();
        EXPECT_EQ(GlobalFlags.load() & Outputs, c.expected);
        EXPECT_EQ(GlobalFlags.load() & ~Outputs, GF::Initial);
    }
}

TEST_F(RenderTest, RenderInitClearsNoteStatesVoicesAndSetsUpCursors) {
    CaptureImage.dspRegisters[DspRegister::KeyOn] = 0x05;
    SineVoices[3].amplitude = 7;
    SampleVoices[2].position = 9;
    std::memset(OutputNotes, 0, sizeof OutputNotes);
    std::memset(&MidiFileNotes, 0, sizeof MidiFileNotes);
    RenderInit();
    EXPECT_EQ(SineVoices[3].amplitude, 0);
    EXPECT_EQ(SampleVoices[2].position, 0);
    for (const NoteState* notes : {&OutputNotes[0], &OutputNotes[1], &OutputNotes[2], &MidiFileNotes}) {
        for (int v = 0; v < 8; ++v) {
            EXPECT_EQ(notes->lastKey[v], 0xFF);
            EXPECT_EQ(notes->lastStatus[v], 0xFF);
            EXPECT_EQ(notes->lastProgram[v], 0xFF);
        }
    }
    EXPECT_EQ(MasterCursor.newKeyOff, 0x05);
    EXPECT_EQ(0, std::memcmp(&SampleCursor, &MasterCursor, sizeof MasterCursor));
}

} // namespace
