// The chip's sound: the S-DSP's own RAM kept in step with the emulation's
// (from either thread, every byte but the echo region the S-DSP owns, which
// may wrap past the top of the RAM, comes from the emulation's RAM), and the
// logged writes reaching it at their clocks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/dsp_registers.h"
#include "dsp/dsp_writes.h"
#include "render/chip_audio.h"
#include "spc700/memory.h"

using namespace DspRegister;

namespace {

struct RefreshCase {
    const char* what;
    uint8_t flags;
    uint8_t echoStart;
    uint8_t echoDelay;
    uint32_t ownedStart;  // the bytes the S-DSP keeps
    uint32_t ownedLength;
};

TEST(ChipAudioRam, RefreshTakesTheEmulationsRamButTheEchoRegion) {
    const RefreshCase cases[] = {
        {"echo writes off: all of it", FlagEchoWriteDisable, 0x80, 4, 0, 0},
        {"a region inside the RAM", 0x00, 0x80, 4, 0x8000, 4 * 2048},
        {"a region that wraps past the top", 0x00, 0xF0, 3, 0xF000, 3 * 2048},
        {"EDL 0: one stereo sample", 0x00, 0xFF, 0, 0xFF00, 4},
    };
    auto audio = std::make_unique<ChipAudio>();
    for (const RefreshCase& c : cases) {
        for (bool shared : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (shared ? ", from the render thread" : ", on the emulation's thread"));
            for (uint32_t i = 0; i < 0x10000; ++i) SpcRam[i] = static_cast<uint8_t>(i * 7 + i / 256 + 3);
            uint8_t registers[128] = {};
            registers[Flags] = c.flags;
            registers[EchoStart] = c.echoStart;
            registers[EchoDelay] = c.echoDelay;
            ResetSDsp(audio->dsp, registers);
            std::memset(audio->ram, 0xEE, sizeof audio->ram);
            RefreshChipRam(*audio, shared);
            uint32_t wrong = 0;
            for (uint32_t i = 0; i < 0x10000; ++i) {
                const bool owned = ((i - c.ownedStart) & 0xFFFF) < c.ownedLength;
                wrong += audio->ram[i] != (owned ? 0xEE : SpcRam[i]);
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// Many writes, several at one clock, run in two pieces: the same sound and
// chip as the writes made one clock at a time. Every 16th write goes to a
// register of its own (one the chip never reads) just before a write at the
// same clock, so that none may go missing where the writes are cut into
// batches.
TEST(ChipAudioWrites, LoggedWritesLandAtTheirClocks) {
    std::mt19937 random(11);
    for (uint32_t i = 0; i < 0x10000; ++i) SpcRam[i] = static_cast<uint8_t>(random());
    uint8_t registers[128];
    for (uint8_t& r : registers) r = static_cast<uint8_t>(random());
    registers[Flags] = 0x0E;
    registers[KeyOn] = 0xFF;
    registers[KeyOff] = 0x00;
    StartDspWriteLog(registers);
    const uint8_t written[] = {VoiceRegister(1, VoicePitchHigh), VoiceRegister(3, VoiceVolumeLeft), KeyOn, KeyOff,
                               VoiceRegister(6, VoiceGain), EchoFeedback, FirCoefficientRegister(2), Flags};
    constexpr uint32_t Writes = 300;
    uint64_t clock = 640;
    for (uint32_t n = 0; n < Writes; ++n) {
        // A third of the writes, and every 16th, share the clock of the one before.
        if (random() % 3 != 0 && n % 16 != 0) clock += random() % 40;
        const auto tick = static_cast<uint32_t>(clock / ChipClocksPerTick);
        const auto chipClock = static_cast<uint8_t>(clock % ChipClocksPerTick);
        uint8_t value = static_cast<uint8_t>(random());
        uint8_t reg = written[random() % std::size(written)];
        if (n % 16 == 15) {
            const uint8_t unread[] = {0x0A, 0x0B, 0x0E};
            reg = static_cast<uint8_t>(n / 16 % 8 * 0x10 + unread[n / 128]);
        }
        if (reg == Flags) value &= 0x5F; // the echo writes stay on, so the S-DSP keeps its echo region
        if (reg == KeyOff) value &= 0x11;
        DspWriteLog[n] = {tick, chipClock, reg, value, 0};
    }
    DspWriteCount.store(Writes, std::memory_order_release);
    const uint64_t end = clock + 50 * SDspClocksPerSample;
    const uint64_t middle = end / 2 / SDspClocksPerSample * SDspClocksPerSample + 7;

    auto audio = std::make_unique<ChipAudio>();
    StartChipAudio(*audio);
    std::vector<int16_t> out(2 * (end / SDspClocksPerSample + 2));
    uint32_t made = RunChipAudio(*audio, middle, out.data());
    made += RunChipAudio(*audio, end, out.data() + 2 * made);
    out.resize(2 * made);

    SDsp byClock{};
    ResetSDsp(byClock, registers);
    std::vector<uint8_t> ram(SpcRam, SpcRam + 0x10000);
    std::vector<int16_t> expected(2 * (end / SDspClocksPerSample + 2));
    int expectedMade = 0;
    uint32_t next = 0;
    for (uint64_t at = 1; at <= end; ++at) {
        for (; next < Writes && ChipClockOf(DspWriteLog[next].tick) + DspWriteLog[next].chipClock == at - 1; ++next)
            WriteSDspRegister(byClock, DspWriteLog[next].reg, DspWriteLog[next].value);
        expectedMade += RunSDspToClock(byClock, ram.data(), at, expected.data() + 2 * expectedMade);
    }
    expected.resize(2 * static_cast<size_t>(expectedMade));
    EXPECT_EQ(audio->nextWrite, Writes);
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(audio->dsp == byClock);
    ResetDspWriteLog();
}

} // namespace
