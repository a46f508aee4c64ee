// Arbitrary bytes as an instrument map: every line is taken or reported, the
// map never holds more than its capacity, every entry it holds is in range,
// and applying it to an instrument keeps the instrument's fields in range.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dsp/instrument_map.h"
#include "dsp/instruments.h"
#include "platform/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string sink;
    sink.clear();
    CaptureConsoleOutput(&sink);
    ResetInstrumentMap();
    const uint32_t limited = size < MapFileLimit ? static_cast<uint32_t>(size) : MapFileLimit;
    const uint32_t taken = ParseInstrumentMap(reinterpret_cast<const char*>(data), limited, "fuzz.instruments");
    CaptureConsoleOutput(nullptr);
    if (taken != InstrumentMapCount || InstrumentMapCount > MapCapacity) __builtin_trap();
    for (uint32_t i = 0; i < InstrumentMapCount; ++i) {
        const MapEntry& entry = InstrumentMap[i];
        if (entry.length >= 100000 || entry.loopLength >= 100000 || entry.program > 127 || entry.drumKey > 127 ||
            (entry.channel > 15 && entry.channel != NoChannelOverride) || entry.velocityScale > 1024 ||
            entry.transposeCents < -13900 || entry.transposeCents > 13900)
            __builtin_trap();
        if ((entry.settings & MapSetting::Program) != 0 && (entry.settings & MapSetting::Drum) != 0) __builtin_trap();
        if (FindMapEntry(entry.length, entry.loopLength, entry.checksum) != &entry) __builtin_trap();
        Instrument instrument;
        instrument.length = entry.length;
        instrument.loopLength = entry.loopLength;
        instrument.checksum = entry.checksum;
        instrument.patch.store(0);
        instrument.drumKey = 0;
        ApplyInstrumentMap(instrument);
        if (instrument.patch.load() > 255) __builtin_trap();
    }
    return 0;
}
