// The wave output device: opening and its messages, the block-size control,
// the ring and its wrap, the blocks the render pass writes, and the platform's
// WAV-file and ALSA devices.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "capture/loader.h"
#include "common/globals.h"
#include "devices/wave.h"
#include "dsp/event_log.h"
#include "platform/wav_file.h"
#include "platform/wave_out.h"
#include "render/cursor.h"
#include "render/render.h"
#include "tests/support/program_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wave_wait.h"

namespace {

// Drives the program's wave output from opening to close and checks the printed messages, the
// shared ring state and the bytes that reach a WAV file. An environment variable, set before the
// device is opened, picks a WAV file or an ALSA PCM as the sink. Render passes then fill the ring
// one buffer at a time, and each pass first waits until its buffer is done. File contents are read
// back only after the close. The ring, its headers and the output flags are globals, so the
// fixture resets program state around every test.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Assembles a little-endian field, lowest byte first: 00 7D 00 00 gives 0x7D00, or 32000. The
// count must not exceed 4, and the caller must know that the field lies inside the vector, because
// the index is not checked.
uint32_t Little(const std::vector<uint8_t>& bytes, size_t at, size_t count) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
    return value;
}

class WaveTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its directory.
        ASSERT_TRUE(temp_.ok());
        wavPath_ = dir_ + "/out.wav";
        // Variables inherited from the shell would otherwise choose the device for tests that set
        // none or only one of them.
        unsetenv("VARNOTEL_WAVE_FILE");
        unsetenv("VARNOTEL_ALSA_PCM");
        ResetProgramState();
    }
    void TearDown() override {
        ResetProgramState();
        unsetenv("VARNOTEL_WAVE_FILE");
        unsetenv("VARNOTEL_ALSA_PCM");
    }
    // Opens through the key path and returns what it printed.
    static std::string Open() {
        testing::internal::CaptureStdout();
        OpenWaveDevice();
        return testing::internal::GetCapturedStdout();
    }
    // GoogleTest allows one stdout capture at a time, so neither Open nor Close may be called
    // while a test is capturing stdout itself.
    static std::string Close() {
        testing::internal::CaptureStdout();
        CloseWave();
        return testing::internal::GetCapturedStdout();
    }
    void UseWavFile() { setenv("VARNOTEL_WAVE_FILE", wavPath_.c_str(), 1); }

    TempDir temp_{"wave_"};
    // A reference into temp_, which must stay declared first: members are initialised in
    // declaration order.
    const std::string& dir_ = temp_.path();
    std::string wavPath_;
};

TEST_F(WaveTest, OpeningTheWavFileDevicePrintsItsFullName) {
    UseWavFile();
    EXPECT_EQ(Open(), "Initializing wave audio...WAV file " + wavPath_ + "\r\n");
    EXPECT_TRUE(HasOutputs(OS::Wave));
    // Matches a thirtieth of a second at 32000 samples per second: 1066.67, cut to 1066.
    EXPECT_EQ(NominalPassSamples, 1066u);
    EXPECT_EQ(PassSamples, 1066u);
    EXPECT_EQ(WriteOffset, 0u);
    // Every buffer starts out done, so a wait for a buffer that was never written succeeds at
    // once.
    for (const WAVEHDR& header : WaveHeaders) EXPECT_NE(header.dwFlags.load() & WHDR_DONE, 0u);
    EXPECT_EQ(Close(), "Releasing wave audio device\r\n");
    EXPECT_FALSE(HasOutputs(OS::Wave));
    EXPECT_EQ(Close(), ""); // closed: nothing more
}

TEST_F(WaveTest, WithoutAnyDeviceOnlyTheOpeningWordsArePrinted) {
    setenv("VARNOTEL_ALSA_PCM", "varnotel_no_such_pcm", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Open(), "Initializing wave audio...");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // ALSA's own complaints are silenced
    EXPECT_FALSE(HasOutputs(OS::Wave));
}

TEST_F(WaveTest, AFileThatCannotBeCreatedFailsTheOpen) {
    // The directory "missing" is never created, so creating the file fails. Unlike the unknown PCM
    // name above, this ends in an error message.
    setenv("VARNOTEL_WAVE_FILE", (dir_ + "/missing/out.wav").c_str(), 1);
    EXPECT_EQ(Open(), "Initializing wave audio...Could not open wave audio !\r\n");
    EXPECT_FALSE(HasOutputs(OS::Wave));
}

TEST_F(WaveTest, StartUpOpensOnlyWhenWaveAudioIsRequested) {
    UseWavFile();
    // The same flag is the request before OpenWave and the result after it, so it has to be set
    // again for the second half.
    ClearOutputs(OS::Wave);
    testing::internal::CaptureStdout();
    OpenWave();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(HasOutputs(OS::Wave));
    SetOutputs(OS::Wave);
    testing::internal::CaptureStdout();
    OpenWave();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Initializing wave audio...WAV file " + wavPath_ + "\r\n");
    EXPECT_TRUE(HasOutputs(OS::Wave));
}

// The control aims at five done buffers; the first pass compares with 0. A
// frame's samples are its 2,133 ticks at the rate, the fraction carried: at
// 32 kHz 1,066 and 1,067 in turn.
TEST_F(WaveTest, BlockSizeFollowsTheDoneCount) {
    struct Case {
        uint32_t rate;
        std::vector<uint32_t> done;
        std::vector<uint32_t> sizes;
    };
    const Case cases[] = {
        {32000, {5, 5, 6, 4, 7, 3, 3}, {933, 1067, 1066, 1200, 1199, 1200, 933}},
        {32000, {8, 5}, {1199, 1200}},
        {32000, {6, 0}, {933, 1200}},
        {32000, {5, 5, 5, 5, 5, 5}, {933, 1067, 1066, 1067, 1066, 1067}},
        {5000, {4, 5, 5}, {146, 147, 166}},
        {64000, {7, 6, 2}, {2399, 2399, 2399}},
    };
    UseWavFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        ResetWave();
        DeviceRate = c.rate;
        Open();
        ASSERT_TRUE(HasOutputs(OS::Wave));
        QueuePrimed = true; // the control alone
        for (size_t pass = 0; pass < c.done.size(); ++pass) {
            for (uint32_t i = 0; i < WaveBufferCount; ++i) {
                if (i < c.done[pass])
                    WaveHeaders[i].dwFlags.fetch_or(WHDR_DONE);
                else
                    WaveHeaders[i].dwFlags.fetch_and(~WHDR_DONE);
            }
            EXPECT_EQ(BlockSize(), c.sizes[pass]) << "pass " << pass;
            EXPECT_EQ(PassSamples, c.sizes[pass]);
        }
        for (WAVEHDR& header : WaveHeaders) header.dwFlags.fetch_or(WHDR_DONE);
        Close();
    }
}

TEST_F(WaveTest, ClearedRingHoldsTheFormatsSilence) {
    UseWavFile();
    // The 16-bit round goes first because the loop sets Force8Bit but does not itself clear it.
    for (const bool eightBit : {false, true}) {
        SCOPED_TRACE(eightBit);
        ResetWave();
        if (eightBit) SetOutputs(OS::Force8Bit);
        // A stray byte planted before the open shows that opening clears the ring, rather than
        // finding it already silent.
        WaveRing[100] = 0x55;
        Open();
        ASSERT_TRUE(HasOutputs(OS::Wave));
        // 8-bit PCM is unsigned with its midpoint at 0x80, while 16-bit PCM is signed and rests at
        // 0.
        const uint8_t silence = eightBit ? 0x80 : 0x00;
        for (uint32_t i = 0; i < WaveRingBytes; ++i) ASSERT_EQ(WaveRing[i], silence) << i;
        Close();
    }
}

// Nine passes with no renderer on: the first is preceded by two frames of
// silence in buffers 0 and 1 (1,066 and 1,067 samples) and goes to buffer 2,
// then the buffers in order around the ring; every block is silence of
// PassSamples stereo frames.
TEST_F(WaveTest, PassesWriteSilentBlocksAroundTheRing) {
    UseWavFile();
    Open();
    ASSERT_TRUE(HasOutputs(OS::Wave));
    RenderInit();
    ClearFlags(GlobalFlags, GF::Audio); // RenderInit's default choice
    uint32_t bytes = 0;
    for (uint32_t pass = 0; pass < 9; ++pass) {
        const uint32_t buffer = (pass + 2) % WaveBufferCount;
        ASSERT_TRUE(WaitWaveBlockDone(buffer)) << pass;
        EXPECT_EQ(WriteOffset, pass == 0 ? 0 : buffer * WaveBufferBytes);
        PlayPosition.store(PlayPosition.load() + 2133);
        RenderPass();
        if (pass == 0) {
            EXPECT_EQ(PrimedSamples, 1066u + 1067u);
            EXPECT_EQ(PassSamples, 1066u) << "the third frame's share, on the control's target";
            bytes += 4 * PrimedSamples;
        }
        bytes += 4 * PassSamples;
        EXPECT_EQ(WaveHeaders[buffer].dwBufferLength, 4 * PassSamples);
        EXPECT_EQ(WriteOffset, buffer == 7 ? 0u : (buffer + 1) * WaveBufferBytes);
        EXPECT_EQ(RenderedPosition.load(), PlayPosition.load());
    }
    for (uint32_t i = 0; i < WaveBufferCount; ++i) ASSERT_TRUE(WaitWaveBlockDone(i));
    Close();
    const std::vector<uint8_t> file = ReadAll(wavPath_);
    ASSERT_EQ(file.size(), 44u + bytes);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    EXPECT_EQ(Little(file, 4, 4), 36u + bytes);
    EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(Little(file, 20, 2), 1u);     // PCM
    EXPECT_EQ(Little(file, 22, 2), 2u);     // stereo
    EXPECT_EQ(Little(file, 24, 4), 32000u);
    EXPECT_EQ(Little(file, 28, 4), 128000u);
    EXPECT_EQ(Little(file, 32, 2), 4u);
    EXPECT_EQ(Little(file, 34, 2), 16u);
    EXPECT_EQ(Little(file, 40, 4), bytes);
    for (size_t i = 44; i < file.size(); ++i) ASSERT_EQ(file[i], 0) << i;
}

// The tone through a whole pass into an 8-bit file: the block holds the
// converted mix, the same on both sides.
TEST_F(WaveTest, EightBitBlocksHoldTheConvertedMix) {
    UseWavFile();
    SetOutputs(OS::Force8Bit);
    Open();
    ASSERT_TRUE(HasOutputs(OS::Wave));
    RenderInit();
    ClearFlags(GlobalFlags, GF::Audio);
    TuneFrequency = 1000;
    StartTune();
    SetFlags(GlobalFlags, GF::Tune);
    RenderPass();
    const uint32_t samples = PassSamples;
    const uint32_t primed = PrimedSamples;
    ASSERT_TRUE(WaitWaveBlockDone(2));
    Close();
    const std::vector<uint8_t> file = ReadAll(wavPath_);
    ASSERT_EQ(file.size(), 44u + 2 * (primed + samples));
    EXPECT_EQ(Little(file, 34, 2), 8u);
    for (uint32_t k = 0; k < 2 * primed; ++k) ASSERT_EQ(file[44 + k], 0x80) << "silence ahead, " << k;
    for (uint32_t k = 0; k < samples; ++k) {
        const int32_t level = (SineTable[(32 * k) % 1024] * 128 >> 8) + 32768;
        ASSERT_EQ(file[44 + 2 * primed + 2 * k], level >> 8) << k;
        ASSERT_EQ(file[44 + 2 * primed + 2 * k + 1], level >> 8) << k;
    }
}

// ALSA's null PCM takes whatever it is given: the ALSA path end to end on a
// machine without sound hardware.
TEST_F(WaveTest, AlsaNullDeviceTakesTheBlocks) {
    setenv("VARNOTEL_ALSA_PCM", "null", 1);
    ASSERT_EQ(waveOutGetNumDevs(), 1u);
    EXPECT_EQ(Open(), "Initializing wave audio...ALSA null\r\n");
    ASSERT_TRUE(HasOutputs(OS::Wave));
    RenderInit();
    SetFlags(GlobalFlags, GF::Tune);
    StartTune();
    // Twelve passes go once round the eight buffers and reuse the first four.
    for (uint32_t pass = 0; pass < 12; ++pass) {
        ASSERT_TRUE(WaitWaveBlockDone(pass % WaveBufferCount)) << pass;
        PlayPosition.store(PlayPosition.load() + 2133);
        RenderPass();
    }
    for (uint32_t i = 0; i < WaveBufferCount; ++i) EXPECT_TRUE(WaitWaveBlockDone(i));
    EXPECT_EQ(Close(), "Releasing wave audio device\r\n");
}

TEST_F(WaveTest, PlatformRefusesWhatWin32Refuses) {
    UseWavFile();
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 32000, 64000, 2, 16, 0};
    HWAVEOUT handle = 0;
    ASSERT_EQ(waveOutOpen(&handle, 0, &format, 0, 0, WAVE_ALLOWSYNC), MMSYSERR_NOERROR);
    HWAVEOUT second = 0;
    // Only one handle can be open at a time, even when the second request goes through
    // WAVE_MAPPER.
    EXPECT_EQ(waveOutOpen(&second, WAVE_MAPPER, &format, 0, 0, 0), MMSYSERR_ALLOCATED);
    static uint8_t data[64] = {};
    WAVEHDR header{data, sizeof data, {0}};
    EXPECT_EQ(waveOutWrite(handle, &header, sizeof header), WAVERR_UNPREPARED);
    ASSERT_EQ(waveOutPrepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(handle, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutWrite(handle, &header, sizeof header), WAVERR_STILLPLAYING);
    // Reset hands the queued block back marked done, which is what lets the header be unprepared
    // next.
    EXPECT_EQ(waveOutReset(handle), MMSYSERR_NOERROR);
    EXPECT_NE(header.dwFlags.load() & WHDR_DONE, 0u);
    EXPECT_EQ(waveOutUnprepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(handle), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(handle), MMSYSERR_INVALHANDLE);
    WAVEFORMATEX bad = format;
    bad.wBitsPerSample = 12;
    // The first handle is closed by now, so the refusal comes from the 12-bit format and not from
    // a device in use.
    EXPECT_EQ(waveOutOpen(&handle, 0, &bad, 0, 0, 0), WAVERR_BADFORMAT);
}

// A producer that keeps blocks queued all the time (each one handed over the
// moment one is done, with seven more waiting: 105 ms of margin, so that a
// loaded machine, or a sanitizer's build, does not stall it past them) never lets
// the device's queue run dry: the WAV-file device plays all 300 on one clock,
// however late the feeder wakes for each, and the file holds them one after
// another.
TEST_F(WaveTest, AQueueThatNeverEmptiesNeverRestartsTheFileClock) {
    UseWavFile();
    constexpr uint32_t Frames = 480; // 15 ms at 32 kHz
    constexpr uint32_t Blocks = 300;
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 32000, 64000, 2, 16, 0};
    HWAVEOUT handle = 0;
    ASSERT_EQ(waveOutOpen(&handle, 0, &format, 0, 0, WAVE_ALLOWSYNC), MMSYSERR_NOERROR);
    static uint8_t data[WaveBufferCount][2 * Frames];
    WAVEHDR headers[WaveBufferCount];
    for (uint32_t i = 0; i < WaveBufferCount; ++i) {
        for (uint32_t k = 0; k < 2 * Frames; ++k) data[i][k] = static_cast<uint8_t>(i + 1);
        headers[i].lpData = data[i];
        headers[i].dwBufferLength = sizeof data[i];
        headers[i].dwFlags.store(0);
        ASSERT_EQ(waveOutPrepareHeader(handle, &headers[i], sizeof headers[i]), MMSYSERR_NOERROR);
    }
    for (uint32_t block = 0; block < Blocks; ++block) {
        WAVEHDR& header = headers[block % WaveBufferCount];
        if (block >= WaveBufferCount) {
            for (int wait = 0; (header.dwFlags.load() & WHDR_DONE) == 0 && wait < 5000; ++wait)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            ASSERT_NE(header.dwFlags.load() & WHDR_DONE, 0u) << "block " << block << " never played";
        }
        ASSERT_EQ(waveOutWrite(handle, &header, sizeof header), MMSYSERR_NOERROR) << block;
    }
    for (WAVEHDR& header : headers)
        for (int wait = 0; (header.dwFlags.load() & WHDR_DONE) == 0 && wait < 5000; ++wait)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_EQ(0u, WaveFileClockRestarts());
    for (WAVEHDR& header : headers) waveOutUnprepareHeader(handle, &header, sizeof header);
    ASSERT_EQ(waveOutClose(handle), MMSYSERR_NOERROR);
    EXPECT_EQ(ReadAll(wavPath_).size(), WavHeaderBytes + Blocks * 2 * Frames);
}

} // namespace

// A queue that runs dry for longer than the device's tolerance starts its
// clock again once, at the block that ends the gap; the first block starts it
// without counting.
TEST_F(WaveTest, AQueueThatRanDryRestartsTheFileClockOnce) {
    UseWavFile();
    constexpr uint32_t Frames = 160; // 5 ms at 32 kHz
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 32000, 64000, 2, 16, 0};
    HWAVEOUT handle = 0;
    ASSERT_EQ(waveOutOpen(&handle, 0, &format, 0, 0, WAVE_ALLOWSYNC), MMSYSERR_NOERROR);
    static uint8_t data[2][2 * Frames] = {};
    WAVEHDR headers[2];
    for (uint32_t i = 0; i < 2; ++i) {
        headers[i].lpData = data[i];
        headers[i].dwBufferLength = sizeof data[i];
        headers[i].dwFlags.store(0);
        ASSERT_EQ(waveOutPrepareHeader(handle, &headers[i], sizeof headers[i]), MMSYSERR_NOERROR);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // before the first block: no restart
    for (WAVEHDR& header : headers) {
        ASSERT_EQ(waveOutWrite(handle, &header, sizeof header), MMSYSERR_NOERROR);
        for (int wait = 0; (header.dwFlags.load() & WHDR_DONE) == 0 && wait < 5000; ++wait)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_NE(header.dwFlags.load() & WHDR_DONE, 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the queue runs dry
    }
    EXPECT_EQ(1u, WaveFileClockRestarts());
    for (WAVEHDR& header : headers) waveOutUnprepareHeader(handle, &header, sizeof header);
    ASSERT_EQ(waveOutClose(handle), MMSYSERR_NOERROR);
}
