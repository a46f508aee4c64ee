// The S-DSP's own RAM kept in step with the emulation's: from either thread,
// every byte but the echo region the S-DSP owns (which may wrap past the top
// of the RAM) comes from the emulation's RAM.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/dsp_registers.h"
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

} // namespace
