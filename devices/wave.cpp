// The wave output device: opening it in the chosen PCM format, the ring of
// eight buffers through which the render pass hands over one block a frame,
// the block-size control, and closing.
#include "devices/wave.h"

#include <cstring>

#include "common/globals.h"
#include "common/console_output.h"
#include "platform/files.h"

uint8_t WaveRing[WaveRingBytes];
uint32_t WriteOffset = 0;
uint32_t NominalPassSamples = 0;
uint32_t PassSamples = 0;
uint32_t PreviousDoneCount = 0;
uint32_t FrameSampleCarry = 0;
uint32_t PrimedSamples = 0;
bool QueuePrimed = false;
WAVEHDR WaveHeaders[WaveBufferCount];
HWAVEOUT WaveHandle = 0;
WAVEOUTCAPSA WaveCaps = {};

namespace {

constexpr uint32_t TargetDoneCount = 5; // three of the eight buffers queued
constexpr uint32_t NearlyEmptyCount = 7;
constexpr uint8_t EightBitSilence = 0x80;
constexpr uint32_t PlayClockRate = 64000; // PlayClock ticks per second

WAVEFORMATEX DeviceFormat() {
    const bool eightBit = HasOutputs(OS::Force8Bit);
    const uint16_t bytesPerSample = eightBit ? 1 : 2;
    // Stereo: the S-DSP's sound has two sides; the mono renderers sound on both.
    const uint16_t frameBytes = static_cast<uint16_t>(WaveChannels * bytesPerSample);
    return WAVEFORMATEX{WAVE_FORMAT_PCM, WaveChannels, DeviceRate, DeviceRate * frameBytes, frameBytes,
                        static_cast<uint16_t>(8 * bytesPerSample), 0};
}

// The WAV-file device's failed write, once: printed by whichever thread
// meets it first (the render pass, the opening or the closing).
void ReportFileFailure() {
    char message[FailureMessageSize];
    if (TakeWaveFileFailure(message, sizeof message)) PrintLine(message);
}

} // namespace

void OpenWave() {
    if (!HasOutputs(OS::Wave)) return;
    OpenWaveDevice();
}

namespace {

// The ring's buffers prepared for the device; false (the device closed) when
// one cannot be.
bool PrepareWaveHeaders(HWAVEOUT handle) {
    for (uint32_t i = 0; i < WaveBufferCount; ++i) {
        WAVEHDR& header = WaveHeaders[i];
        header.lpData = WaveRing + i * WaveBufferBytes;
        header.dwBufferLength = WaveBufferBytes;
        header.dwFlags.store(WHDR_DONE, std::memory_order_relaxed);
        if (waveOutPrepareHeader(handle, &header, sizeof header) != MMSYSERR_NOERROR) {
            waveOutClose(handle);
            PrintLine("Could not allocate buffer memory !??");
            return false;
        }
    }
    return true;
}

// The queue starts empty, a pass a thirtieth of a second.
void StartWaveQueue(HWAVEOUT handle) {
    WaveHandle = handle;
    NominalPassSamples = PassSamples = DeviceRate / 30;
    PreviousDoneCount = 0;
    FrameSampleCarry = 0;
    PrimedSamples = 0;
    QueuePrimed = false;
    WriteOffset = 0;
}

} // namespace

void OpenWaveDevice() {
    ClearOutputs(OS::Wave);
    PrintText("Initializing wave audio...");
    const uint32_t devices = waveOutGetNumDevs();
    if (devices == 0) return;
    const uint32_t deviceId = devices == 1 ? 0 : WAVE_MAPPER;
    const WAVEFORMATEX format = DeviceFormat();
    HWAVEOUT handle = 0;
    if (waveOutOpen(&handle, deviceId, &format, 0, 0, CALLBACK_NULL | WAVE_ALLOWSYNC) != MMSYSERR_NOERROR) {
        PrintLine("Could not open wave audio !");
        ReportFileFailure();
        return;
    }
    ClearRing();
    if (!PrepareWaveHeaders(handle)) return;
    StartWaveQueue(handle);
    waveOutGetDevCapsA(handle, &WaveCaps, sizeof WaveCaps);
    PrintLine(WaveCaps.szPname);
    SetOutputs(OS::Wave);
}

void ClearRing() {
    // 8-bit PCM is unsigned and rests at its midpoint 0x80, while 16-bit PCM is signed and rests
    // at 0.
    FillDeviceBuffer(WaveRing, HasOutputs(OS::Force8Bit) ? EightBitSilence : 0, sizeof WaveRing);
}

uint32_t WaveFrameBytes() { return WaveChannels * (HasOutputs(OS::Force8Bit) ? 1u : 2u); }

uint32_t NextFrameSamples() {
    // A frame lasts the NormalTempo ticks it advances: at 32 kHz 1,066.5
    // samples, taken as 1,066 and 1,067 in turn, so that the blocks hold the
    // frames' time exactly and the queue stays where the control aims.
    FrameSampleCarry += static_cast<uint32_t>(NormalTempo) * DeviceRate;
    const uint32_t samples = FrameSampleCarry / PlayClockRate;
    FrameSampleCarry %= PlayClockRate;
    return samples;
}

namespace {

// The first block after the open finds the device's queue empty; it is given
// PrimingBlocks frames of silence first, so that the song's blocks find the
// queue where the control aims and keep their frames' length from the start
// (filling the queue with blocks an eighth longer than their ticks would
// stretch the song's first second by some 80 ms). The device's latency,
// those two frames, is then constant from the first block on.
constexpr uint32_t PrimingBlocks = 2;

void PrimeQueue() {
    const bool eightBit = HasOutputs(OS::Force8Bit);
    for (uint32_t i = 0; i < PrimingBlocks; ++i) {
        PassSamples = NextFrameSamples();
        FillDeviceBuffer(WaveRing + WriteOffset, eightBit ? EightBitSilence : 0, PassSamples * WaveFrameBytes());
        SubmitBlock();
        PrimedSamples += PassSamples;
    }
    PreviousDoneCount = TargetDoneCount;
}

} // namespace

uint32_t BlockSize() {
    if (!QueuePrimed) {
        QueuePrimed = true;
        PrimeQueue();
    }
    uint32_t done = 0;
    for (const WAVEHDR& header : WaveHeaders)
        if ((header.dwFlags.load(std::memory_order_acquire) & WHDR_DONE) != 0) ++done;
    const uint32_t previous = PreviousDoneCount;
    PreviousDoneCount = done;
    const uint32_t nominal = NextFrameSamples();
    const uint32_t eighth = nominal >> 3;
    if (done >= NearlyEmptyCount || previous > TargetDoneCount)
        PassSamples = nominal + eighth;
    else if (previous == TargetDoneCount)
        PassSamples = nominal;
    else
        PassSamples = nominal - eighth;
    return PassSamples;
}

void SubmitBlock() {
    const uint32_t bytes = PassSamples * WaveFrameBytes();
    const uint32_t end = WriteOffset + bytes;
    WAVEHDR& header = WaveHeaders[(end / WaveBufferBytes) % WaveBufferCount];
    header.dwBufferLength = end % WaveBufferBytes;
    waveOutWrite(WaveHandle, &header, sizeof header);
    ReportFileFailure();
    WriteOffset += WaveBufferBytes;
    if (WriteOffset > LastWriteOffset) WriteOffset = 0;
}

void CloseWave() {
    if (!HasOutputs(OS::Wave)) return;
    ClearOutputs(OS::Wave);
    ClearRing();
    PrintLine("Releasing wave audio device");
    // The reset hands back the buffers still queued; a header cannot be unprepared while the
    // device holds it.
    waveOutReset(WaveHandle);
    for (WAVEHDR& header : WaveHeaders) waveOutUnprepareHeader(WaveHandle, &header, sizeof header);
    waveOutClose(WaveHandle);
    WaveHandle = 0;
    ReportFileFailure();
}

void ResetWave() {
    if (WaveHandle != 0) {
        waveOutReset(WaveHandle);
        for (WAVEHDR& header : WaveHeaders) waveOutUnprepareHeader(WaveHandle, &header, sizeof header);
        waveOutClose(WaveHandle);
        WaveHandle = 0;
    }
    ClearOutputs(OS::Wave);
    std::memset(WaveRing, 0, sizeof WaveRing);
    for (WAVEHDR& header : WaveHeaders) {
        header.lpData = nullptr;
        header.dwBufferLength = 0;
        header.dwFlags.store(0, std::memory_order_relaxed);
    }
    WriteOffset = 0;
    NominalPassSamples = PassSamples = PreviousDoneCount = FrameSampleCarry = PrimedSamples = 0;
    QueuePrimed = false;
    WaveCaps = WAVEOUTCAPSA{};
}
