// The register behaviours of $00F0-$00FF behind ReadByte and WriteByte.
#include <gtest/gtest.h>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "tests/support/program_state.h"
#include "spc700/cpu.h"
#include "spc700/io.h"

namespace {

// Checks what reads and writes of the register page do to SpcRam, DspRegisters, the timer state
// and the play clock. The table-driven tests put a byte straight into SpcRam, go through ReadByte
// or WriteByte, and compare both the returned byte and what memory holds afterwards. SetUp places
// the next tick a full CyclesPerTick ahead, which leaves room for a counter read to move time
// forward.
class IoRegisters : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProgramState();
        Cpu.nextTickTime = CyclesPerTick;
    }
};

TEST_F(IoRegisters, WritesStoreOrAreIgnored) {
    struct WriteCase {
        uint16_t address;
        uint8_t before, written, after;
    };
    // The last three rows share their low bytes, F4 and FD, with a port and a counter. Code that
    // looked at the low byte alone would fail on them.
    const WriteCase cases[] = {
        {0x00F0, 0x0A, 0xFF, 0x0A}, // test register: ignored
        {0x00F2, 0x00, 0x8C, 0x8C}, // DSP address: stored
        {0x00F4, 0x77, 0x12, 0x77}, // ports keep the capture's value
        {0x00F5, 0x66, 0x12, 0x66}, {0x00F6, 0x55, 0x12, 0x55}, {0x00F7, 0x44, 0x12, 0x44},
        {0x00F8, 0x01, 0x12, 0x01}, // general-purpose: ignored
        {0x00F9, 0x02, 0x12, 0x02},
        {0x00FA, 0x01, 0x80, 0x80}, // targets: stored
        {0x00FB, 0x01, 0x00, 0x00}, {0x00FC, 0x01, 0x20, 0x20},
        {0x00FD, 0x05, 0x00, 0x05}, // counters: ignored
        {0x00FE, 0x05, 0x09, 0x05}, {0x00FF, 0x05, 0xFF, 0x05},
        {0x01F4, 0x77, 0x12, 0x12}, // outside $00F0-$00FF: plain memory
        {0x01FD, 0x05, 0x00, 0x00}, {0xF0F4, 0x77, 0x12, 0x12},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "address " << std::hex << c.address);
        // The old value is stored directly, since WriteByte could not set a register that ignores
        // writes.
        SpcRam[c.address] = c.before;
        WriteByte(c.address, c.written);
        EXPECT_EQ(SpcRam[c.address], c.after);
        // This read must follow the direct check: reading $00FD clears it, so in the other order
        // SpcRam would hold 0 instead of 5.
        EXPECT_EQ(ReadByte(c.address), c.after);
    }
    EXPECT_EQ(PlayClock.load(), 0u);
}

TEST_F(IoRegisters, ReadsReturnTheStoredByteExceptCountersAndDspData) {
    struct ReadCase {
        uint16_t address;
        uint8_t stored, read, after;
    };
    // The counter rows hold non-zero counts and are read once, so none of these reads moves the
    // play clock.
    const ReadCase cases[] = {
        {0x00F0, 0x0A, 0x0A, 0x0A}, {0x00F1, 0x07, 0x07, 0x07}, {0x00F2, 0x4C, 0x4C, 0x4C},
        {0x00F4, 0x11, 0x11, 0x11}, {0x00F7, 0x22, 0x22, 0x22}, {0x00F8, 0x33, 0x33, 0x33},
        {0x00FA, 0x00, 0x00, 0x00}, {0x00FC, 0x99, 0x99, 0x99},
        {0x00FD, 0x05, 0x05, 0x00}, // counters clear on read
        {0x00FE, 0xFF, 0xFF, 0x00}, {0x00FF, 0x01, 0x01, 0x00},
        {0x01FD, 0x05, 0x05, 0x05}, // page 1 is plain memory
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "address " << std::hex << c.address);
        SpcRam[c.address] = c.stored;
        EXPECT_EQ(ReadByte(c.address), c.read);
        EXPECT_EQ(SpcRam[c.address], c.after);
    }
    EXPECT_EQ(PlayClock.load(), 0u);
}

TEST_F(IoRegisters, SecondCounterReadFindsZeroAndMovesTime) {
    // Bit 0 enables timer 0, whose counter is $FD. The first read takes the one count there is;
    // the second finds zero and carries the cycle count to the next tick.
    SpcRam[0xF1] = 0x01;
    SpcRam[0xFD] = 0x01;
    Cpu.timerDivider[0] = 3;
    EXPECT_EQ(ReadByte(0x00FD), 1);
    EXPECT_EQ(PlayClock.load(), 0u);
    EXPECT_EQ(ReadByte(0x00FD), 0);
    EXPECT_GT(PlayClock.load(), 0u);
    EXPECT_EQ(Cpu.cycleCount, Cpu.nextTickTime);
}

TEST_F(IoRegisters, ControlClearsPortsAndSetsTimerEnables) {
    struct ControlCase {
        uint8_t value;
        uint8_t ports[4]; // $F4-$F7 after the write, from $11 $22 $33 $44
    };
    // Bit 4 clears $F4 and $F5, bit 5 clears $F6 and $F7, and 0x87 has neither. Run in this order,
    // the values also switch timer 0 on at 0x31, off at 0x10 and on again at 0x87.
    const ControlCase cases[] = {
        {0x30, {0, 0, 0, 0}},
        {0x31, {0, 0, 0, 0}},
        {0x10, {0, 0, 0x33, 0x44}},
        {0x20, {0x11, 0x22, 0, 0}},
        {0x87, {0x11, 0x22, 0x33, 0x44}},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "control " << std::hex << unsigned{c.value});
        // The ports are refilled directly for every case, because the case before may have cleared
        // them and WriteByte leaves them alone.
        for (unsigned p = 0; p < 4; ++p) SpcRam[0xF4 + p] = static_cast<uint8_t>(0x11 * (p + 1));
        Cpu.timerDivider[0] = 5;
        SpcRam[0xFD] = 2;
        WriteByte(0x00F1, c.value);
        for (unsigned p = 0; p < 4; ++p) EXPECT_EQ(ReadByte(static_cast<uint16_t>(0xF4 + p)), c.ports[p]);
        EXPECT_EQ(SpcRam[0xF1], c.value);
        EXPECT_EQ(Cpu.timerDivider[0], 5) << "enabling or disabling resets no divider";
        EXPECT_EQ(SpcRam[0xFD], 2) << "nor a counter";
    }
    // The ports stay cleared for the rest of the run: writes to them are ignored.
    WriteByte(0x00F1, 0x30);
    WriteByte(0x00F4, 0x12);
    EXPECT_EQ(ReadByte(0x00F4), 0);
}

TEST_F(IoRegisters, DspDataReachesTheRegisterSelectedByTheAddressPort) {
    DspRegisters[0x0C] = 0x55;
    // A marker: it would be returned or overwritten if $F3 were treated as plain memory.
    SpcRam[0xF3] = 0xEE;
    WriteByte(0x00F2, 0x8C); // bit 7 is ignored
    EXPECT_EQ(ReadByte(0x00F3), 0x55);
    WriteByte(0x00F3, 0x66);
    EXPECT_EQ(DspRegisters[0x0C], 0x66);
    EXPECT_EQ(ReadByte(0x00F3), 0x66);
    EXPECT_EQ(SpcRam[0xF3], 0xEE) << "nothing is stored at $F3";
    // $F2 keeps all eight bits. Bit 7 is dropped when the address is used: 0x8C & 0x7F is 0x0C.
    EXPECT_EQ(SpcRam[0xF2], 0x8C);
}

} // namespace
