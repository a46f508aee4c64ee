// The sample a key-on plays: through the DIR page and the entry in force at
// that key-on, identified by its contents, with the start-up scan's samples
// kept where the page is the start-up one and auto is off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "common/dsp_registers.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/played_samples.h"
#include "dsp/samples.h"
#include "spc700/memory.h"
#include "tests/support/brr_encoder.h"
#include "tests/support/sample_memory.h"

namespace {

constexpr uint16_t SampleA = 0x1000, SampleB = 0x2000;
constexpr uint8_t OtherPage = 0x05;

class PlayedSamples : public SampleMemoryTest {
protected:
    void SetUp() override {
        SampleMemoryTest::SetUp();
        Put(SampleA, Loop(2));
        Put(SampleB, Loop(3));
        SetEntry(0, SampleA, SampleA);
        StartPlayedSamples(); // as the start of capture does, before the scan
        ScanSamples();
    }
    static std::vector<uint8_t> Loop(int periods) {
        std::vector<int16_t> pcm;
        for (int n = 0; n < 64; ++n)
            pcm.push_back(static_cast<int16_t>(std::lround(8000.0 * std::sin(2.0 * std::numbers::pi * periods * n / 64))));
        return EncodeBrr(pcm, {.loop = true, .loopBlock = 0}).bytes;
    }
    static void Put(uint16_t address, const std::vector<uint8_t>& bytes) {
        std::memcpy(SpcRam + address, bytes.data(), bytes.size());
    }
    static void PutEntry(uint8_t page, uint8_t source, uint16_t start) {
        uint8_t* entry = SpcRam + page * 256 + 4 * source;
        entry[0] = entry[2] = static_cast<uint8_t>(start);
        entry[1] = entry[3] = static_cast<uint8_t>(start >> 8);
    }
    // Keys source 0 on voice 0 and identifies as the play-control loop does.
    static int32_t KeySourceZero() {
        DspRegisters[VoiceRegister(0, DspRegister::VoiceSource)] = 0;
        KeyOn(0x01);
        KeyOff(0x01);
        IdentifyNewSamples();
        return SourceToInstrument[0].load();
    }
};

TEST_F(PlayedSamples, TheKeyOnsDirectoryGivesTheInstrument) {
    struct Case {
        const char* name;
        bool autoInstruments;
        uint8_t page;    // the DIR in force at the second key-on
        uint16_t start;  // source 0's entry in that page
        bool sampleB;    // the second key-on plays sample B (else A)
    };
    const Case cases[] = {
        {"start-up page rewritten, without auto: the start-up scan's sample", false, DirPage, SampleB, false},
        {"start-up page rewritten, with auto: the sample it plays", true, DirPage, SampleB, true},
        {"another page: the sample it plays", false, OtherPage, SampleB, true},
        {"another page holding the same sample: the same instrument", false, OtherPage, SampleA, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.autoInstruments) SetFlags(GlobalFlags, GF::AutoInstruments);
        const int32_t first = KeySourceZero();
        ASSERT_GT(first, 0);
        PutEntry(c.page, 0, c.start);
        DspRegisters[DspRegister::SourceDirectory] = c.page;
        const int32_t second = KeySourceZero();
        ASSERT_GT(second, 0);
        if (c.sampleB) {
            EXPECT_NE(second, first);
            bool valid = false;
            const SampleRecord b = ScanSampleAt(uint32_t{SampleB} * 0x10001u, valid);
            EXPECT_TRUE(valid);
            EXPECT_EQ(InstrumentTable[second].checksum, b.checksum);
            EXPECT_EQ(InstrumentTable[second].length, b.length);
        } else {
            EXPECT_EQ(second, first);
        }
        ClearFlags(GlobalFlags, GF::AutoInstruments);
    }
}

TEST_F(PlayedSamples, BackOnTheStartUpPageTheStartUpSampleAgain) {
    const int32_t startup = KeySourceZero();
    PutEntry(OtherPage, 0, SampleB);
    DspRegisters[DspRegister::SourceDirectory] = OtherPage;
    const int32_t other = KeySourceZero();
    EXPECT_NE(other, startup);
    DspRegisters[DspRegister::SourceDirectory] = DirPage;
    EXPECT_EQ(KeySourceZero(), startup);
    // Played samples alike are one instrument, and listed once.
    DspRegisters[DspRegister::SourceDirectory] = OtherPage;
    EXPECT_EQ(KeySourceZero(), other);
    EXPECT_EQ(PlayedSampleCount, 1u);
}

} // namespace
