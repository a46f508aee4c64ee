// Arbitrary bytes as the sound memory and DSP registers, a few sources keyed
// on with envelope registers and pitches from the input, and instrument
// tunings and drum keys from it: the SoundFont built from them must parse back
// with our own strict reader. Short inputs are repeated over the image.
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
#include "render/midi/sound_font.h"
#include "spc700/cpu.h"
#include "spc700/memory.h"
#include "tests/support/sound_font_reader.h"

namespace {
uint8_t Image[SoundFontImageLimit];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string sink;
    sink.clear();
    CaptureConsoleOutput(&sink);

    ResetGlobals();
    ResetEventLog();
    ResetSampleState();
    ResetCpuState();
    ResetSoundFont();
    std::memset(&CaptureImage, 0, sizeof CaptureImage);
    const size_t image = sizeof CaptureImage.ram + sizeof CaptureImage.dspRegisters;
    auto* bytes = reinterpret_cast<uint8_t*>(&CaptureImage);
    for (size_t at = 0; size > 0 && at < image; at += size)
        std::memcpy(bytes + at, data, size < image - at ? size : image - at);

    ResetCpu(CaptureImage, ResetRegisters); // keys on what the registers hold keyed on
    ScanSamples();
    IdentifyNewSamples();
    CaptureNewInstruments();
    // Up to eight more key-ons, each from five input bytes: voice and source,
    // ADSR1, ADSR2, GAIN, pitch; with a tuning and drum key for an instrument.
    for (size_t k = 0; k < 8 && 5 * k + 5 <= size; ++k) {
        const uint8_t* p = data + 5 * k;
        const unsigned voice = p[0] & 7u;
        uint8_t* v = DspRegisters + 16 * voice;
        v[2] = p[4];
        v[3] = static_cast<uint8_t>(p[4] >> 2);
        v[4] = static_cast<uint8_t>(p[0] ^ p[3]);
        v[5] = p[1];
        v[6] = p[2];
        v[7] = p[3];
        KeyOn(static_cast<uint8_t>(1u << voice));
        IdentifyNewSamples();
        CaptureNewInstruments();
        Instrument& instrument = InstrumentTable[1 + (p[1] % 16)];
        instrument.frequency16 = static_cast<uint32_t>(p[2]) << 24 | static_cast<uint32_t>(p[3]) << 8 | p[4];
        instrument.transposeCents = static_cast<int8_t>(p[0]) * 20;
        instrument.drumKey = (p[2] & 3) == 0 ? p[4] : 0;
    }

    const uint32_t length = BuildSoundFontImage(Image, sizeof Image);
    if (length == 0) __builtin_trap(); // the limit holds every image
    ParsedSoundFont font;
    std::string error;
    if (!ParseSoundFont(Image, length, font, error)) __builtin_trap();
    if (font.samples.size() > SoundFontGeneration()) __builtin_trap();
    CaptureConsoleOutput(nullptr);
    return 0;
}
