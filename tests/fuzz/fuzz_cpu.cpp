// Runs arbitrary bytes as a capture: the first 65,728 bytes are the image
// (RAM, DSP registers, high RAM), and the first seven bytes also choose the
// reset registers, with PC inside the given bytes so that the processor
// starts on fuzzer data. The RAM and high RAM beyond the input are STOP
// ($FF): a program that runs off its bytes halts there at once, instead of
// running a sled of thousands of blocks. Every input runs twice, with the
// specified behaviour and with the chip's (the option exact), for at most
// four frames in short slices, ending as soon as the processor has halted
// (under the chip's rules; with the specified ones STOP and SLEEP stay on
// themselves for good).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "capture/loader.h"
#include "common/dsp_registers.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "spc700/cpu.h"
#include "spc700/memory.h"

namespace {

constexpr uint8_t Stop = 0xFF;
// FLG beyond the input as the chip powers on (soft reset, mute, echo writes
// off): a program that never sets up the echo does not have it writing over
// its direct page at $0000 (ESA and EDL 0) at every sample. A program may
// switch it on through $F2/$F3.
constexpr uint8_t PowerOnFlags = 0xE0;
constexpr uint8_t Sleep = 0xEF;
constexpr uint32_t FrameCycles = 83200;
constexpr uint32_t SliceCycles = 2048;
constexpr uint32_t Slices = 4 * FrameCycles / SliceCycles;

bool Halted() {
    const uint8_t opcode = SpcRam[Cpu.pc];
    return Cpu.halted || opcode == Stop || opcode == Sleep;
}

void RunCapture(const uint8_t* data, size_t size, bool chip) {
    ResetGlobals();
    ResetEventLog();
    ResetCpuState();
    if (chip) SetFlags(GlobalFlags, GF::ExactTiming);

    std::memset(CaptureImage.ram, Stop, sizeof CaptureImage.ram);
    std::memset(CaptureImage.dspRegisters, 0, sizeof CaptureImage.dspRegisters);
    CaptureImage.dspRegisters[DspRegister::Flags] = PowerOnFlags;
    std::memset(CaptureImage.highRam, Stop, sizeof CaptureImage.highRam);
    std::memcpy(&CaptureImage, data, size < sizeof CaptureImage ? size : sizeof CaptureImage);
    auto byte = [&](size_t i) -> uint8_t { return i < size ? data[i] : 0; };
    size_t span = size < 0x10000 ? (size == 0 ? 1 : size) : 0x10000;
    ResetRegisters.pc = static_cast<uint16_t>((byte(0) | byte(1) << 8) % span);
    ResetRegisters.a = byte(2);
    ResetRegisters.x = byte(3);
    ResetRegisters.y = byte(4);
    ResetRegisters.psw = byte(5);
    ResetRegisters.sp = byte(6);
    ResetRegisters.savedPlayClock = 0;

    ResetCpu(CaptureImage, ResetRegisters);
    for (uint32_t slice = 0; slice < Slices && !Halted(); ++slice) RunCycles(SliceCycles);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunCapture(data, size, false);
    RunCapture(data, size, true);
    return 0;
}
