// The play keys on prepared globals, the tempo arithmetic, and the render
// thread's frame pacing and play-position advance.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "shell/play_loop.h"
#include "shell/render_thread.h"
#include "tests/support/program_state.h"

namespace {

// Everything a key may change, with the values every case starts from: all
// devices closed, play running at normal tempo ten seconds in.
struct PlayState {
    // Paused is left out here, so a single Space sets it. Rows add flags with |= or clear them
    // with &= ~, which keeps the rest of this base in the expected value.
    uint32_t flags = GF::Emulating | GF::Audio;
    uint8_t outputs = 0;
    // 639900 is ten seeks of 63990 ticks, each seek being 30 frames of 2133. One seek from here
    // lands on 575910 or 703890, clear of both 0 and the clock, so the plain seek rows meet no
    // limit.
    uint32_t position = 639900;
    uint32_t rendered = 639900;
    // The step is what each frame adds to the position; the tempo is held apart from it. Rows that
    // set step to 0 and keep a tempo show the difference: Backspace negates each value on its own,
    // so a step of 0 stays 0, while a plus that raises the tempo leaves both at the new value.
    int32_t step = NormalTempo;
    int32_t tempo = NormalTempo;
    uint8_t mute = 0xFF;
    uint32_t selected = 0;
    uint32_t patch = 46;
    // Held apart from patch because the comma and period keys must change two globals. A key that
    // updated DefaultPatch but not entry 0 of InstrumentTable would fail on this field alone.
    uint32_t instrumentPatch = 46;
    uint32_t replay = RF::Initial;
    // Differs from both the position and the clock, so the End row can tell a jump to the last
    // event from a jump to PlayClock.
    uint32_t lastEvent = 700000;
    uint32_t clock = 720000;

    // Overwrites each global whole instead of merging, so nothing of its earlier value survives. A
    // field added to this struct has to go into Apply, Capture and ExpectSameState as well, or a
    // key could change it unnoticed.
    void Apply() const {
        GlobalFlags.store(flags);
        OutputSet.store(outputs);
        PlayPosition.store(position);
        RenderedPosition.store(rendered);
        PlayStep.store(step);
        Tempo.store(tempo);
        MuteMask.store(mute);
        SelectedSample = selected;
        DefaultPatch = patch;
        InstrumentTable[0].patch.store(instrumentPatch);
        ReplayFlags.store(replay);
        LastEventTime.store(lastEvent);
        PlayClock.store(clock);
    }
    // Each global is read on its own, so the result is one consistent state only while no other
    // thread writes them.
    static PlayState Capture() {
        PlayState s;
        s.flags = GlobalFlags.load();
        s.outputs = OutputSet.load();
        s.position = PlayPosition.load();
        s.rendered = RenderedPosition.load();
        s.step = PlayStep.load();
        s.tempo = Tempo.load();
        s.mute = MuteMask.load();
        s.selected = SelectedSample;
        s.patch = DefaultPatch;
        s.instrumentPatch = InstrumentTable[0].patch.load();
        s.replay = ReplayFlags.load();
        s.lastEvent = LastEventTime.load();
        s.clock = PlayClock.load();
        return s;
    }
};

// Uses EXPECT rather than ASSERT, so one run reports each field that differs, with the name of its
// global, instead of stopping at the first.
void ExpectSameState(const PlayState& expected, const PlayState& actual, bool compareOutputs) {
    EXPECT_EQ(expected.flags, actual.flags) << "GlobalFlags";
    // Only OutputSet is exempt. A row that tries to open a device must still predict the flags and
    // the other fields exactly.
    if (compareOutputs) {
        EXPECT_EQ(expected.outputs, actual.outputs) << "OutputSet";
    }
    EXPECT_EQ(expected.position, actual.position) << "PlayPosition";
    EXPECT_EQ(expected.rendered, actual.rendered) << "RenderedPosition";
    EXPECT_EQ(expected.step, actual.step) << "PlayStep";
    EXPECT_EQ(expected.tempo, actual.tempo) << "Tempo";
    EXPECT_EQ(expected.mute, actual.mute) << "MuteMask";
    EXPECT_EQ(expected.selected, actual.selected) << "SelectedSample";
    EXPECT_EQ(expected.patch, actual.patch) << "DefaultPatch";
    EXPECT_EQ(expected.instrumentPatch, actual.instrumentPatch) << "default instrument patch";
    EXPECT_EQ(expected.replay, actual.replay) << "ReplayFlags";
}

// Keys as the platform layer decodes them: a character key carries its
// character (and some virtual-key code); arrows, Home and End carry character 0.
KeyEvent Char(char c) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF. Both 'p' and 'P' get code 0x50, so only the character tells them apart, which is
    // what the upper-case rows depend on.
    return KeyEvent{c, static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(c)))};
}
KeyEvent Virtual(uint8_t vk) { return KeyEvent{0, vk}; }

using Change = std::function<void(PlayState&)>;

// One row of the key table. The two functions edit a PlayState instead of listing a full one, so a
// row names only what matters to it, and each field that after leaves alone becomes a demand that
// the key leave it alone too.
struct KeyCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // and underscores only; googletest rejects other names.
    const char* name;
    KeyEvent key;
    Change before;         // applied to the base state
    Change after;          // applied to the prepared state: what the key does
    bool opensDevice = false; // the key tries to open an absent device: OutputSet is not compared
};

// As before it keeps the base state; as after it demands that the key change nothing.
void Nothing(PlayState&) {}

class PlayKeys : public ::testing::TestWithParam<KeyCase> {
protected:
    // The globals are shared by the whole test program, so they are reset on both sides of a row:
    // here against what an earlier test left, and in TearDown so that this row's values don't
    // reach the next one.
    void SetUp() override { ResetProgramState(); }
    void TearDown() override { ResetProgramState(); }
};

// Runs one row: prepare a state, write it to the globals, press the key, and compare the globals
// with the prepared state as edited by after.
TEST_P(PlayKeys, ChangesExactlyItsState) {
    const KeyCase& c = GetParam();
    PlayState before;
    c.before(before);
    before.Apply();
    // Copied from the prepared state, not the base, so relative edits work: with mute set to 0 by
    // before, the row for '3' expects 0x04.
    PlayState expected = before;
    c.after(expected);

    const bool goesOn = HandleKey(c.key);

    // True keeps the key loop going. Ignored keys must return it too, as no row here may end the
    // program.
    EXPECT_TRUE(goesOn);
    ExpectSameState(expected, PlayState::Capture(), !c.opensDevice);
}

// Worked values: a tempo step is 79, so 2133 becomes 2212 or 2054. Digit n toggles bit n - 1 of
// the mute mask, so '8' turns 0x7F into 0xFF. The right seek from 0x7FFFFFF0 ends at 0x8000F9E6,
// which is negative as a signed number; a stop at 0 that tested only the sign of the sum would
// wrongly send it to 0. Space is not symmetric: pausing clears Preview, resuming leaves it set. A
// plus or minus refused near zero leaves the step at 0 as well, so it does not start play.
const KeyCase KeyCases[] = {
    // Seeks: forward may pass PlayClock, backward stops at 0.
    {"RightSeeksOneSecond", Virtual(VK::Right), Nothing, [](PlayState& s) { s.position += 63990; }},
    {"RightMayPassPlayClock", Virtual(VK::Right), [](PlayState& s) { s.position = s.clock; },
     [](PlayState& s) { s.position = s.clock + 63990; }},
    {"LeftSeeksBackOneSecond", Virtual(VK::Left), Nothing, [](PlayState& s) { s.position -= 63990; }},
    {"LeftAtOneFrameGivesZero", Virtual(VK::Left), [](PlayState& s) { s.position = 2133; },
     [](PlayState& s) { s.position = 0; }},
    {"RightIsNeverClampedToZero", Virtual(VK::Right), [](PlayState& s) { s.position = 0x7FFFFFF0u; },
     [](PlayState& s) { s.position = 0x7FFFFFF0u + 63990; }},
    {"RightBracketOneFrame", Char(']'), Nothing, [](PlayState& s) { s.position += 2133; }},
    {"LeftBracketOneFrame", Char('['), Nothing, [](PlayState& s) { s.position -= 2133; }},
    {"LeftBracketNearStartGivesZero", Char('['), [](PlayState& s) { s.position = 2000; },
     [](PlayState& s) { s.position = 0; }},
    // Muting.
    {"NineEnablesAll", Char('9'), [](PlayState& s) { s.mute = 0x12; }, [](PlayState& s) { s.mute = 0xFF; }},
    {"ZeroMutesAll", Char('0'), Nothing, [](PlayState& s) { s.mute = 0; }},
    {"ThreeAfterZeroSoundsVoiceTwo", Char('3'), [](PlayState& s) { s.mute = 0; },
     [](PlayState& s) { s.mute = 0x04; }},
    {"OneTogglesVoiceZero", Char('1'), Nothing, [](PlayState& s) { s.mute = 0xFE; }},
    {"EightTogglesVoiceSeven", Char('8'), [](PlayState& s) { s.mute = 0x7F; }, [](PlayState& s) { s.mute = 0xFF; }},
    // Sample selection wraps and stops the preview; unknown sources start none.
    {"UpFrom255SelectsZero", Virtual(VK::Up), [](PlayState& s) { s.selected = 255; s.flags |= GF::Preview; },
     [](PlayState& s) { s.selected = 0; s.flags &= ~GF::Preview; }},
    {"DownFromZeroSelects255", Virtual(VK::Down), [](PlayState& s) { s.flags |= GF::Preview; },
     [](PlayState& s) { s.selected = 255; s.flags &= ~GF::Preview; }},
    {"UpSelectsNext", Virtual(VK::Up), [](PlayState& s) { s.selected = 5; }, [](PlayState& s) { s.selected = 6; }},
    // Pause: pausing stops a preview; with the wave device closed nothing more.
    {"SpacePausesAndStopsPreview", Char(' '), [](PlayState& s) { s.flags |= GF::Preview; },
     [](PlayState& s) { s.flags = (s.flags | GF::Paused) & ~GF::Preview; }},
    {"SpaceResumesOnly", Char(' '), [](PlayState& s) { s.flags |= GF::Paused | GF::Preview; },
     [](PlayState& s) { s.flags &= ~GF::Paused; }},
    {"SpacePausesWithWaveOpen", Char(' '), [](PlayState& s) { s.outputs = OS::Wave; },
     [](PlayState& s) { s.flags |= GF::Paused; }},
    // Direction and tempo.
    {"BackspaceReverses", Char('\b'), Nothing, [](PlayState& s) { s.step = s.tempo = -NormalTempo; }},
    {"BackspaceAfterPauseOption", Char('\b'), [](PlayState& s) { s.step = 0; },
     [](PlayState& s) { s.tempo = -NormalTempo; }},
    {"PlusRaisesTempo", Char('+'), Nothing, [](PlayState& s) { s.step = s.tempo = 2212; }},
    {"PlusAfterPauseOptionStartsPlay", Char('+'), [](PlayState& s) { s.step = 0; },
     [](PlayState& s) { s.step = s.tempo = 2212; }},
    {"PlusNearZeroFromBelowDoesNothing", Char('+'), [](PlayState& s) { s.step = 0; s.tempo = -40; }, Nothing},
    {"PlusAtMinus79GivesZero", Char('+'), [](PlayState& s) { s.step = s.tempo = -79; },
     [](PlayState& s) { s.step = s.tempo = 0; }},
    {"MinusLowersTempo", Char('-'), Nothing, [](PlayState& s) { s.step = s.tempo = 2054; }},
    {"MinusNearZeroFromAboveDoesNothing", Char('-'), [](PlayState& s) { s.step = 0; s.tempo = 40; }, Nothing},
    {"MinusInReverseGoesFaster", Char('-'), [](PlayState& s) { s.step = s.tempo = -NormalTempo; },
     [](PlayState& s) { s.step = s.tempo = -2212; }},
    // Home, End.
    {"HomeRestarts", Virtual(VK::Home), [](PlayState& s) { s.step = s.tempo = -79; },
     [](PlayState& s) { s.position = s.rendered = 0; s.step = s.tempo = NormalTempo; }},
    {"EndGoesToLastEvent", Virtual(VK::End), [](PlayState& s) { s.position = 0; },
     [](PlayState& s) { s.position = s.lastEvent; }},
    // The default patch, also in the default instrument.
    {"CommaFromZeroGives255", Char(','), [](PlayState& s) { s.patch = s.instrumentPatch = 0; },
     [](PlayState& s) { s.patch = s.instrumentPatch = 255; }},
    {"PeriodFrom255GivesZero", Char('.'), [](PlayState& s) { s.patch = s.instrumentPatch = 255; },
     [](PlayState& s) { s.patch = s.instrumentPatch = 0; }},
    {"PeriodRaisesPatch", Char('.'), Nothing, [](PlayState& s) { s.patch = s.instrumentPatch = 47; }},
    // Pitch slide leaves NewSample alone.
    {"PTogglesPitchSlideOff", Char('p'), [](PlayState& s) { s.replay = RF::PitchSlide | RF::NewSample; },
     [](PlayState& s) { s.replay = RF::NewSample; }},
    {"PTogglesPitchSlideOn", Char('p'), [](PlayState& s) { s.replay = 0; },
     [](PlayState& s) { s.replay = RF::PitchSlide; }},
    // MIDI outputs whose device is open: toggle only their own bit.
    {"FSwitchesFmOff", Char('f'), [](PlayState& s) { s.outputs = OS::Fm; s.flags |= GF::Fm; },
     [](PlayState& s) { s.flags &= ~GF::Fm; }},
    {"FSwitchesFmOn", Char('f'), [](PlayState& s) { s.outputs = OS::Fm; }, [](PlayState& s) { s.flags |= GF::Fm; }},
    {"GSwitchesGmOn", Char('g'), [](PlayState& s) { s.outputs = OS::Gm; }, [](PlayState& s) { s.flags |= GF::Gm; }},
    {"HSwitchesMpuOff", Char('h'), [](PlayState& s) { s.outputs = OS::Mpu; s.flags |= GF::Mpu; },
     [](PlayState& s) { s.flags &= ~GF::Mpu; }},
    // Closed MIDI outputs: the bit is set whatever it was, and the open is tried.
    {"FWithFmClosedSetsBit", Char('f'), Nothing, [](PlayState& s) { s.flags |= GF::Fm; }, true},
    {"GWithGmClosedKeepsBitSet", Char('g'), [](PlayState& s) { s.outputs = OS::Fm | OS::Mpu; s.flags |= GF::Gm; },
     Nothing, true},
    {"HWithMpuClosedSetsBit", Char('h'), [](PlayState& s) { s.outputs = OS::Fm | OS::Gm; },
     [](PlayState& s) { s.flags |= GF::Mpu; }, true},
    // Wave renderers with the device open, then closed (the open is retried).
    {"ASwitchesAudioOff", Char('a'), [](PlayState& s) { s.outputs = OS::Wave; }, [](PlayState& s) { s.flags &= ~GF::Audio; }},
    {"SSwitchesSineOn", Char('s'), [](PlayState& s) { s.outputs = OS::Wave; }, [](PlayState& s) { s.flags |= GF::Sine; }},
    {"DSwitchesDlsOn", Char('d'), [](PlayState& s) { s.outputs = OS::Wave; }, [](PlayState& s) { s.flags |= GF::Dls; }},
    {"AWithWaveClosedToggles", Char('a'), Nothing, [](PlayState& s) { s.flags &= ~GF::Audio; }, true},
    {"TSwitchesToneOn", Char('t'), [](PlayState& s) { s.outputs = OS::Wave; }, [](PlayState& s) { s.flags |= GF::Tune; }},
    {"TSwitchesToneOff", Char('t'), [](PlayState& s) { s.outputs = OS::Wave; s.flags |= GF::Tune; },
     [](PlayState& s) { s.flags &= ~GF::Tune; }},
    // Keys that match no row.
    {"UpperCaseAIgnored", Char('A'), Nothing, Nothing},
    {"UpperCaseFIgnored", Char('F'), Nothing, Nothing},
    {"UpperCasePIgnored", Char('P'), Nothing, Nothing},
    {"UnknownLetterIgnored", Char('q'), Nothing, Nothing},
    {"ArrowCodeWithCharacterIgnored", KeyEvent{'\'', VK::Right}, Nothing, Nothing},
    {"NoCharacterNoKnownCodeIgnored", KeyEvent{0, 0x41}, Nothing, Nothing},
};

// The generator names each test after its row instead of its index, so a failure shows which key
// broke and rows can be inserted without renaming the others.
INSTANTIATE_TEST_SUITE_P(Table, PlayKeys, ::testing::ValuesIn(KeyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& param) { return std::string(param.param.name); });

TEST(PlayKeysEsc, LeavesTheLoopAndChangesNothing) {
    ResetProgramState();
    // Taken from the reset globals rather than a default PlayState, since this test applies none.
    const PlayState before = PlayState::Capture();
    EXPECT_FALSE(HandleKey(Char('\x1b')));
    // Esc opens no device, so OutputSet is compared too.
    ExpectSameState(before, PlayState::Capture(), true);
}

TEST(PlayKeysSelection, KnownSourceStartsItsPreview) {
    ResetProgramState();
    // Marks source 1 as known and leaves 2 unknown, so two presses of Up cover both outcomes.
    SourceKnown.Add(1);
    // With the outputs cleared, the test shows that the Preview flag does not depend on an open
    // device.
    OutputSet.store(0);
    EXPECT_TRUE(HandleKey(Virtual(VK::Up)));
    EXPECT_EQ(1u, SelectedSample);
    EXPECT_TRUE(HasFlags(GlobalFlags, GF::Preview));
    // The next source is unknown: the preview stops and no other starts.
    EXPECT_TRUE(HandleKey(Virtual(VK::Up)));
    EXPECT_EQ(2u, SelectedSample);
    EXPECT_FALSE(HasFlags(GlobalFlags, GF::Preview));
    // A plain TEST has no fixture to clean up after it, so it resets the globals itself.
    ResetProgramState();
}

struct TempoCase {
    int32_t tempo;
    int32_t raised;
    int32_t lowered;
};

// A step of 79 is taken only if it does not pass zero; otherwise the tempo stays as it is, not
// moved to 0. From 40, minus would give -39, so 40 stays; from 79 it gives exactly 0, which is
// allowed. From 0, plus gives 79 but minus stays at 0, so minus cannot lead from forward play into
// reverse.
TEST(TempoArithmetic, NeverCrossesZero) {
    const TempoCase cases[] = {
        {NormalTempo, 2212, 2054}, {0, 79, 0},     {40, 119, 40},   {78, 157, 78},  {79, 158, 0},
        {80, 159, 1},              {-1, -1, -80},  {-40, -40, -119}, {-78, -78, -157}, {-79, 0, -158},
        {-80, -1, -159},           {-NormalTempo, -2054, -2212},
    };
    for (const TempoCase& c : cases) {
        EXPECT_EQ(c.raised, RaisedTempo(c.tempo)) << "+ at " << c.tempo;
        EXPECT_EQ(c.lowered, LoweredTempo(c.tempo)) << "- at " << c.tempo;
    }
}

TEST(TempoArithmetic, MinusToZeroThenPlusLeavesIt) {
    ResetGlobals();
    Tempo.store(79);
    // Set along with Tempo because the two are separate globals, and the checks below need both to
    // follow the keys.
    PlayStep.store(79);
    HandleKey(Char('-'));
    EXPECT_EQ(0, Tempo.load());
    EXPECT_EQ(0, PlayStep.load());
    // A second minus at 0 must hold there and not go to -79.
    HandleKey(Char('-'));
    EXPECT_EQ(0, Tempo.load());
    // Zero is not a trap: plus leaves it again, and the step follows the tempo, so play moves once
    // more.
    HandleKey(Char('+'));
    EXPECT_EQ(79, Tempo.load());
    EXPECT_EQ(79, PlayStep.load());
    ResetGlobals();
}

// The clock runs at 64 ticks a millisecond, so a frame of 2133 ticks lasts 33 ms and 21/64. The
// fraction carries the remainder from call to call, and a frame gets the extra millisecond when it
// overflows.
TEST(FramePacing, FramesLastTheTicksTheyAdvance) {
    // 64 frames advance 64 x 2,133 ticks of the 64 kHz clock: 2,133 ms, so
    // 21 of them last 34 ms (0.328125 ms a frame) and the rest 33.
    uint32_t fraction = 0;
    uint32_t total = 0;
    uint32_t longFrames = 0;
    for (int frame = 0; frame < 64; ++frame) {
        const uint32_t length = NextFrameLength(fraction);
        // An ASSERT, because after one wrong length the totals below would say nothing more.
        ASSERT_TRUE(length == 33 || length == 34);
        total += length;
        longFrames += length == 34 ? 1u : 0u;
    }
    EXPECT_EQ(21u, longFrames);
    // 64 frames of T ticks at 64 ticks a millisecond last T milliseconds, so the sum equals
    // NormalTempo as a number: 64 x 33 + 21 = 2133.
    EXPECT_EQ(static_cast<uint32_t>(NormalTempo), total);
    // An exact 0 means no rounding error builds up, however long play runs.
    EXPECT_EQ(0u, fraction) << "the pattern repeats every 64 frames";
}

struct ScheduleCase {
    const char* name;
    uint32_t nextDue;
    uint32_t now;
    uint32_t fraction;
    uint32_t sleep;      // returned
    uint32_t newNextDue; // afterwards
};

// The next due time is counted from the last due time, not from now, so a late or early wake does
// not shift the rhythm: at 1005 the sleep is 1033 - 1005 = 28. Being 30 ms late leaves 3, which is
// raised to 8 while the due time stays 1033. At 1100 the lengths 33, 33, 33 and 34 are added until
// 1133 lies ahead, leaving 33. Across the wrap, 0xFFFFFFF0 + 33 is 0x11, and 0x11 - 5 is 12, so
// times must be compared by their difference.
TEST(FramePacing, LateFramesAreSkippedWhole) {
    const ScheduleCase cases[] = {
        {"on time", 1000, 1000, 0, 33, 1033},
        {"render took 5 ms", 1000, 1005, 0, 28, 1033},
        {"early wake", 1000, 995, 0, 38, 1033},
        {"late 30 ms: at least 8", 1000, 1030, 0, 8, 1033},
        {"late exactly one frame", 1000, 1033, 0, 8, 1033},
        {"late 100 ms: four frames skipped, one of 34 ms", 1000, 1100, 0, 33, 1133},
        {"carrying fraction gives 34", 1000, 1000, 0xF0000000u, 34, 1034},
        {"clock wraps", 0xFFFFFFF0u, 5, 0, 12, 0x11},
    };
    for (const ScheduleCase& c : cases) {
        // A fresh clock for each row, since the call changes its due time.
        FrameClock clock{c.nextDue, c.fraction};
        EXPECT_EQ(c.sleep, ScheduleNextFrame(clock, c.now)) << c.name;
        EXPECT_EQ(c.newNextDue, clock.nextDue) << c.name;
    }
}

struct AdvanceCase {
    const char* name;
    uint32_t position;
    int32_t step;
    uint32_t clock;
    uint32_t after;
};

// A forward step is taken whole or not at all. 47867 + 2133 lands exactly on PlayClock and is
// allowed; 49000 + 2133 would be 51133, so the position holds at 49000 and is not moved up to
// 50000. A position already past the clock holds as well, not pulled back. In reverse the limit is
// different: 1000 - 2133 is cut to 0, where an unsigned subtraction would have wrapped to a huge
// position.
TEST(FramePacing, AdvanceStaysWithinEmulationAndAboveZero) {
    const AdvanceCase cases[] = {
        {"normal step", 10000, 2133, 50000, 12133},
        {"reaching PlayClock exactly", 47867, 2133, 50000, 50000},
        {"emulation lagging: holds", 49000, 2133, 50000, 49000},
        {"seeked past PlayClock: holds", 100000, 2133, 50000, 100000},
        {"reverse near start stops at 0", 1000, -2133, 50000, 0},
        {"reverse from 0 stays", 0, -2133, 50000, 0},
        {"reverse", 10000, -2133, 50000, 7867},
        {"zero step", 10000, 0, 50000, 10000},
    };
    for (const AdvanceCase& c : cases) {
        // Inside the loop, so that no row starts from globals the previous one changed.
        ResetGlobals();
        PlayPosition.store(c.position);
        PlayStep.store(c.step);
        PlayClock.store(c.clock);
        AdvancePlayPosition();
        EXPECT_EQ(c.after, PlayPosition.load()) << c.name;
    }
    ResetGlobals();
}

TEST(RenderThread, IdlesWhilePausedAndStopsOnRequest) {
    ResetGlobals(); // paused: the thread keeps its rhythm but renders nothing
    // Cleared before the thread starts, so finding it set later proves the thread set it.
    ClearFlags(GlobalFlags, GF::FrameElapsed);
    StartRenderThread();
    ASSERT_TRUE(RenderThreadRunning());
    bool elapsed = false;
    // Polls up to 400 times for 5 ms, so a slow machine gets at least two seconds, while a normal
    // run ends after the first frame or so.
    for (int wait = 0; wait < 400 && !elapsed; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        elapsed = TestAndClearFlags(GlobalFlags, GF::FrameElapsed);
    }
    EXPECT_TRUE(elapsed) << "no frame elapsed within two seconds";
    // Frames have elapsed by now, so a position still at 0 shows that pausing holds back the
    // advance and not the pacing.
    EXPECT_EQ(0u, PlayPosition.load());
    StopRenderThread();
    // Checked with no wait, so the stop must have taken effect by the time StopRenderThread
    // returns.
    EXPECT_FALSE(RenderThreadRunning());
    EXPECT_TRUE(HasFlags(GlobalFlags, GF::Paused | GF::ExitRequest));
    StopRenderThread(); // a second stop does nothing
    // Comes after the last stop, so the globals are not reset under a running thread.
    ResetGlobals();
}

} // namespace
