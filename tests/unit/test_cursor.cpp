// Replay cursors: reset from the capture, forward replay, backward undo, the
// move to time 0, and the start and stop masks of mute changes.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "render/cursor.h"
#include "render/render.h"

namespace {

constexpr uint8_t Vol0 = 0x00;  // VOL(L) of voice 0
constexpr uint8_t Pitch1 = 0x12; // P(L) of voice 1

uint32_t Register(uint8_t reg, uint8_t value, uint8_t old = 0) {
    return 0xFF000000u | static_cast<uint32_t>(old) << 16 | static_cast<uint32_t>(value) << 8 | reg;
}
uint32_t Kon(uint8_t mask) { return Register(DspRegister::KeyOn, mask); }
uint32_t Kof(uint8_t mask) { return Register(DspRegister::KeyOff, mask); }

class CursorTest : public testing::Test {
protected:
    void SetUp() override {
        ResetGlobals();
        ResetCaptureState();
        ResetEventLog();
        ResetRenderState();
        CaptureImage.dspRegisters[Vol0] = 10;
        CaptureImage.dspRegisters[Pitch1] = 0x20;
        CaptureImage.dspRegisters[DspRegister::KeyOn] = 0x01;
        CaptureImage.dspRegisters[DspRegister::KeyOff] = 0xF0;
    }
    void TearDown() override {
        ResetEventLog();
        ResetGlobals();
    }
    static void Append(std::initializer_list<uint32_t> entries) {
        uint32_t count = EventCount.load();
        for (const uint32_t entry : entries) EventLog[count++] = entry;
        EventCount.store(count, std::memory_order_release);
    }
    // The log of the tests below: the capture's key-on at time 0, then
    // changes at 100, 200 and 300.
    static void StandardLog() {
        Append({Kon(0x01),                                       // 0: time 0
                100, Register(Vol0, 50, 10), Kon(0x02),          // 1-3
                200, Kof(0x01), Register(Pitch1, 0x30, 0x20),    // 4-6
                300, Kon(0x04)});                                // 7-8
    }
    static ReplayCursor Fresh() {
        ReplayCursor cursor;
        ResetCursor(cursor);
        return cursor;
    }
};

TEST_F(CursorTest, ResetLoadsTheCaptureRegistersNotTheLiveOnes) {
    DspRegisters[Vol0] = 99; // the emulation's changes do not count
    MuteMask.store(0x7F);
    ReplayCursor cursor;
    std::memset(&cursor, 0xAA, sizeof cursor);
    ResetCursor(cursor);
    EXPECT_EQ(cursor.registerImage[Vol0], 10);
    EXPECT_EQ(cursor.registerImage[DspRegister::KeyOff], 0xF0);
    EXPECT_EQ(cursor.keyOnState(), 0);
    EXPECT_EQ(cursor.newKeyOff, 0x01); // the capture's KON
    EXPECT_EQ(cursor.newKeyOn, 0);
    EXPECT_EQ(cursor.enabledSeen, 0x7F);
    EXPECT_EQ(cursor.position, 0u);
    EXPECT_EQ(cursor.time, 0u);
    EXPECT_EQ(cursor.sounding, 0);
    EXPECT_EQ(cursor.startMask | cursor.stopMask, 0);
    EXPECT_EQ(cursor.note[3] | cursor.patch[7], 0);
    EXPECT_EQ(cursor.volume[5], 0u);
}

TEST_F(CursorTest, ForwardMovesFromReset) {
    StandardLog();
    struct Case {
        uint32_t time;
        uint32_t position;
        uint8_t keyOn;
        uint8_t newKeyOn;
        uint8_t newKeyOff;
        uint8_t vol0;
        uint8_t pitch1;
    };
    const Case cases[] = {
        {0, 0, 0x00, 0x00, 0x00, 10, 0x20},    // time 0: nothing, not even the unstamped key-on
        {1, 1, 0x01, 0x01, 0x00, 10, 0x20},    // unstamped entries belong to time 0
        {100, 1, 0x01, 0x01, 0x00, 10, 0x20},  // a stamp equal to the target is not applied
        {101, 4, 0x03, 0x03, 0x00, 50, 0x20},
        {201, 7, 0x02, 0x02, 0x00, 50, 0x30},  // on then off within one move: not keyed on
        {5000, 9, 0x06, 0x06, 0x00, 50, 0x30}, // beyond the newest entry: stops at EventCount
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        ReplayCursor cursor = Fresh();
        const SeekResult result = SeekCursor(cursor, c.time);
        EXPECT_EQ(cursor.time, c.time);
        EXPECT_EQ(cursor.position, c.position);
        EXPECT_EQ(cursor.keyOnState(), c.keyOn);
        EXPECT_EQ(cursor.newKeyOn, c.newKeyOn);
        EXPECT_EQ(result.keyedOn, c.newKeyOn);
        EXPECT_EQ(cursor.newKeyOff, c.newKeyOff);
        EXPECT_EQ(result.keyedOff, c.newKeyOff);
        EXPECT_EQ(cursor.registerImage[Vol0], c.vol0);
        EXPECT_EQ(cursor.registerImage[Pitch1], c.pitch1);
    }
}

TEST_F(CursorTest, EntriesAtTheTargetAreAppliedByTheNextMove) {
    StandardLog();
    ReplayCursor cursor = Fresh();
    SeekCursor(cursor, 200);
    EXPECT_EQ(cursor.keyOnState(), 0x03);
    const SeekResult result = SeekCursor(cursor, 201);
    EXPECT_EQ(result.keyedOff, 0x01);
    EXPECT_EQ(result.keyedOn, 0x00);
    EXPECT_EQ(cursor.keyOnState(), 0x02);
}

TEST_F(CursorTest, EntriesLoggedAfterAMoveBeyondTheEndComeWithTheNextMove) {
    Append({Kon(0x01), 100, Kon(0x02)});
    ReplayCursor cursor = Fresh();
    SeekCursor(cursor, 1000);
    EXPECT_EQ(cursor.position, 3u);
    Append({1500, Kon(0x08)});
    SeekCursor(cursor, 1200); // the new stamp lies beyond
    EXPECT_EQ(cursor.keyOnState(), 0x03);
    const SeekResult result = SeekCursor(cursor, 1501);
    EXPECT_EQ(result.keyedOn, 0x08);
    EXPECT_EQ(cursor.position, 5u);
}

TEST_F(CursorTest, KeyOffThenKeyOnInOneMoveCountsAsBoth) {
    Append({Kon(0x01), 100, Kof(0x01), 150, Kon(0x01)});
    ReplayCursor cursor = Fresh();
    SeekCursor(cursor, 50);
    const SeekResult result = SeekCursor(cursor, 200);
    EXPECT_EQ(result.keyedOn, 0x01);
    EXPECT_EQ(result.keyedOff, 0x01);
    EXPECT_EQ(cursor.keyOnState(), 0x01);
}

// A backward move ends in the state a forward move from a reset reaches.
TEST_F(CursorTest, BackwardMovesMatchForwardReplayFromReset) {
    StandardLog();
    for (const uint32_t target : {1u, 100u, 101u, 150u, 200u, 201u, 300u}) {
        SCOPED_TRACE(target);
        ReplayCursor back = Fresh();
        SeekCursor(back, 5000);
        SeekCursor(back, target);
        ReplayCursor forward = Fresh();
        SeekCursor(forward, target);
        EXPECT_EQ(back.position, forward.position);
        EXPECT_EQ(back.keyOnState(), forward.keyOnState());
        EXPECT_EQ(0, std::memcmp(back.registerImage, forward.registerImage, sizeof back.registerImage));
        EXPECT_EQ(back.time, target);
    }
}

TEST_F(CursorTest, BackwardMovesReportTheUndoneKeys) {
    StandardLog();
    struct Case {
        uint32_t from;
        uint32_t to;
        uint8_t newKeyOn;
        uint8_t newKeyOff;
        uint8_t pitch1;
    };
    const Case cases[] = {
        {301, 250, 0x00, 0x04, 0x30}, // past voice 2's key-on: it stops
        {250, 150, 0x01, 0x00, 0x20}, // past voice 0's key-off: it starts again, the pitch is restored
        {301, 50, 0x01, 0x06, 0x20},  // both; voice 0's key-on at time 0 stays applied
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        ReplayCursor cursor = Fresh();
        SeekCursor(cursor, c.from);
        const SeekResult result = SeekCursor(cursor, c.to);
        EXPECT_EQ(result.keyedOn, c.newKeyOn);
        EXPECT_EQ(result.keyedOff, c.newKeyOff);
        EXPECT_EQ(cursor.newKeyOn, c.newKeyOn);
        EXPECT_EQ(cursor.newKeyOff, c.newKeyOff);
        EXPECT_EQ(cursor.registerImage[Pitch1], c.pitch1);
    }
}

// A negative time above the cursor's is an ordinary forward move; below it,
// like time 0, it resets.
TEST_F(CursorTest, MovesBackToTimeZeroOrNegativeTimesReset) {
    StandardLog();
    const ReplayCursor fresh = Fresh();
    struct Case {
        uint32_t from;
        uint32_t to;
    };
    for (const Case c : {Case{301, 0}, Case{0xFFFFFFFFu, 0x80000000u}, Case{0x90000000u, 0x8FFFFFFFu}}) {
        SCOPED_TRACE(c.to);
        ReplayCursor cursor = Fresh();
        SeekCursor(cursor, c.from);
        EXPECT_EQ(cursor.position, 9u);
        cursor.sounding = 0x06;
        SeekCursor(cursor, c.to);
        EXPECT_EQ(0, std::memcmp(&cursor, &fresh, sizeof cursor));
    }
}

TEST_F(CursorTest, MuteChangesWithoutMovingGiveStartAndStopMasks) {
    StandardLog();
    ReplayCursor cursor = Fresh();
    SeekCursor(cursor, 101); // voices 0 and 1 keyed on
    cursor.sounding = 0x03;
    const uint32_t position = cursor.position;

    MuteMask.store(0xFE); // mute voice 0
    SeekResult result = SeekCursor(cursor, 101);
    EXPECT_EQ(cursor.position, position);
    EXPECT_EQ(result.keyedOn | result.keyedOff, 0);
    EXPECT_EQ(cursor.stopMask, 0x01);
    EXPECT_EQ(cursor.startMask, 0x00);
    cursor.sounding = 0x02;

    MuteMask.store(0xFB); // voice 0 back, voice 2 (not keyed on) muted
    result = SeekCursor(cursor, 101);
    EXPECT_EQ(cursor.startMask, 0x01);
    EXPECT_EQ(cursor.stopMask, 0x00);
    EXPECT_EQ(cursor.enabledSeen, 0xFB);
}

TEST_F(CursorTest, SetUpCopiesTheMasterIntoEveryOutputCursor) {
    StandardLog();
    SeekCursor(SampleCursor, 500);
    SetUpCursors();
    for (const ReplayCursor* cursor : {&FmCursor, &SampleCursor, &MpuCursor, &SineCursor, &GmCursor, &MidiFileCursor})
        EXPECT_EQ(0, std::memcmp(cursor, &MasterCursor, sizeof MasterCursor));
    EXPECT_EQ(MasterCursor.newKeyOff, 0x01);
}

// Batch conversion drops the entries the readers have passed: the log then
// begins at the time stamp at or before the lowest reader. A cursor that had
// passed them keeps its place; one left behind (its output does not run) is
// carried to the kept start; after the drop both move on as a replay of the
// whole log does.
TEST_F(CursorTest, DroppingPassedEntriesKeepsEveryCursorsState) {
    StandardLog();
    const struct {
        uint32_t position, stamp;
    } starts[] = {{0, 0}, {3, 1}, {4, 4}, {6, 4}, {9, 7}, {100, 7}};
    for (const auto& start : starts) EXPECT_EQ(StampIndexAtOrBefore(start.position), start.stamp) << start.position;

    ReplayCursor reference = Fresh();
    SeekCursor(reference, 350);
    SetUpCursors();
    SeekCursor(GmCursor, 150); // stands at the stamp 200, entry 4
    const uint32_t start = StampIndexAtOrBefore(GmCursor.position);
    ASSERT_EQ(start, 4u);
    RenderCursorsDropped(start); // no output runs here: every other cursor is carried
    DropEventLogBefore(start);
    EXPECT_EQ(EventCount.load(), 5u);
    EXPECT_EQ(EventLog[0], 200u);
    EXPECT_EQ(GmCursor.position, 0u);
    EXPECT_EQ(SampleCursor.position, 0u);
    EXPECT_EQ(SampleCursor.time, 200u);
    EXPECT_EQ(SampleCursor.keyOnState(), 0x03);
    EXPECT_EQ(SampleCursor.registerImage[Vol0], 50);
    for (ReplayCursor* cursor : {&GmCursor, &SampleCursor}) {
        SeekCursor(*cursor, 350);
        EXPECT_EQ(cursor->keyOnState(), reference.keyOnState());
        EXPECT_EQ(0, std::memcmp(cursor->registerImage, reference.registerImage, sizeof reference.registerImage));
    }
}

} // namespace
