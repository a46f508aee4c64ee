// Arbitrary bytes as the sound memory and DSP registers: the scan, the
// identification and every decode must stay inside their tables. Inputs are
// up to 65,665 bytes (RAM, DSP registers, one byte for the default patch):
// run with -max_len=65665.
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
    std::memcpy(&CaptureImage, data, size < image ? size : image);
    // Spare input bytes vary the options' defaults given to new instruments.
    if (size > image) DefaultPatch = data[image];

    ResetCpu();
    ScanSamples();
    IdentifyUniqueSamples();
    IdentifyNewSamples();
    DecodeKnownSamples();
    for (uint32_t s = 0; s < 256; ++s) {
        DecodeSample(s);
        const SampleRecord& record = SampleTable[s];
        if (record.bufferStart >= SampleBufferSize || record.bufferLoop >= SampleBufferSize) __builtin_trap();
        const int32_t instrument = SourceToInstrument[s].load();
        if (instrument < 0 || instrument >= static_cast<int32_t>(InstrumentCount)) __builtin_trap();
    }
    CaptureConsoleOutput(nullptr);
    return 0;
}
