// Arbitrary bytes as the sound memory and DSP registers: the scan, the
// identification and every decode must stay inside their tables. An input of
// 65,665 bytes fills RAM and DSP registers and gives one byte for the default
// patch; shorter ones are repeated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/samples.h"
#include "platform/console.h"
#include "spc700/cpu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string sink;
    sink.clear();
    CaptureConsoleOutput(&sink);

    ResetGlobals();
    ResetEventLog();
    ResetSampleState();
    ResetCpuState();
    std::memset(&CaptureImage, 0, sizeof CaptureImage);
    const size_t image = sizeof CaptureImage.ram + sizeof CaptureImage.dspRegisters;
    // A short input is repeated over the whole image, so that directory
    // entries and chains everywhere come from the input rather than from
    // zeros (a zero header never ends a chain, which makes every run slow).
    auto* bytes = reinterpret_cast<uint8_t*>(&CaptureImage);
    for (size_t at = 0; size > 0 && at < image; at += size)
        std::memcpy(bytes + at, data, size < image - at ? size : image - at);
    // Spare input bytes vary the options' defaults given to new instruments.
    if (size > image) DefaultPatch = data[image];

    ResetCpu(CaptureImage, ResetRegisters);
    ScanSamples();
    IdentifyUniqueSamples();
    IdentifyNewSamples();
    DecodeKnownSamples();
    // A chain without an end flag decodes up to 7,000 blocks, so besides the
    // known samples only a few sources chosen by the input are decoded again.
    for (size_t pick = 0; pick < 4 && pick < size; ++pick) DecodeSample(data[pick]);
    for (uint32_t s = 0; s < 256; ++s) {
        const SampleRecord& record = SampleTable[s];
        if (record.bufferStart >= SampleBufferSize || record.bufferLoop >= SampleBufferSize) __builtin_trap();
        const int32_t instrument = SourceToInstrument[s].load();
        if (instrument < 0 || instrument >= static_cast<int32_t>(InstrumentCount)) __builtin_trap();
    }
    CaptureConsoleOutput(nullptr);
    return 0;
}
