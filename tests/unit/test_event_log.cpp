// The DSP register file and the event log: what each kind of write stores and
// logs, the start of capture, first-time sources, and the closing of the log
// when it fills or when the clock nears the time-stamp limit.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "spc700/memory.h"
#include "tests/support/program_state.h"

namespace {

using Entries = std::vector<uint32_t>;

// A time stamp is the bare clock with no tag. It can be told from a register entry because it lies
// below TimeStampLimit, while a register entry has 0xFF in its top byte.
constexpr uint32_t Stamp(uint32_t time) { return time; }
// Packs a register entry from the top byte down: 0xFF, the value logged before, the new value, the
// register number. For a register r going from 0x10 to 0x20 this gives 0xFF102000 | r.
constexpr uint32_t Reg(uint8_t reg, uint8_t previous, uint8_t value) {
    return 0xFF000000u | uint32_t{previous} << 16 | uint32_t{value} << 8 | reg;
}
// The previous byte of a key-on entry is 0 even when voices were already on: a retrigger from 0x01
// to 0x03 is still expected as Kon(0x03).
constexpr uint32_t Kon(uint8_t mask) { return Reg(DspRegister::KeyOn, 0, mask); }
// The mask holds the voices that were actually released, which can be fewer than the bits the
// driver wrote.
constexpr uint32_t Kof(uint8_t mask) { return Reg(DspRegister::KeyOff, 0, mask); }

// Voice registers.
constexpr uint8_t VolL(int v) { return VoiceRegister(v, DspRegister::VoiceVolumeLeft); }
constexpr uint8_t VolR(int v) { return VoiceRegister(v, DspRegister::VoiceVolumeRight); }
constexpr uint8_t PL(int v) { return VoiceRegister(v, DspRegister::VoicePitchLow); }
constexpr uint8_t PH(int v) { return VoiceRegister(v, DspRegister::VoicePitchHigh); }
constexpr uint8_t Srcn(int v) { return VoiceRegister(v, DspRegister::VoiceSource); }

// Serves in two directions: as a value put into the register file before the start, and as a value
// expected there at the end.
struct Poke {
    uint8_t reg;
    uint8_t value;
};

// A DSP data-port write at a PlayClock time.
struct Write {
    uint32_t clock;
    uint8_t reg;
    uint8_t value;
};

// The code under test works on global state, so the fixture's reset is what separates one run from
// the next. Tests that loop over a table call SetUp again for each case, since the framework calls
// it just once per test.
class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProgramState();
    }

    // Loads the capture's registers and starts the capture at time 0.
    static void Start(const std::vector<Poke>& loaded) {
        // Assigning to the register file directly goes round WriteDspRegister, so loading logs
        // nothing. It has to come before StartCapture, which takes the first key-on entry and the
        // starting "previous" values from these registers.
        for (Poke poke : loaded) DspRegisters[poke.reg] = poke.value;
        StartCapture();
    }

    static void Play(const std::vector<Write>& writes) {
        for (Write w : writes) {
            // The clock is set before the write because the handler stamps its entry from
            // PlayClock. Clocks are passed on unchecked, so a case may repeat one or go backwards.
            PlayClock.store(w.clock);
            WriteDspRegister(w.reg, w.value);
        }
    }

    static Entries Logged() {
        // The count is loaded once and exactly that many entries are copied, so slots beyond the
        // log's end never enter a comparison.
        const uint32_t count = EventCount.load(std::memory_order_acquire);
        return Entries(EventLog, EventLog + count);
    }
};

struct LogCase {
    const char* name;
    std::vector<Poke> loaded; // the capture's DSP registers
    std::vector<Write> writes;
    Entries expected;
    // Time of the newest stamp. It stays 0 when no write was logged, because the key-on logged at
    // the start carries no stamp.
    uint32_t lastEventTime;
    // An empty list checks no registers.
    std::vector<Poke> registersAfter; // DspRegisters checked afterwards
};

// Each row runs from a fresh state. In the row where voices 0x05 are on, key-off 0x03 at 30 logs
// 0x05 & 0x03 = 0x01 and leaves 0x04 on; key-off 0x01 at 31 then meets no sounding voice, so
// neither an entry nor a stamp follows and the last time stays 30. In the P(H) row, 0xC5 and 0x45
// both become 0x05 under the 6-bit mask, so the second write is no change.
const LogCase LogCases[] = {
    {"key-on of 0 logs nothing", {}, {{5, DspRegister::KeyOn, 0}}, {}, 0, {{DspRegister::KeyOn, 0}}},
    {"key-on logs the changed voice registers before the key-on entry",
     {{Srcn(0), 1}, {PL(0), 0x10}},
     {{10, Srcn(0), 3}, {10, VolR(0), 0x40}, {10, PL(0), 0x20}, {10, DspRegister::KeyOn, 0x01}},
     {Stamp(10), Reg(VolR(0), 0, 0x40), Reg(PL(0), 0x10, 0x20), Reg(Srcn(0), 1, 3), Kon(0x01)},
     10,
     {{DspRegister::KeyOn, 0x01}}},
    {"voices are logged from voice 0 upward",
     {},
     {{4, Srcn(5), 7}, {4, Srcn(2), 6}, {4, DspRegister::KeyOn, 0x24}},
     {Stamp(4), Reg(Srcn(2), 0, 6), Reg(Srcn(5), 0, 7), Kon(0x24)},
     4,
     {}},
    {"retrigger: key-off of the keyed-on voices, their registers, the whole key-on",
     {{DspRegister::KeyOn, 0x01}},
     {{20, VolL(0), 0x40}, {20, VolL(1), 0x30}, {20, DspRegister::KeyOn, 0x03}},
     {Kon(0x01), Stamp(20), Kof(0x01), Reg(VolL(0), 0, 0x40), Reg(VolL(1), 0, 0x30), Kon(0x03)},
     20,
     {{DspRegister::KeyOn, 0x03}}},
    {"key-on clears the voices from the key-off state",
     {{DspRegister::KeyOff, 0xFF}},
     {{3, DspRegister::KeyOn, 0x81}},
     {Stamp(3), Kon(0x81)},
     3,
     {{DspRegister::KeyOn, 0x81}, {DspRegister::KeyOff, 0x7E}}},
    {"key-off of voices not keyed on logs nothing, not even a stamp",
     {{DspRegister::KeyOn, 0x01}},
     {{30, DspRegister::KeyOff, 0x06}},
     {Kon(0x01)},
     0,
     {{DspRegister::KeyOn, 0x01}, {DspRegister::KeyOff, 0}}},
    {"key-off logs only the voices that were keyed on",
     {{DspRegister::KeyOn, 0x05}},
     {{30, DspRegister::KeyOff, 0x03}, {31, DspRegister::KeyOff, 0x01}},
     {Kon(0x05), Stamp(30), Kof(0x01)},
     30,
     {{DspRegister::KeyOn, 0x04}, {DspRegister::KeyOff, 0x01}}},
    {"writing the stored pitch logs nothing",
     {{DspRegister::KeyOn, 0x01}, {PL(0), 0x20}},
     {{5, PL(0), 0x20}},
     {Kon(0x01)},
     0,
     {}},
    {"pitch change of a keyed-on voice is logged at once",
     {{DspRegister::KeyOn, 0x01}, {PL(0), 0x20}},
     {{5, PL(0), 0x21}},
     {Kon(0x01), Stamp(5), Reg(PL(0), 0x20, 0x21)},
     5,
     {{PL(0), 0x21}}},
    {"pitch of a voice keyed off waits for its key-on, with the value logged before",
     {{PL(1), 0x10}},
     {{5, PL(1), 0x11}, {6, PL(1), 0x30}, {9, DspRegister::KeyOn, 0x02}},
     {Stamp(9), Reg(PL(1), 0x10, 0x30), Kon(0x02)},
     9,
     {{PL(1), 0x30}}},
    {"P(H) keeps 6 bits: 0xC5 is stored and logged as 0x05",
     {{DspRegister::KeyOn, 0x01}},
     {{5, PH(0), 0xC5}, {6, PH(0), 0x45}},
     {Kon(0x01), Stamp(5), Reg(PH(0), 0, 0x05)},
     5,
     {{PH(0), 0x05}}},
    {"writes at the same clock share one stamp",
     {{DspRegister::KeyOn, 0x01}},
     {{7, PL(0), 1}, {7, PL(0), 2}, {8, PL(0), 3}},
     {Kon(0x01), Stamp(7), Reg(PL(0), 0, 1), Reg(PL(0), 1, 2), Stamp(8), Reg(PL(0), 2, 3)},
     8,
     {}},
    {"volume and source of a keyed-on voice wait for the next key-on",
     {{DspRegister::KeyOn, 0x01}},
     {{5, VolL(0), 0x7F}, {5, Srcn(0), 9}, {6, VolL(0), 0x70}, {8, DspRegister::KeyOn, 0x01}},
     {Kon(0x01), Stamp(8), Kof(0x01), Reg(VolL(0), 0, 0x70), Reg(Srcn(0), 0, 9), Kon(0x01)},
     8,
     {}},
    {"other registers are stored and never logged",
     {{DspRegister::KeyOn, 0x01}},
     {{5, DspRegister::MainVolumeLeft, 0x7F},
      {5, DspRegister::SourceDirectory, 0x12},
      {5, VoiceRegister(0, DspRegister::VoiceAdsr1), 0x8F},
      {5, DspRegister::EchoEnable, 0xFF},
      {5, FirCoefficientRegister(7), 1}},
     {Kon(0x01)},
     0,
     {{DspRegister::MainVolumeLeft, 0x7F},
      {DspRegister::SourceDirectory, 0x12},
      {VoiceRegister(0, DspRegister::VoiceAdsr1), 0x8F},
      {DspRegister::EchoEnable, 0xFF},
      {FirCoefficientRegister(7), 1}}},
    {"ENDX is 0 from the start and writes to it are lost",
     {{DspRegister::VoiceEnd, 0xFF}},
     {{5, DspRegister::VoiceEnd, 0xAA}},
     {},
     0,
     {{DspRegister::VoiceEnd, 0}}},
    {"start of capture logs the capture's key-on alone at time 0",
     {{DspRegister::KeyOn, 0x81}, {VolL(0), 0x50}, {Srcn(7), 4}, {PL(7), 0x99}, {DspRegister::KeyOff, 0x02}},
     {},
     {Kon(0x81)},
     0,
     {{DspRegister::KeyOn, 0x81}, {DspRegister::KeyOff, 0x02}, {VolL(0), 0x50}}},
};

TEST_F(EventLogTest, WritesStoreAndLog) {
    for (const LogCase& c : LogCases) {
        SCOPED_TRACE(c.name);
        // Without this reset a row would start with the log, registers and clock left by the row
        // before it.
        SetUp();
        Start(c.loaded);
        Play(c.writes);
        EXPECT_EQ(Logged(), c.expected);
        EXPECT_EQ(LastEventTime.load(), c.lastEventTime);
        for (Poke poke : c.registersAfter) EXPECT_EQ(DspRegisters[poke.reg], poke.value) << "register " << int{poke.reg};
        EXPECT_FALSE(EventLogClosed());
    }
}

// Three writes at clock 3 act in turn (pitch, key-off, key-on) and must share one stamp, as must
// the two at clock 4. The stamps found should therefore be 3, 4 and 9, with no repeats.
TEST_F(EventLogTest, StampsRiseStrictly) {
    Start({{DspRegister::KeyOn, 0x01}});
    Play({{3, PL(0), 1}, {3, DspRegister::KeyOff, 1}, {3, DspRegister::KeyOn, 1}, {4, PL(0), 2}, {4, PL(0), 3}, {9, DspRegister::KeyOff, 1}});
    uint32_t previous = 0;
    bool first = true;
    for (uint32_t entry : Logged()) {
        // Register entries lie at or above the limit and are passed over, which leaves the stamps
        // in log order.
        if (entry >= TimeStampLimit) continue;
        if (!first) {
            EXPECT_GT(entry, previous);
        }
        previous = entry;
        first = false;
    }
    // Also shows that the loop did meet stamps. The key-off at 9 is logged because voice 0 was
    // keyed on again at clock 3.
    EXPECT_EQ(previous, 9u);
}

TEST_F(EventLogTest, FirstKeyOnOfASourceMarksItNew) {
    struct SourceCase {
        const char* name;
        std::vector<Poke> loaded;
        std::vector<Write> writes;
        // The complete set: the loop below tries all 256 source numbers and requires those not
        // listed here to be absent from both sets.
        std::vector<uint32_t> sources;
        bool newSample;
    };
    const SourceCase cases[] = {
        {"the capture's keyed-on voices", {{DspRegister::KeyOn, 0x03}, {Srcn(0), 5}, {Srcn(1), 200}}, {}, {5, 200}, true},
        {"nothing keyed on", {{Srcn(0), 5}}, {{1, Srcn(1), 6}}, {}, false},
        {"a key-on by the driver", {}, {{1, Srcn(3), 0xFF}, {1, DspRegister::KeyOn, 0x08}}, {0xFF}, true},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Cleared before Start, because the capture's own keyed-on voices may already raise the
        // flag and that is one of the cases.
        ClearFlags(ReplayFlags, RF::NewSample);
        Start(c.loaded);
        Play(c.writes);
        for (uint32_t s = 0; s < 256; ++s) {
            bool expected = false;
            for (uint32_t wanted : c.sources) expected = expected || wanted == s;
            EXPECT_EQ(SourceUsed.Has(s), expected) << "source " << s;
            EXPECT_EQ(SourceKnown.Has(s), expected) << "source " << s;
        }
        EXPECT_EQ(HasFlags(ReplayFlags, RF::NewSample), c.newSample);
    }

    // Keying a used source on again changes neither set nor the flag.
    SetUp();
    Start({{Srcn(0), 9}, {DspRegister::KeyOn, 0x01}});
    // Start has just raised the flag for source 9, so it must be cleared here for the check below
    // to speak of the later key-ons alone.
    ClearFlags(ReplayFlags, RF::NewSample);
    SourceKnown.Clear(); // as if the sample state had dropped it; only SourceUsed decides
    // Source 9 comes back in two ways: on voice 0 after a key-off, then on voice 1, which has not
    // played it before. Sources are remembered by number and not by voice, so neither counts as
    // new.
    Play({{4, DspRegister::KeyOff, 0x01}, {5, DspRegister::KeyOn, 0x01}, {6, Srcn(1), 9}, {6, DspRegister::KeyOn, 0x02}});
    EXPECT_FALSE(HasFlags(ReplayFlags, RF::NewSample));
    EXPECT_FALSE(SourceKnown.Has(9));
    EXPECT_TRUE(SourceUsed.Has(9));
}

// Fills the log with pitch changes of keyed-on voice 0 at clock 1 until only
// the last slot is free.
void FillToLastSlot() {
    // Voice 0 must be keyed on before this is called: otherwise pitch writes add no entry and the
    // loop below never ends. Keeping the clock at 1 means a single stamp, after which each write
    // adds exactly one entry.
    PlayClock.store(1);
    // Wraps from 255 to 0, but two values in a row always differ, so no write is dropped as
    // unchanged.
    uint8_t value = 0;
    while (EventCount.load() < EventLogSize - 1) WriteDspRegister(PL(0), ++value);
}

// The last slot is reserved for a key-off of the voices still on, so that no note is left sounding
// at the end of the log. Whatever entry is due when only that slot is free gives way to it.
TEST_F(EventLogTest, FullLogClosesWithKeyOffOfKeyedOnVoices) {
    struct FullCase {
        const char* name;
        Write due; // the write whose entry finds only the last slot free
    };
    const FullCase cases[] = {
        {"a register entry is due", {1, PL(0), 0xEE}},
        {"a time stamp is due", {2, PL(0), 0xEE}},
        {"a key-on is due", {2, DspRegister::KeyOn, 0x10}},
    };
    for (const FullCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Start({{DspRegister::KeyOn, 0x05}});
        FillToLastSlot();
        // Slot 0 holds the starting key-on and slot 1 the stamp, so slot k holds the pitch change
        // from k - 3 + 1 - 0 to k - 1, cut to 8 bits. For k = EventLogSize - 2 that is
        // EventLogSize - 4 to EventLogSize - 3, which confirms that no write was skipped.
        ASSERT_EQ(EventLog[EventLogSize - 2], Reg(PL(0), static_cast<uint8_t>(EventLogSize - 4), static_cast<uint8_t>(EventLogSize - 3)));
        Play({c.due});

        EXPECT_EQ(EventCount.load(), EventLogSize);
        // The mask is that of the voices on before the due write. In the key-on case voice 4
        // (0x10) is not in it, because its key-on never reached the log.
        EXPECT_EQ(EventLog[EventLogSize - 1], Kof(0x05));
        EXPECT_EQ(LastEventTime.load(), 2u) << "one past the newest stamp (1)";
        EXPECT_TRUE(EventLogClosed());

        // The handlers go on keeping the register file and the sources, but log nothing.
        ClearFlags(ReplayFlags, RF::NewSample);
        Play({{50, PL(0), 0x01}, {51, Srcn(6), 0x42}, {51, DspRegister::KeyOn, 0x40}, {52, DspRegister::KeyOff, 0x01}});
        EXPECT_EQ(EventCount.load(), EventLogSize);
        EXPECT_EQ(LastEventTime.load(), 2u);
        EXPECT_EQ(EventLog[EventLogSize - 1], Kof(0x05));
        EXPECT_EQ(DspRegisters[PL(0)], 0x01);
        // The due write differs between cases, so only voices 0 and 6 are compared: 6 was keyed on
        // at 51 and 0 released at 52.
        EXPECT_EQ(DspRegisters[DspRegister::KeyOn] & 0x41, 0x40);
        // A key-on still brings the "last logged" copy up to date after closing, though no entry
        // is written for it.
        EXPECT_EQ(LoggedRegisters[Srcn(6)], 0x42);
        EXPECT_TRUE(SourceUsed.Has(0x42));
        EXPECT_TRUE(HasFlags(ReplayFlags, RF::NewSample));
    }
}

TEST_F(EventLogTest, ClockLimitClosesTheLog) {
    struct ClockCase {
        const char* name;
        uint32_t earlier; // a logged write at this clock first
        // Used for two writes, on voices 0 and 1. If the log stays open they share a stamp; if it
        // closes, the first triggers the closing and the second finds it closed.
        uint32_t clock;   // then one at this clock
        bool closes;
    };
    const ClockCase cases[] = {
        {"the last clock below the limit is stamped", 100, ClockCloseLimit - 1, false},
        {"a stamp due at the limit closes", 100, ClockCloseLimit, true},
        {"a stamp due past the limit closes", 100, 0xFFFFFFF0u, true},
        {"a clock that went back past the newest stamp closes", 100, 50, true},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Start({{DspRegister::KeyOn, 0x03}});
        Play({{c.earlier, PL(0), 1}, {c.clock, PL(0), 2}, {c.clock, PL(1), 3}});
        if (!c.closes) {
            EXPECT_EQ(Logged(), (Entries{Kon(0x03), Stamp(c.earlier), Reg(PL(0), 0, 1), Stamp(c.clock),
                                         Reg(PL(0), 1, 2), Reg(PL(1), 0, 3)}));
            EXPECT_EQ(LastEventTime.load(), c.clock);
            EXPECT_FALSE(EventLogClosed());
            continue;
        }
        // The write that triggers the closing is not logged. The key-off of voices 0 and 1 follows
        // the last accepted entry directly, without a stamp of its own.
        EXPECT_EQ(Logged(), (Entries{Kon(0x03), Stamp(c.earlier), Reg(PL(0), 0, 1), Kof(0x03)}));
        // The end is counted from the newest stamp and not from the offending clock: 100 gives
        // 101, whether the clock had run on to 0xFFFFFFF0 or gone back to 50.
        EXPECT_EQ(LastEventTime.load(), c.earlier + 1);
        EXPECT_TRUE(EventLogClosed());
        EXPECT_EQ(DspRegisters[PL(1)], 3) << "the register file is still kept";
    }
}

TEST_F(EventLogTest, ResetEmptiesTheLog) {
    Start({{DspRegister::KeyOn, 0x01}, {VolL(0), 7}});
    Play({{9, PL(0), 4}});
    ResetEventLog();
    EXPECT_EQ(EventCount.load(), 0u);
    EXPECT_EQ(LastEventTime.load(), 0u);
    // The slot held the starting key-on, so this shows that the entries themselves are zeroed and
    // not just the count.
    EXPECT_EQ(EventLog[0], 0u);
    EXPECT_EQ(LoggedRegisters[VolL(0)], 0);
    EXPECT_EQ(DspRegisters[DspRegister::KeyOn], 0);
    EXPECT_FALSE(EventLogClosed());
}



// With auto, what a sounding note's loudness follows is logged as it happens:
// a keyed-on voice's volumes and envelope registers at any time, the echo's
// settings; its source only within 1 ms (64 ticks) of its key-on, so that
// its note can take it. Later source changes, and everything without auto,
// wait for the next key-on.
TEST_F(EventLogTest, AutoLogsVolumesEnvelopesAndEchoAndSourcesWithinOneMillisecond) {
    struct Case {
        const char* name;
        bool autoInstruments;
        std::vector<Write> writes;
        Entries expected;
    };
    // Register numbers are 16 times the voice plus the register's offset, so this is voice 1's
    // GAIN, $17.
    const uint8_t gain1 = 16 * 1 + 7;
    // With the key-on at 100, a write at 163 is 63 ticks later and still inside the window, while
    // a source change at 170 is 70 ticks later and waits. Writes that change nothing are dropped
    // with auto too: the right volume of 0 at 163 and the second GAIN of 0x40 at 181. In the last
    // case the entry at 101 moves the logged source on to 9, so the key-on at 300 logs 9 to 8 and
    // not 0 to 8.
    const Case cases[] = {
        {"within the millisecond",
         true,
         {{100, DspRegister::KeyOn, 0x02}, {101, Srcn(1), 9}, {163, VolL(1), 0x50}, {163, VolR(1), 0x00}},
         {Stamp(100), Kon(0x02), Stamp(101), Reg(Srcn(1), 0, 9), Stamp(163), Reg(VolL(1), 0, 0x50)}},
        {"volumes and GAIN after it, not the source",
         true,
         {{100, DspRegister::KeyOn, 0x02}, {164, VolL(1), 0x50}, {170, Srcn(1), 9}, {180, gain1, 0x40}, {181, gain1, 0x40}},
         {Stamp(100), Kon(0x02), Stamp(164), Reg(VolL(1), 0, 0x50), Stamp(180), Reg(gain1, 0, 0x40)}},
        {"the echo's settings",
         true,
         {{100, DspRegister::EchoEnable, 0x02}, {110, DspRegister::EchoVolumeLeft, 0x30}, {120, DspRegister::EchoFeedback, 0x40},
          {130, DspRegister::MainVolumeLeft, 0x7F}},
         {Stamp(100), Reg(DspRegister::EchoEnable, 0, 0x02), Stamp(110), Reg(DspRegister::EchoVolumeLeft, 0, 0x30), Stamp(120),
          Reg(DspRegister::EchoFeedback, 0, 0x40)}},
        {"a voice keyed off", true, {{100, DspRegister::KeyOn, 0x02}, {110, DspRegister::KeyOff, 0x02}, {120, Srcn(1), 9}, {130, VolL(1), 9}},
         {Stamp(100), Kon(0x02), Stamp(110), Kof(0x02)}},
        {"without auto", false, {{100, DspRegister::KeyOn, 0x02}, {101, Srcn(1), 9}, {102, VolL(1), 9}, {103, gain1, 9},
                                 {104, DspRegister::EchoEnable, 1}},
         {Stamp(100), Kon(0x02)}},
        {"the next key-on logs only what changed since",
         true,
         {{100, DspRegister::KeyOn, 0x02}, {101, Srcn(1), 9}, {300, Srcn(1), 8}, {300, DspRegister::KeyOn, 0x02}},
         {Stamp(100), Kon(0x02), Stamp(101), Reg(Srcn(1), 0, 9), Stamp(300), Kof(0x02), Reg(Srcn(1), 9, 8), Kon(0x02)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetProgramState();
        // Set after the reset, which puts the flag back, and before the writes whose logging it
        // changes.
        if (c.autoInstruments) SetFlags(GlobalFlags, GF::AutoInstruments);
        Start({});
        Play(c.writes);
        EXPECT_EQ(Logged(), c.expected);
    }
    // A source first heard this way is identified like a keyed-on one.
    ResetProgramState();
    SetFlags(GlobalFlags, GF::AutoInstruments);
    Start({});
    // Source 9 is written one tick after the key-on and is not part of any key-on itself, so its
    // place in both sets can only come from the source write.
    Play({{100, DspRegister::KeyOn, 0x02}, {101, Srcn(1), 9}});
    EXPECT_TRUE(SourceUsed.Has(9));
    EXPECT_TRUE(SourceKnown.Has(9));
    EXPECT_TRUE(HasFlags(ReplayFlags, RF::NewSample));
}

} // namespace
