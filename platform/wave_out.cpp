// Wave-out on Linux: one device, an ALSA PCM or a WAV file, fed by a thread
// of its own that plays the queued headers in order.
#include "platform/wave_out.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/wav_file.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class DeviceKind { None, Alsa, WavFile };

constexpr uint32_t QueueCapacity = 64;
constexpr unsigned AlsaLatencyMicroseconds = 50000; // about one and a half blocks of 33 ms
constexpr int AlsaWaitMilliseconds = 20;            // how often a blocked write looks at a reset
constexpr uint32_t StagingBytes = 8192;
// The WAV-file device takes a block when its time on the device's clock is
// up; a block handed over later than that by less than this (the feeder wakes
// a little late, the render pass is a little slow) plays on from where the
// clock stands, as a sound card's buffer would. Only a gap longer than this,
// in which the queue ran dry, starts the clock again from now.
constexpr auto WavFileRestartGap = std::chrono::milliseconds(5);

struct WaveDevice {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread feeder;
    HWAVEOUT handle = 0;
    HWAVEOUT lastHandle = 0;
    DeviceKind kind = DeviceKind::None;
    WAVEFORMATEX format = {};
    char name[WAVE_PNAMELEN] = {};
    // The queue of headers, in the order they were written.
    WAVEHDR* queue[QueueCapacity] = {};
    uint32_t head = 0;
    uint32_t count = 0;
    WAVEHDR* current = nullptr; // the header the feeder is playing
    bool stopping = false;
    bool resetting = false;
    std::atomic<bool> abort{false};
    // ALSA.
    snd_pcm_t* pcm = nullptr;
    // WAV file: the play clock starts at clockStart with framesSinceStart
    // frames played since; it starts with the first block, and again only
    // after the queue ran dry (the feeder found no block waiting). A block the
    // feeder itself takes late, with the queue full, keeps the clock.
    OutputFile file;
    Clock::time_point clockStart;
    uint64_t framesSinceStart = 0;
    bool clockRunning = false;
    bool queueRanDry = false;
    std::atomic<uint32_t> clockRestarts{0};
    // The feeder's private copy of the part of a buffer it is playing.
    uint8_t staging[StagingBytes] = {};
};

WaveDevice Wave;

void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

void SilenceAlsa() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(SilentAlsaErrors); });
}

const char* WaveFilePath() {
    const char* path = std::getenv("VARNOTEL_WAVE_FILE");
    return path != nullptr && path[0] != '\0' ? path : nullptr;
}

const char* AlsaPcmName() {
    const char* name = std::getenv("VARNOTEL_ALSA_PCM");
    return name != nullptr && name[0] != '\0' ? name : "default";
}

// A name too long for the field is cut and still ends in a zero.
void CopyName(char* out, const char* prefix, const char* rest) {
    std::snprintf(out, WAVE_PNAMELEN, "%s%s", prefix, rest);
}

// The device present now: the WAV file when one is named, else an ALSA PCM
// that opens.
DeviceKind PresentDevice() {
    if (WaveFilePath() != nullptr) return DeviceKind::WavFile;
    SilenceAlsa();
    snd_pcm_t* probe = nullptr;
    // Non-blocking, so that a PCM in use by others fails at once instead of holding up the caller;
    // it then counts as no device.
    if (snd_pcm_open(&probe, AlsaPcmName(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return DeviceKind::None;
    snd_pcm_close(probe);
    return DeviceKind::Alsa;
}

void PresentName(DeviceKind kind, char* out) {
    if (kind == DeviceKind::WavFile)
        CopyName(out, "WAV file ", WaveFilePath());
    else
        CopyName(out, "ALSA ", AlsaPcmName());
}

bool ValidFormat(const WAVEFORMATEX* format) {
    // The block align must agree with the other fields (2 channels of 16 bits: 4). With the lower
    // bound on the rate, this keeps the later divisions by frame size and by rate away from zero.
    return format != nullptr && format->wFormatTag == WAVE_FORMAT_PCM && (format->nChannels == 1 || format->nChannels == 2) &&
           (format->wBitsPerSample == 8 || format->wBitsPerSample == 16) && format->nSamplesPerSec >= 1000 &&
           format->nSamplesPerSec <= 384000 && format->nBlockAlign == format->nChannels * format->wBitsPerSample / 8;
}

uint32_t FrameBytes() { return Wave.format.nBlockAlign; }

WavFormat FileFormat() { return {Wave.format.nChannels, Wave.format.nSamplesPerSec, Wave.format.wBitsPerSample}; }

// Play time of a number of frames at the opened rate: 11025 frames at 44100 Hz give 250000000 ns,
// a quarter of a second.
Clock::duration FramesDuration(uint64_t frames) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
        static_cast<int64_t>(frames * 1000000000ull / Wave.format.nSamplesPerSec)));
}

bool PlayPartToPcm(uint8_t* shared, uint32_t bytes);

// Plays one buffer; false when a reset cut it short.
bool PlayToPcm(uint8_t* shared, uint32_t bytes) {
    for (uint32_t done = 0; done < bytes;) {
        // 10000 bytes go out as 8192 and 1808. The staging size is a multiple of each frame size
        // ValidFormat admits (1, 2 or 4 bytes), so a split does not fall inside a frame.
        const uint32_t part = std::min(bytes - done, StagingBytes);
        if (!PlayPartToPcm(shared + done, part)) return false;
        done += part;
    }
    return true;
}

bool PlayPartToPcm(uint8_t* shared, uint32_t bytes) {
    // The part is copied once before the loop, so a retry after a full buffer or an underrun sends
    // the same bytes even if the program has refilled the shared buffer meanwhile.
    CopyFromDeviceBuffer(Wave.staging, shared, bytes);
    const uint8_t* data = Wave.staging;
    snd_pcm_uframes_t frames = bytes / FrameBytes();
    while (frames > 0) {
        // Looked at on each turn; as a wait below lasts at most 20 ms, a reset does not have to
        // sit out the rest of the block.
        if (Wave.abort.load(std::memory_order_acquire)) return false;
        const snd_pcm_sframes_t written = snd_pcm_writei(Wave.pcm, data, frames);
        // The PCM was opened non-blocking: its buffer is full, so wait for room and try again. A
        // wait that times out returns 0 and just leads to another look at abort.
        if (written == -EAGAIN) {
            const int ready = snd_pcm_wait(Wave.pcm, AlsaWaitMilliseconds);
            if (ready < 0 && snd_pcm_recover(Wave.pcm, ready, 1) < 0) return true; // the block is lost
            continue;
        }
        if (written < 0) {
            // Underruns (the queue ran dry) and suspends are recovered.
            if (snd_pcm_recover(Wave.pcm, static_cast<int>(written), 1) < 0) return true;
            continue;
        }
        // ALSA may take fewer frames than offered: when 500 of 800 four-byte frames are taken,
        // data moves on by 2000 bytes and 300 frames remain.
        data += static_cast<uint32_t>(written) * FrameBytes();
        frames -= static_cast<snd_pcm_uframes_t>(written);
    }
    return true;
}

bool PlayToFile(uint8_t* shared, uint32_t bytes) {
    const uint32_t frames = bytes / FrameBytes();
    {
        std::unique_lock<std::mutex> lock(Wave.mutex);
        const Clock::time_point now = Clock::now();
        // After the queue ran dry the device starts again from now.
        if (!Wave.clockRunning) {
            Wave.clockStart = now;
            Wave.framesSinceStart = 0;
            Wave.clockRunning = true;
        } else if (Wave.queueRanDry && Wave.clockStart + FramesDuration(Wave.framesSinceStart) + WavFileRestartGap < now) {
            Wave.clockStart = now;
            Wave.framesSinceStart = 0;
            Wave.clockRestarts.fetch_add(1, std::memory_order_relaxed);
        }
        Wave.queueRanDry = false;
        const Clock::time_point played = Wave.clockStart + FramesDuration(Wave.framesSinceStart + frames);
        if (Wave.changed.wait_until(lock, played, [] { return Wave.resetting || Wave.stopping; })) return false;
        Wave.framesSinceStart += frames;
    }
    // The block is taken when its time is up, so a ring cleared meanwhile
    // (the pause key) is heard as silence, as on a sound card. After a failed
    // write the recording stops; the device goes on taking blocks.
    const uint32_t whole = frames * FrameBytes();
    for (uint32_t done = 0; done < whole && !OutputHasFailed(Wave.file);) {
        const uint32_t part = std::min(whole - done, StagingBytes);
        CopyFromDeviceBuffer(Wave.staging, shared + done, part);
        WriteOutput(Wave.file, Wave.staging, part);
        done += part;
    }
    return true;
}

void MarkDone(WAVEHDR* header) {
    // INQUEUE goes first and DONE is set with release, so a program that sees DONE through an
    // acquire load also sees INQUEUE cleared and may queue the header again.
    header->dwFlags.fetch_and(~WHDR_INQUEUE, std::memory_order_relaxed);
    header->dwFlags.fetch_or(WHDR_DONE, std::memory_order_release);
}

void Feed() {
    std::unique_lock<std::mutex> lock(Wave.mutex);
    for (;;) {
        if (Wave.count == 0 || Wave.resetting) Wave.queueRanDry = true;
        Wave.changed.wait(lock, [] { return Wave.stopping || (Wave.count > 0 && !Wave.resetting); });
        if (Wave.stopping) return;
        WAVEHDR* header = Wave.queue[Wave.head];
        Wave.current = header;
        lock.unlock();
        const bool played = Wave.kind == DeviceKind::Alsa ? PlayToPcm(header->lpData, header->dwBufferLength)
                                                          : PlayToFile(header->lpData, header->dwBufferLength);
        lock.lock();
        Wave.current = nullptr;
        if (played && !Wave.resetting) {
            Wave.head = (Wave.head + 1) % QueueCapacity;
            --Wave.count;
            MarkDone(header);
        }
        Wave.changed.notify_all();
    }
}

bool OpenPcm(const WAVEFORMATEX& format) {
    SilenceAlsa();
    if (snd_pcm_open(&Wave.pcm, AlsaPcmName(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
        Wave.pcm = nullptr;
        return false;
    }
    // PCM samples are unsigned at 8 bits and signed little-endian at 16, the same layout as in a
    // WAV file.
    const snd_pcm_format_t sampleFormat = format.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
    // The 1 lets ALSA resample when the hardware does not offer the rate.
    if (snd_pcm_set_params(Wave.pcm, sampleFormat, SND_PCM_ACCESS_RW_INTERLEAVED, format.nChannels,
                           format.nSamplesPerSec, 1, AlsaLatencyMicroseconds) < 0) {
        snd_pcm_close(Wave.pcm);
        Wave.pcm = nullptr;
        return false;
    }
    return true;
}

bool OpenWavFile() {
    if (!StartWavFile(Wave.file, WaveFilePath(), FileFormat(), 0)) return false;
    Wave.clockStart = Clock::now();
    Wave.framesSinceStart = 0;
    Wave.clockRunning = false;
    Wave.queueRanDry = false;
    Wave.clockRestarts.store(0, std::memory_order_relaxed);
    return true;
}

bool ValidHeader(HWAVEOUT handle, const WAVEHDR* header, uint32_t headerSize) {
    return handle != 0 && handle == Wave.handle && header != nullptr && headerSize >= sizeof(WAVEHDR);
}

} // namespace

void FillDeviceBuffer(uint8_t* data, uint8_t value, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i) std::atomic_ref<uint8_t>(data[i]).store(value, std::memory_order_relaxed);
}

void CopyFromDeviceBuffer(uint8_t* destination, uint8_t* data, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i)
        destination[i] = std::atomic_ref<uint8_t>(data[i]).load(std::memory_order_relaxed);
}

uint32_t waveOutGetNumDevs() { return PresentDevice() == DeviceKind::None ? 0 : 1; }

MMRESULT waveOutOpen(HWAVEOUT* handle, uint32_t deviceId, const WAVEFORMATEX* format, uintptr_t, uintptr_t,
                     uint32_t) {
    if (handle == nullptr) return MMSYSERR_INVALPARAM;
    *handle = 0;
    if (deviceId != 0 && deviceId != WAVE_MAPPER) return MMSYSERR_BADDEVICEID;
    if (!ValidFormat(format)) return WAVERR_BADFORMAT;
    const std::lock_guard<std::mutex> lock(Wave.mutex);
    if (Wave.handle != 0) return MMSYSERR_ALLOCATED;
    Wave.kind = WaveFilePath() != nullptr ? DeviceKind::WavFile : DeviceKind::Alsa;
    // Must be set before the open below, since OpenWavFile takes the file's format from here.
    Wave.format = *format;
    Wave.format.cbSize = 0;
    const bool opened = Wave.kind == DeviceKind::WavFile ? OpenWavFile() : OpenPcm(*format);
    if (!opened) {
        const MMRESULT failure = Wave.kind == DeviceKind::WavFile ? MMSYSERR_ERROR : MMSYSERR_NODRIVER;
        Wave.kind = DeviceKind::None;
        return failure;
    }
    PresentName(Wave.kind, Wave.name);
    Wave.head = Wave.count = 0;
    Wave.current = nullptr;
    Wave.stopping = Wave.resetting = false;
    Wave.abort.store(false);
    Wave.handle = ++Wave.lastHandle;
    // Started last, with the queue and flags already cleared. The mutex is still held, so the
    // feeder cannot look at them until this call returns.
    Wave.feeder = std::thread(Feed);
    *handle = Wave.handle;
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header, uint32_t headerSize) {
    const std::lock_guard<std::mutex> lock(Wave.mutex);
    if (!ValidHeader(handle, header, headerSize)) return MMSYSERR_INVALHANDLE;
    if (header->lpData == nullptr) return MMSYSERR_INVALPARAM;
    // Preparing only sets the flag that waveOutWrite asks for; the buffer itself is neither read
    // nor copied.
    header->dwFlags.fetch_or(WHDR_PREPARED, std::memory_order_relaxed);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header, uint32_t headerSize) {
    const std::lock_guard<std::mutex> lock(Wave.mutex);
    if (!ValidHeader(handle, header, headerSize)) return MMSYSERR_INVALHANDLE;
    const uint32_t flags = header->dwFlags.load(std::memory_order_relaxed);
    if ((flags & WHDR_PREPARED) == 0) return WAVERR_UNPREPARED;
    // A full queue gives the same code as a header queued twice: in both cases the caller has to
    // wait for a buffer to finish.
    if ((flags & WHDR_INQUEUE) != 0 || Wave.count == QueueCapacity) return WAVERR_STILLPLAYING;
    header->dwFlags.store((flags & ~WHDR_DONE) | WHDR_INQUEUE, std::memory_order_relaxed);
    // The free slot after the last header, wrapping round: head 62 with 3 queued gives 65 % 64 =
    // 1.
    Wave.queue[(Wave.head + Wave.count) % QueueCapacity] = header;
    ++Wave.count;
    Wave.changed.notify_all();
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutReset(HWAVEOUT handle) {
    std::unique_lock<std::mutex> lock(Wave.mutex);
    if (handle == 0 || handle != Wave.handle) return MMSYSERR_INVALHANDLE;
    Wave.resetting = true;
    // Both signals are needed: resetting ends the timed wait of the WAV file device, abort ends
    // the PCM write loop, which does not take the mutex.
    Wave.abort.store(true, std::memory_order_release);
    Wave.changed.notify_all();
    // The wait releases the mutex, which the feeder needs in order to clear current. With nothing
    // playing it passes at once.
    Wave.changed.wait(lock, [] { return Wave.current == nullptr; });
    // Oldest first, beginning with the header that was cut short, which the feeder left at head.
    for (; Wave.count > 0; --Wave.count) {
        MarkDone(Wave.queue[Wave.head]);
        Wave.head = (Wave.head + 1) % QueueCapacity;
    }
    // The feeder is idle and waits for the lock: the PCM is ours here.
    if (Wave.kind == DeviceKind::Alsa) {
        // Drop throws away the frames ALSA still holds and stops the PCM; prepare makes it ready
        // for the next write.
        snd_pcm_drop(Wave.pcm);
        snd_pcm_prepare(Wave.pcm);
    }
    Wave.resetting = false;
    Wave.abort.store(false, std::memory_order_release);
    Wave.changed.notify_all();
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header, uint32_t headerSize) {
    const std::lock_guard<std::mutex> lock(Wave.mutex);
    if (!ValidHeader(handle, header, headerSize)) return MMSYSERR_INVALHANDLE;
    // The queue holds the caller's pointer, so a header has to stay prepared until it is done or
    // reset.
    if ((header->dwFlags.load(std::memory_order_relaxed) & WHDR_INQUEUE) != 0) return WAVERR_STILLPLAYING;
    header->dwFlags.fetch_and(~WHDR_PREPARED, std::memory_order_relaxed);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT handle) {
    {
        const std::lock_guard<std::mutex> lock(Wave.mutex);
        if (handle == 0 || handle != Wave.handle) return MMSYSERR_INVALHANDLE;
        // count includes the header being played, so callers let the queue run out or call
        // waveOutReset first.
        if (Wave.count > 0) return WAVERR_STILLPLAYING;
        Wave.stopping = true;
        Wave.changed.notify_all();
    }
    // Joined without the mutex: the feeder must take it to see stopping, and holding it here would
    // lock both threads up.
    Wave.feeder.join();
    const std::lock_guard<std::mutex> lock(Wave.mutex);
    if (Wave.kind == DeviceKind::Alsa) {
        // Frames still in the ALSA buffer are dropped, not played out.
        snd_pcm_drop(Wave.pcm);
        snd_pcm_close(Wave.pcm);
        Wave.pcm = nullptr;
    } else {
        FinishWavFile(Wave.file, FileFormat());
    }
    Wave.kind = DeviceKind::None;
    Wave.handle = 0;
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetDevCapsA(uintptr_t deviceOrHandle, WAVEOUTCAPSA* caps, uint32_t capsSize) {
    if (caps == nullptr || capsSize < sizeof(WAVEOUTCAPSA)) return MMSYSERR_INVALPARAM;
    char name[WAVE_PNAMELEN];
    {
        const std::lock_guard<std::mutex> lock(Wave.mutex);
        // An open handle is tried before the device number. The test against 0 is needed because
        // Wave.handle is 0 while nothing is open, and 0 then means the first device.
        if (deviceOrHandle != 0 && deviceOrHandle == Wave.handle) {
            std::memcpy(name, Wave.name, sizeof name);
        } else if (deviceOrHandle == 0 || deviceOrHandle == WAVE_MAPPER) {
            const DeviceKind kind = PresentDevice();
            if (kind == DeviceKind::None) return MMSYSERR_BADDEVICEID;
            PresentName(kind, name);
        } else {
            return MMSYSERR_BADDEVICEID;
        }
    }
    *caps = WAVEOUTCAPSA{};
    std::memcpy(caps->szPname, name, sizeof caps->szPname);
    caps->szPname[WAVE_PNAMELEN - 1] = '\0';
    caps->vDriverVersion = 0x0100;
    caps->wChannels = 2;
    return MMSYSERR_NOERROR;
}

uint32_t WaveFileClockRestarts() { return Wave.clockRestarts.load(std::memory_order_relaxed); }

bool TakeWaveFileFailure(char* message, uint32_t size) { return TakeOutputFailure(Wave.file, message, size); }

void ResetWaveOutPlatform() {
    HWAVEOUT handle;
    {
        const std::lock_guard<std::mutex> lock(Wave.mutex);
        // Copied out under the lock and then released, because the two calls below take the same
        // non-recursive mutex. The reset comes first since close refuses while headers are queued.
        handle = Wave.handle;
    }
    if (handle == 0) return;
    waveOutReset(handle);
    waveOutClose(handle);
}
