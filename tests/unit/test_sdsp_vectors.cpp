// Plays every capture of the S-DSP vectors (sdsp-vectors/) through the chip,
// fed with the register writes its program makes at their clocks, and
// compares the output with the expected WAV sample for sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sdsp/sdsp.h"

namespace {

const std::filesystem::path VectorFolder = std::filesystem::path(VARNOTEL_SHARED_DIR) / "sdsp-vectors";

// The plain SPC layout: RAM at $100, the DSP registers at $10100.
constexpr size_t SpcRamOffset = 0x100;
// The 128 registers follow the 64 KB of RAM directly: $100 + $10000 = $10100.
constexpr size_t SpcRegistersOffset = 0x10100;
// The expected samples are taken to start right after a 44-byte header; the chunks are not parsed.
constexpr size_t WavHeaderSize = 44;
// The expected WAVs start with 4 samples before the chip's first.
constexpr size_t WavLeadIn = 4;

// A path that cannot be opened gives an empty vector, which the size assertions in the test then
// catch.
std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each line holds a decimal clock, then a hexadecimal address and value: "1200 4c 01" becomes a
// write of $01 to $4C at clock 1200. A line without all three is skipped, and a missing file gives
// no writes at all.
std::vector<SDspWrite> ReadWrites(const std::filesystem::path& path) {
    std::vector<SDspWrite> writes;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long clock;
        unsigned address, value;
        if (std::sscanf(line.c_str(), "%llu %x %x", &clock, &address, &value) == 3)
            writes.push_back({clock, static_cast<uint8_t>(address), static_cast<uint8_t>(value)});
    }
    return writes;
}

struct Rendering {
    std::vector<int16_t> samples; // L, R interleaved
};

// The capture must reach to the end of its registers, which the caller asserts. The RAM is copied
// because the chip writes its echo into it.
Rendering Render(const std::vector<uint8_t>& spc, const std::vector<SDspWrite>& writes, size_t stereoSamples) {
    std::vector<uint8_t> ram(spc.begin() + SpcRamOffset, spc.begin() + SpcRamOffset + 0x10000);
    SDsp dsp;
    ResetSDsp(dsp, spc.data() + SpcRegistersOffset);
    Rendering rendering;
    // There is room for one stereo sample more than asked for. The final resize keeps what the run
    // reports, so a wrong count shows up in the caller's size check.
    rendering.samples.resize(2 * (stereoSamples + 1));
    uint64_t end = stereoSamples * SDspClocksPerSample;
    SDspRunResult result = RunSDspWithWrites(dsp, ram.data(), writes.data(), writes.size(), end, rendering.samples.data());
    rendering.samples.resize(2 * static_cast<size_t>(result.samples));
    return rendering;
}

TEST(SDspVectors, EveryVectorMatchesSampleForSample) {
    if (!std::filesystem::is_directory(VectorFolder))
        GTEST_SKIP() << "the S-DSP test vectors are missing: " << VectorFolder.string() << " (NAME.spc, NAME.wav, NAME.writes.txt)";
    std::vector<std::filesystem::path> captures;
    for (const auto& entry : std::filesystem::directory_iterator(VectorFolder))
        if (entry.path().extension() == ".spc") captures.push_back(entry.path());
    // The directory iterator gives no fixed order; sorting keeps the order of the failures the
    // same between runs.
    std::sort(captures.begin(), captures.end());
    ASSERT_FALSE(captures.empty()) << "no .spc in " << VectorFolder.string();

    for (const auto& capture : captures) {
        const std::string name = capture.stem().string();
        SCOPED_TRACE(name);
        std::vector<uint8_t> spc = ReadFile(capture);
        std::vector<uint8_t> wav = ReadFile(VectorFolder / (name + ".wav"));
        // These two bounds keep the register pointer inside the capture and the subtraction of the
        // lead-in below from wrapping.
        ASSERT_GE(spc.size(), SpcRegistersOffset + 128);
        ASSERT_GT(wav.size(), WavHeaderSize + 4 * WavLeadIn);
        // A stereo sample is 4 bytes: a WAV of 4,060 bytes holds 1,004 samples, of which 1,000 are
        // compared.
        size_t expectedSamples = (wav.size() - WavHeaderSize) / 4 - WavLeadIn;
        Rendering rendering = Render(spc, ReadWrites(VectorFolder / (name + ".writes.txt")), expectedSamples);
        ASSERT_EQ(rendering.samples.size(), 2 * expectedSamples);

        // The differences are only counted and the first one described, so that a bad capture
        // gives one message and not thousands.
        size_t differing = 0;
        std::ostringstream first;
        for (size_t i = 0; i < 2 * expectedSamples; ++i) {
            // i counts single values, left and right in turn, so the lead-in is 8 values: i = 0
            // reads bytes 60 and 61.
            size_t at = WavHeaderSize + 2 * (i + 2 * WavLeadIn);
            // Little-endian bytes; the cast brings the sign back, so FF FF is -1.
            auto expected = static_cast<int16_t>(wav[at] | wav[at + 1] << 8);
            if (rendering.samples[i] == expected) continue;
            if (differing++ == 0)
                first << "first difference at sample " << i / 2 << " (WAV sample " << i / 2 + WavLeadIn << "), "
                      << (i % 2 ? "right" : "left") << ": " << rendering.samples[i] << ", expected " << expected;
        }
        EXPECT_EQ(differing, 0u) << name << ": " << differing << " of " << 2 * expectedSamples
                                 << " values differ; " << first.str();
    }
}

} // namespace
