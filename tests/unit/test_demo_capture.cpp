// The generated demo capture: its samples decode to what the generator
// encoded, and its driver, run in the emulator, keys the tune's notes on and
// off at the ticks that demo_notes.txt gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture/loader.h"
#include "common/dsp_registers.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/samples.h"
#include "spc700/cpu.h"
#include "spc700/memory.h"
#include "tests/support/brr_encoder.h"
#include "tests/support/program_state.h"
#include "tools/demo_tune.h"

namespace {

// Checks the capture at two levels, its stored samples and its running driver. The sample test
// encodes the generator's waveforms afresh and compares the result with what the loader's memory
// decodes to. The driver tests read the event log, rebuild the register state at each tick from it
// and compare the keyed notes with the notes file and the tune table. The fixture loads the
// capture and resets the CPU before each test, so the tests share no progress.
const std::string DemoDir = VARNOTEL_DEMO_DIR;
const std::string DemoSpc = DemoDir + "/demo.spc";
const std::string DemoNotes = DemoDir + "/demo_notes.txt";

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

struct ExpectedNote {
    unsigned voice, key, start, length, sample;
};

struct NotesFile {
    std::vector<ExpectedNote> notes;
    uint32_t period = 0;
};

NotesFile ReadNotes() {
    NotesFile file;
    std::ifstream in(DemoNotes);
    std::string line;
    while (std::getline(in, line)) {
        // The prefix is nine characters long, so the number starts at index 9. This must come
        // before the skip below, which drops every line that starts with '#'.
        if (line.rfind("# period ", 0) == 0) file.period = static_cast<uint32_t>(std::stoul(line.substr(9)));
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        ExpectedNote n{};
        fields >> n.voice >> n.key >> n.start >> n.length >> n.sample;
        // Extraction fails when a line has fewer than five numbers, and such a line is left out.
        if (fields) file.notes.push_back(n);
    }
    return file;
}

class DemoCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here also keeps the test body from running, but TearDown still runs.
        if (!Exists(DemoSpc) || !Exists(DemoNotes))
            GTEST_SKIP() << "the demo capture " << DemoSpc << " (or its notes file) is missing: build the "
                         << "demo_capture target first";
        ResetProgramState();
        const Result loaded = LoadCaptureFile(DemoSpc.c_str());
        ASSERT_TRUE(loaded.ok) << (loaded.message ? loaded.message : "");
        ResetSampleState();
        // Needs the loaded image, so it comes after the load; a failed load returns at the
        // assertion above.
        ResetCpu(CaptureImage, ResetRegisters);
    }
    void TearDown() override { ResetProgramState(); }
};

TEST_F(DemoCapture, SamplesDecodeToTheEncodedWaveforms) {
    ScanSamples();
    for (uint8_t s = 0; s < demo::SourceCount; ++s) {
        const demo::SampleShape& shape = demo::Samples[s];
        const std::vector<int16_t> pcm = demo::SamplePcm(static_cast<demo::Source>(s));
        const BrrEncoding enc = EncodeBrr(pcm, {.loop = shape.loop, .loopBlock = shape.loopBlock});
        EXPECT_TRUE(SourceKnown.Has(s)) << shape.name << " is a valid sample";
        EXPECT_EQ(SampleTable[s].length, enc.blocks * 16) << shape.name;
        // A block holds 16 samples: 4 blocks looping from block 1 give length 64 and loop length
        // 48. One-shot samples expect 0.
        EXPECT_EQ(SampleTable[s].loopLength, shape.loop ? (enc.blocks - shape.loopBlock) * 16 : 0) << shape.name;
        EXPECT_GE(SampleTable[s].directoryEntry & 0xFFFF, 0x200u) << shape.name;

        DecodeSample(s);
        const SampleRecord& record = SampleTable[s];
        const int16_t* out = SampleBuffer + record.bufferStart;
        ASSERT_LE(record.bufferStart + enc.decoded.size(), SampleBufferSize);
        // The decoder must agree exactly with the encoder's own decoding. The loss against the
        // original waveform is bounded separately below.
        EXPECT_EQ(std::vector<int16_t>(out, out + enc.decoded.size()), enc.decoded) << shape.name;
        int32_t worst = 0;
        for (size_t i = 0; i < pcm.size(); ++i) worst = std::max(worst, std::abs(out[i] - pcm[i]));
        EXPECT_LE(worst, enc.maxError) << shape.name;
        EXPECT_LT(enc.maxError, 2048) << shape.name << " is encoded closely enough to be recognisable";
        // The loop point is a buffer position, not an offset: start 320 with loop block 2 gives
        // 352.
        const uint32_t loop = shape.loop ? record.bufferStart + 16 * shape.loopBlock : 0;
        EXPECT_EQ(record.bufferLoop, loop) << shape.name;
    }
}

// What the log says happened, per tick.
struct LoggedStep {
    uint8_t keyOn = 0;
    uint8_t keyOff = 0;
};

TEST_F(DemoCapture, DriverKeysTheNotesOnAndOffAtTheirTicks) {
    const NotesFile file = ReadNotes();
    ASSERT_FALSE(file.notes.empty());
    ASSERT_EQ(file.period, demo::TicksPerLoop);

    // Two passes of the loop and a little more.
    const uint32_t horizon = 2 * file.period;
    while (PlayClock.load() < horizon + demo::TicksPerStep) RunCycles(83200);
    ASSERT_LT(EventCount.load(), EventLogSize) << "the log did not fill";

    // Replay the log: the key-on and key-off masks at each tick, the key each
    // keyed-on voice starts with, and the pitch writes of sounding voices.
    uint8_t regs[128];
    // Registers that the driver never writes have no log entry, so the replay starts from the
    // capture's values.
    std::memcpy(regs, CaptureImage.dspRegisters, 128);
    std::map<uint32_t, LoggedStep> logged;
    std::map<std::pair<uint32_t, unsigned>, std::pair<int, unsigned>> started; // (tick, voice) -> key, source
    std::map<unsigned, std::vector<uint32_t>> pitchWrites;                    // voice -> ticks
    uint32_t time = 0;
    const uint32_t count = EventCount.load();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t e = EventLog[i];
        // Entries below the limit are time stamps; the others are register writes that belong to
        // the last stamp. Writes before the first stamp count as tick 0.
        if (e < TimeStampLimit) {
            EXPECT_GT(e, time) << "time stamps increase";
            time = e;
            continue;
        }
        // The low byte is the register and the next one the value: 0xFF00054C writes 5 to 0x4C,
        // keying on voices 0 and 2.
        const uint8_t reg = static_cast<uint8_t>(e);
        const uint8_t value = static_cast<uint8_t>(e >> 8);
        // The run overshoots the horizon, and a write exactly on it already belongs to the third
        // pass.
        if (time >= horizon) break;
        if (reg == DspRegister::KeyOn) {
            logged[time].keyOn |= value;
            for (unsigned v = 0; v < 8; ++v) {
                if ((value >> v & 1) == 0) continue;
                // Reads the registers as they stand at this entry, so pitch and source count only
                // if logged before the key-on.
                const uint8_t* voice = regs + VoiceRegister(static_cast<int>(v), DspRegister::VoiceVolumeLeft);
                const uint32_t pitch = voice[DspRegister::VoicePitchLow] | voice[DspRegister::VoicePitchHigh] << 8;
                started[{time, v}] = {demo::KeyOfPitch(pitch), voice[DspRegister::VoiceSource]};
            }
        } else if (reg == DspRegister::KeyOff) {
            logged[time].keyOff |= value;
        } else {
            regs[reg] = value;
            // Registers 0x12 and 0x13 are voice 1's pitch bytes. Each byte written counts as one
            // entry, even within one tick.
            if ((reg & 0x0F) == 2 || (reg & 0x0F) == 3) pitchWrites[reg >> 4].push_back(time);
        }
    }

    std::map<uint32_t, LoggedStep> expected;
    for (uint32_t pass = 0; pass < 2; ++pass)
        for (const ExpectedNote& n : file.notes) {
            const uint32_t on = n.start + pass * file.period, off = on + n.length;
            expected[on].keyOn = static_cast<uint8_t>(expected[on].keyOn | 1u << n.voice);
            // With a period of 100, a note at 10 lasting 90 ends its second pass at 200, where the
            // replay has stopped, so no key-off is expected.
            if (off < horizon) expected[off].keyOff = static_cast<uint8_t>(expected[off].keyOff | 1u << n.voice);
            const auto it = started.find({on, n.voice});
            ASSERT_NE(it, started.end()) << "voice " << n.voice << " keyed on at " << on;
            EXPECT_EQ(it->second.first, static_cast<int>(n.key)) << "key of voice " << n.voice << " at " << on;
            EXPECT_EQ(it->second.second, n.sample) << "source of voice " << n.voice << " at " << on;
        }
    for (const auto& [tick, step] : expected) {
        // A tick missing from the log reads as empty masks here, which fails the comparison.
        EXPECT_EQ(logged[tick].keyOn, step.keyOn) << "key-ons at tick " << tick;
        EXPECT_EQ(logged[tick].keyOff, step.keyOff) << "key-offs at tick " << tick;
    }
    // The reverse direction: catches ticks with key writes where the notes file has none.
    for (const auto& [tick, step] : logged)
        EXPECT_TRUE(expected.count(tick)) << "unexpected key-on " << int(step.keyOn) << " / key-off "
                                          << int(step.keyOff) << " at tick " << tick;

    // The sliding notes change pitch while they sound, and no other note does.
    for (const demo::Note& n : demo::Tune) {
        const uint32_t on = n.start * demo::TicksPerStep, off = on + n.length * demo::TicksPerStep;
        size_t during = 0;
        // Both ends are excluded, so the pitch set at the key-on or for a following note is not
        // counted. Only the first pass is examined.
        for (uint32_t t : pitchWrites[n.voice]) during += t > on && t < off;
        // One pitch change may log one byte or both, hence a range: a slide of 2 steps needs 6 to
        // 16 writes.
        const size_t least = n.slide != 0 ? 4u * n.length - 2 : 0;
        const size_t most = n.slide != 0 ? 8u * n.length : 0;
        EXPECT_GE(during, least) << "pitch writes of voice " << int(n.voice) << " at step " << n.start;
        EXPECT_LE(during, most) << "pitch writes of voice " << int(n.voice) << " at step " << n.start;
    }
}

TEST_F(DemoCapture, StartsWithAVoiceKeyedOnAtTickZero) {
    ASSERT_GE(EventCount.load(), 1u);
    uint8_t atZero = 0;
    for (const demo::Note& n : demo::Tune)
        if (n.start == 0) atZero = static_cast<uint8_t>(atZero | 1u << n.voice);
    ASSERT_NE(atZero, 0);
    // No cycles are run in this test, so the key-on must already be the first log entry after
    // SetUp, with no time stamp before it.
    EXPECT_EQ(EventLog[0], 0xFF00004Cu | static_cast<uint32_t>(atZero) << 8);
    EXPECT_EQ(CaptureImage.dspRegisters[DspRegister::SourceDirectory], 0x04) << "DIR";
}

} // namespace
