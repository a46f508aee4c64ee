// Arbitrary bytes as the DSP registers and the sound memory around the
// sample directory: the scan, the identification and every decode must stay
// inside their tables.
//
// The first 128 bytes are the DSP registers (register $5D, DIR, places the
// directory; register $7F gives the default patch of new instruments); the
// rest lies in RAM from the directory's page on, wrapping at 64 KB. Every
// other byte of RAM is $03, a block header with the end and loop flags, so a
// chain that leaves the input ends at its next block whatever its alignment.
// The RAM part is at most WindowBytes long (longer inputs are cut), so the
// work per input is bounded: a chain is at most one window long, and the
// scan of all 256 sources (each walked and summed, and its loop part too)
// stays within a few hundred kilobytes. Chains that run into the top of
// memory, loops outside their sample and directories that wrap are all
// reachable.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "capture/loader.h"
#include "common/dsp_registers.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/samples.h"
#include "platform/console.h"
#include "spc700/cpu.h"

namespace {
constexpr uint8_t EndingHeader = 0x03;
constexpr size_t DspBytes = sizeof CaptureImage.dspRegisters;
constexpr uint8_t DirRegister = DspRegister::SourceDirectory;
constexpr uint8_t PatchRegister = 0x7F;
constexpr size_t WindowBytes = 1024;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string sink;
    sink.clear();
    CaptureConsoleOutput(&sink);

    ResetGlobals();
    ResetEventLog();
    ResetSampleState();
    ResetCpuState();
    std::memset(CaptureImage.ram, EndingHeader, sizeof CaptureImage.ram);
    std::memset(CaptureImage.dspRegisters, 0, DspBytes);
    std::memcpy(CaptureImage.dspRegisters, data, size < DspBytes ? size : DspBytes);
    const uint32_t base = uint32_t{CaptureImage.dspRegisters[DirRegister]} * 256;
    const size_t ramBytes = size > DspBytes ? size - DspBytes : 0;
    for (size_t i = 0; i < ramBytes && i < WindowBytes; ++i)
        CaptureImage.ram[(base + i) & 0xFFFF] = data[DspBytes + i];
    std::memcpy(CaptureImage.highRam, CaptureImage.ram + 0xFFC0, sizeof CaptureImage.highRam);
    DefaultPatch = CaptureImage.dspRegisters[PatchRegister];

    ResetCpu(CaptureImage, ResetRegisters);
    ScanSamples();
    IdentifyUniqueSamples();
    IdentifyNewSamples();
    DecodeKnownSamples();
    // Sources chosen by the input are decoded again, valid or not.
    // and as a voice plays them, their loops followed pass by pass.
    static int16_t voice[VoiceSampleLimit];
    for (size_t pick = 0; pick < 4 && pick < size; ++pick) {
        DecodeSample(data[pick]);
        VoiceSample played = DecodeVoiceSample(data[pick], voice, VoiceSampleLimit);
        const uint32_t first = played.loopStart;
        const bool repeats = SettleVoiceLoop(data[pick], voice, VoiceSampleLimit, played.loopStart + 4096, played);
        if (played.length > VoiceSampleLimit || played.loopStart > played.length) __builtin_trap();
        if (!repeats && played.loopStart != first) __builtin_trap();
    }
    for (uint32_t s = 0; s < 256; ++s) {
        const SampleRecord& record = SampleTable[s];
        if (record.bufferStart >= SampleBufferSize || record.bufferLoop >= SampleBufferSize) __builtin_trap();
        const int32_t instrument = SourceToInstrument[s].load();
        if (instrument < 0 || instrument >= static_cast<int32_t>(InstrumentCount)) __builtin_trap();
    }
    CaptureConsoleOutput(nullptr);
    return 0;
}
