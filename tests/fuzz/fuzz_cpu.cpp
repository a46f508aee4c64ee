// Runs arbitrary bytes as a capture: the first 65,728 bytes are the image
// (RAM, DSP registers, high RAM; missing bytes are 0), and the first seven
// bytes also choose the reset registers, with PC inside the given bytes so
// that the processor starts on fuzzer data. Every input runs twice: with the
// specified behaviour and with the chip's (the option exact).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "spc700/cpu.h"

namespace {

void RunCapture(const uint8_t* data, size_t size, bool chip) {
    ResetGlobals();
    ResetEventLog();
    ResetCpuState();
    if (chip) SetFlags(GlobalFlags, GF::ExactTiming);

    std::memset(&CaptureImage, 0, sizeof CaptureImage);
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
    for (int frame = 0; frame < 4; ++frame) RunCycles(83200);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunCapture(data, size, false);
    RunCapture(data, size, true);
    return 0;
}
