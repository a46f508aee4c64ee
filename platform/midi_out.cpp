// MIDI-out services over the ALSA sequencer, or over capture devices listed in
// VARNOTEL_MIDI_DEVICES (machines without MIDI hardware, and tests).
#include "platform/midi_out.h"

#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "platform/files.h"
#include "platform/timing.h"

namespace {

// The three limits bound fixed arrays. Devices past the 64th are not listed, an open beyond eight
// is refused, and a capture path may hold 259 characters plus its terminator.
constexpr uint32_t MaxDevices = 64;
constexpr uint32_t MaxOpenDevices = 8;
constexpr uint32_t PathSize = 260;
constexpr const char* DeviceListVariable = "VARNOTEL_MIDI_DEVICES";
constexpr char BuiltInEntry[] = "builtin";

// Selects how an open device is reached. BuiltIn occurs only in the listing, because midiOutOpen
// refuses it, so Send and Release can treat every open device that is not Capture as Sequencer.
enum class Backend : uint8_t { Capture, Sequencer, BuiltIn };

// One row of the device list. Its index in Devices is the device number callers pass, so that
// number holds only until the next listing.
struct DeviceEntry {
    Backend backend;
    uint16_t technology;
    char name[MAXPNAMELEN];
    char path[PathSize]; // capture devices: the file the messages go to
    uint8_t client;      // sequencer devices: the port's address
    uint8_t port;
};

// An open device keeps its own copy of what it needs, so a fresh look at the
// device list does not disturb it.
struct OpenDevice {
    // The other fields count only while this is set; midiOutOpen sets it last and Release clears
    // it.
    bool inUse;
    Backend backend;
    FileHandle file;
    uint32_t openedAt; // MillisecondClock at the open
    uint8_t client;
    uint8_t port;
    char path[PathSize];
    // Word key >> 5, bit key & 31: key 60 is bit 28 of word 1. A bit does not count repeats, so
    // one note-off clears it however many note-ons came before.
    uint32_t notesOn[16][4]; // per channel, 128 bits: keys with a note-on outstanding
};

// Only the first DeviceCount rows are valid; later ones may still hold data from an earlier,
// longer listing.
DeviceEntry Devices[MaxDevices];
uint32_t DeviceCount = 0;
// Kept apart from DeviceCount because a listing that found nothing is still a listing and need not
// be repeated by midiOutOpen.
bool DevicesListed = false;
OpenDevice OpenDevices[MaxOpenDevices];

// Non-null only when the client and its output port were both created, so code that finds it set
// can rely on OwnClient and OwnPort.
snd_seq_t* Sequencer = nullptr;

// The layer is entered from both threads: a key on the main thread may list or
// open devices while the render thread sends to an open one, and a sequencer
// handle is not safe to share unguarded. Every entry point holds this lock.
std::mutex LayerLock;
int OwnClient = -1;
int OwnPort = -1;

// Replaces the ALSA library's default handler, which prints to stderr. The setting applies to the
// whole process.
void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

// Copies at most size - 1 characters and always terminates the result, cutting longer text short.
// The size must be at least 1. The source needs no terminator, which lets ListCaptureDevices copy
// pieces out of the middle of its list.
void CopyText(char* destination, uint32_t size, const char* source, uint32_t length) {
    if (length >= size) length = size - 1;
    std::memcpy(destination, source, length);
    destination[length] = '\0';
}

// ---- ALSA sequencer ----

bool OpenSequencer() {
    if (Sequencer != nullptr) return true;
    // Without the sequencer device there are simply no MIDI devices; ALSA is
    // not even asked, so that it prints nothing.
    if (access("/dev/snd/seq", F_OK) != 0) return false;
    snd_lib_error_set_handler(SilentAlsaErrors);
    if (snd_seq_open(&Sequencer, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) {
        Sequencer = nullptr;
        return false;
    }
    snd_seq_set_client_name(Sequencer, "Varnotel");
    OwnClient = snd_seq_client_id(Sequencer);
    // The READ and SUBS_READ capabilities let events flow out of this port to subscribers, which
    // the snd_seq_connect_to call in midiOutOpen depends on.
    OwnPort = snd_seq_create_simple_port(Sequencer, "Varnotel output",
                                         SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                         SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (OwnClient < 0 || OwnPort < 0) {
        snd_seq_close(Sequencer);
        Sequencer = nullptr;
        return false;
    }
    return true;
}

// The sequencer client is held only while a sequencer device is open (or a
// listing is being taken).
void ReleaseSequencerIfUnused() {
    if (Sequencer == nullptr) return;
    for (const OpenDevice& device : OpenDevices)
        if (device.inUse && device.backend == Backend::Sequencer) return;
    snd_seq_close(Sequencer);
    Sequencer = nullptr;
    OwnClient = -1;
    OwnPort = -1;
}

// A port may carry several type bits, and the first matching test wins: one marked both PORT and
// SOFTWARE becomes MOD_MIDIPORT, and one marked both HARDWARE and SYNTHESIZER becomes MOD_FMSYNTH.
uint16_t TechnologyOfPortType(unsigned int type) {
    if (type & SND_SEQ_PORT_TYPE_PORT) return MOD_MIDIPORT;
    if (type & (SND_SEQ_PORT_TYPE_SOFTWARE | SND_SEQ_PORT_TYPE_APPLICATION)) return MOD_SYNTH;
    if (type & (SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_HARDWARE)) return MOD_FMSYNTH;
    if (type & SND_SEQ_PORT_TYPE_SYNTHESIZER) return MOD_SYNTH;
    return 0; // a value no output seeks
}

// Walks every client and, within each, every port, appending a row for each port that accepts
// subscribed output. Without a sequencer it adds nothing.
void ListSequencerPorts() {
    if (!OpenSequencer()) return;
    snd_seq_client_info_t* clientInfo;
    snd_seq_port_info_t* portInfo;
    // Both records live on this function's stack, so no return path has to free them.
    snd_seq_client_info_alloca(&clientInfo);
    snd_seq_port_info_alloca(&portInfo);
    constexpr unsigned int writable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    // The query functions return the next higher number than the one stored, so -1 starts before
    // client 0. The port number is set back to -1 for each client for the same reason.
    snd_seq_client_info_set_client(clientInfo, -1);
    while (DeviceCount < MaxDevices && snd_seq_query_next_client(Sequencer, clientInfo) >= 0) {
        const int client = snd_seq_client_info_get_client(clientInfo);
        // Leaves out the system client, whose ports are the timer and announcements, and this
        // program's own client.
        if (client == SND_SEQ_CLIENT_SYSTEM || client == OwnClient) continue;
        snd_seq_port_info_set_client(portInfo, client);
        snd_seq_port_info_set_port(portInfo, -1);
        while (DeviceCount < MaxDevices && snd_seq_query_next_port(Sequencer, portInfo) >= 0) {
            // Both bits are required; a port that can be written but not subscribed to could not
            // be connected in midiOutOpen.
            if ((snd_seq_port_info_get_capability(portInfo) & writable) != writable) continue;
            DeviceEntry& entry = Devices[DeviceCount++];
            entry = {};
            entry.backend = Backend::Sequencer;
            entry.technology = TechnologyOfPortType(snd_seq_port_info_get_type(portInfo));
            const char* name = snd_seq_port_info_get_name(portInfo);
            if (name == nullptr) name = "";
            CopyText(entry.name, MAXPNAMELEN, name, static_cast<uint32_t>(std::strlen(name)));
            entry.client = static_cast<uint8_t>(client);
            entry.port = static_cast<uint8_t>(snd_seq_port_info_get_port(portInfo));
        }
    }
    // Closes the client opened for the listing, but keeps it when a sequencer device is still open
    // and sending through it.
    ReleaseSequencerIfUnused();
}

// Translates one channel message into an ALSA event and delivers it at once to the device's own
// address.
void SendSequencerMessage(const OpenDevice& device, uint8_t status, uint8_t data1, uint8_t data2) {
    if (Sequencer == nullptr) return;
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    const auto channel = static_cast<uint8_t>(status & 0x0F);
    switch (status & 0xF0) {
    case 0x80: snd_seq_ev_set_noteoff(&event, channel, data1, data2); break;
    case 0x90: snd_seq_ev_set_noteon(&event, channel, data1, data2); break;
    case 0xA0: snd_seq_ev_set_keypress(&event, channel, data1, data2); break;
    case 0xB0: snd_seq_ev_set_controller(&event, channel, data1, data2); break;
    case 0xC0: snd_seq_ev_set_pgmchange(&event, channel, data1); break;
    case 0xD0: snd_seq_ev_set_chanpress(&event, channel, data1); break;
    // The two 7-bit halves, low one first, form 0 to 16383, while ALSA wants a value centred on 0:
    // data bytes 00 and 40 hex give 8192 - 8192 = 0, no bend.
    case 0xE0: snd_seq_ev_set_pitchbend(&event, channel, (data1 | (data2 << 7)) - 8192); break;
    default: return; // system messages are not sent
    }
    snd_seq_ev_set_source(&event, static_cast<uint8_t>(OwnPort));
    snd_seq_ev_set_dest(&event, device.client, device.port);
    // Direct delivery skips the sequencer's queues, and snd_seq_event_output_direct below skips
    // the library's output buffer, so no drain call is needed.
    snd_seq_ev_set_direct(&event);
    snd_seq_event_output_direct(Sequencer, &event);
}

// ---- the built-in synthesizer ----

void ListBuiltInSynth() {
    if (DeviceCount >= MaxDevices) return;
    DeviceEntry& entry = Devices[DeviceCount++];
    entry = {};
    entry.backend = Backend::BuiltIn;
    entry.technology = MOD_SYNTH;
    CopyText(entry.name, MAXPNAMELEN, BuiltInSynthName, static_cast<uint32_t>(std::strlen(BuiltInSynthName)));
}

// The built-in synthesizer stands in for a system synthesizer only where the
// system has none.
void ListBuiltInSynthUnlessSystemHasOne() {
    for (uint32_t i = 0; i < DeviceCount; ++i)
        if (Devices[i].technology == MOD_SYNTH) return;
    ListBuiltInSynth();
}

// ---- capture devices ----

// Entries "technology:name:path", comma-separated; the path is the rest of the
// entry after the second colon. The entry "builtin" lists the built-in
// synthesizer in its place. Malformed entries are left out.
void ListCaptureDevices(const char* list) {
    const char* entry = list;
    while (*entry != '\0' && DeviceCount < MaxDevices) {
        const char* end = std::strchr(entry, ',');
        if (end == nullptr) end = entry + std::strlen(entry);
        // The searches stop at the entry's end, so an entry with too few colons cannot borrow one
        // from the next entry.
        const char* colon1 = static_cast<const char*>(std::memchr(entry, ':', static_cast<size_t>(end - entry)));
        const char* colon2 = colon1 == nullptr
                                 ? nullptr
                                 : static_cast<const char*>(std::memchr(colon1 + 1, ':', static_cast<size_t>(end - colon1 - 1)));
        // The length must match as well as the text, so a longer entry that merely begins with
        // this word is parsed as a capture device.
        if (static_cast<size_t>(end - entry) == sizeof BuiltInEntry - 1 &&
            std::memcmp(entry, BuiltInEntry, sizeof BuiltInEntry - 1) == 0) {
            ListBuiltInSynth();
            entry = *end == ',' ? end + 1 : end;
            continue;
        }
        uint32_t technology = 0;
        // The technology and the path must not be empty, though the name may be. An overlong path
        // rejects the entry, since a shortened one would name another file; an overlong name is
        // simply cut.
        bool valid = colon2 != nullptr && colon1 > entry && colon2 + 1 < end &&
                     static_cast<size_t>(end - colon2 - 1) < PathSize;
        for (const char* p = entry; valid && p < colon1; ++p) {
            if (*p < '0' || *p > '9') valid = false;
            else technology = technology * 10 + static_cast<uint32_t>(*p - '0');
            // Checked after each digit, so the loop ends before the 32-bit value could overflow:
            // at most 65535 * 10 + 9 is ever computed.
            if (technology > 0xFFFF) valid = false;
        }
        if (valid) {
            DeviceEntry& device = Devices[DeviceCount++];
            device = {};
            device.backend = Backend::Capture;
            device.technology = static_cast<uint16_t>(technology);
            CopyText(device.name, MAXPNAMELEN, colon1 + 1, static_cast<uint32_t>(colon2 - colon1 - 1));
            CopyText(device.path, PathSize, colon2 + 1, static_cast<uint32_t>(end - colon2 - 1));
        }
        // Steps over the comma, or stays on the terminator, which ends the loop.
        entry = *end == ',' ? end + 1 : end;
    }
}

// Number of data bytes that follow a status byte: program change (C0) and channel pressure (D0)
// take one, other channel messages two, and system messages from none to two.
uint32_t DataByteCount(uint8_t status) {
    if (status >= 0xF0) return status == 0xF2 ? 2 : (status == 0xF1 || status == 0xF3) ? 1 : 0;
    if (status >= 0xC0 && status < 0xE0) return 1;
    return 2;
}

void WriteCaptureMessage(const OpenDevice& device, uint8_t status, uint8_t data1, uint8_t data2) {
    char line[48];
    // Unsigned subtraction stays right when the clock wraps: opened at 4294967290 and read at 4,
    // it gives 10.
    const uint32_t elapsed = MillisecondClock() - device.openedAt;
    int length = 0;
    switch (DataByteCount(status)) {
    case 0: length = std::snprintf(line, sizeof line, "%u %02X\n", elapsed, status); break;
    case 1: length = std::snprintf(line, sizeof line, "%u %02X %02X\n", elapsed, status, data1); break;
    default: length = std::snprintf(line, sizeof line, "%u %02X %02X %02X\n", elapsed, status, data1, data2); break;
    }
    if (length > 0) WriteFile(device.file, line, static_cast<uint32_t>(length));
}

// ---- both ----

void ListDevices() {
    DeviceCount = 0;
    DevicesListed = true;
    const char* list = std::getenv(DeviceListVariable);
    if (list != nullptr) {
        ListCaptureDevices(list);
    } else {
        ListSequencerPorts();
        ListBuiltInSynthUnlessSystemHasOne();
    }
}

// Handles are slot numbers plus one, 1 to 8, leaving 0 for no device. Returns null for a handle
// out of range or a slot that is not open.
OpenDevice* DeviceOfHandle(HMIDIOUT handle) {
    if (handle == 0 || handle > MaxOpenDevices) return nullptr;
    OpenDevice& device = OpenDevices[handle - 1];
    return device.inUse ? &device : nullptr;
}

// Keeps notesOn in step with what is sent, so that midiOutReset knows which keys to release. A
// note-on with velocity 0 counts as a note-off, as MIDI defines it.
void Send(OpenDevice& device, uint8_t status, uint8_t data1, uint8_t data2) {
    const auto channel = static_cast<uint32_t>(status & 0x0F);
    const uint32_t key = data1 & 0x7Fu;
    const uint32_t bit = 1u << (key & 31);
    if ((status & 0xF0) == 0x90 && data2 != 0)
        device.notesOn[channel][key >> 5] |= bit;
    else if ((status & 0xF0) == 0x80 || (status & 0xF0) == 0x90)
        device.notesOn[channel][key >> 5] &= ~bit;
    if (device.backend == Backend::Capture)
        WriteCaptureMessage(device, status, data1, data2);
    else
        SendSequencerMessage(device, status, data1, data2);
}

// The order matters: the connection is undone while the address is still known, and the slot is
// cleared before ReleaseSequencerIfUnused, which would otherwise count this device as a user and
// keep the client open.
void Release(OpenDevice& device) {
    if (device.backend == Backend::Capture) CloseFile(device.file);
    else if (Sequencer != nullptr) snd_seq_disconnect_to(Sequencer, OwnPort, device.client, device.port);
    device = {};
    device.file = InvalidFile;
    ReleaseSequencerIfUnused();
}

} // namespace

MMRESULT midiOutGetDevCapsA(uint32_t deviceId, MIDIOUTCAPSA* caps, uint32_t capsSize) {
    const std::lock_guard<std::mutex> lock(LayerLock);
    if (caps == nullptr || capsSize < sizeof(MIDIOUTCAPSA)) return MMSYSERR_INVALPARAM;
    // Going through the devices from 0 upward thus refreshes the list once, and the higher numbers
    // then refer to that same listing.
    if (deviceId == 0 || !DevicesListed) ListDevices();
    if (deviceId >= DeviceCount) return MMSYSERR_BADDEVICEID;
    const DeviceEntry& device = Devices[deviceId];
    *caps = {};
    caps->wMid = 0xFFFF;
    caps->wPid = 0xFFFF;
    caps->vDriverVersion = 0x100;
    std::memcpy(caps->szPname, device.name, MAXPNAMELEN);
    caps->wTechnology = device.technology;
    caps->wVoices = 0;
    caps->wNotes = 0;
    caps->wChannelMask = 0xFFFF;
    return MMSYSERR_NOERROR;
}

MMRESULT midiOutOpen(HMIDIOUT* handle, uint32_t deviceId, uintptr_t, uintptr_t, uint32_t flags) {
    const std::lock_guard<std::mutex> lock(LayerLock);
    if (handle == nullptr) return MMSYSERR_INVALPARAM;
    *handle = 0;
    if (flags != CALLBACK_NULL) return MMSYSERR_INVALPARAM;
    // Unlike a capabilities query, opening device 0 does not refresh the list, so the number still
    // means the device the caller has looked up.
    if (!DevicesListed) ListDevices();
    if (deviceId >= DeviceCount) return MMSYSERR_BADDEVICEID;
    const DeviceEntry& entry = Devices[deviceId];
    if (entry.backend == Backend::BuiltIn) return MMSYSERR_NOTSUPPORTED;
    uint32_t slot = MaxOpenDevices;
    // One pass finds the first free slot and any earlier open of the same device. Devices are
    // matched by path or address, not number, because a new listing may have renumbered them.
    for (uint32_t i = 0; i < MaxOpenDevices; ++i) {
        const OpenDevice& open = OpenDevices[i];
        if (!open.inUse) {
            if (slot == MaxOpenDevices) slot = i;
        } else if (open.backend == entry.backend &&
                   (entry.backend == Backend::Capture ? std::strcmp(open.path, entry.path) == 0
                                                      : open.client == entry.client && open.port == entry.port)) {
            return MMSYSERR_ALLOCATED;
        }
    }
    if (slot == MaxOpenDevices) return MMSYSERR_ALLOCATED;

    OpenDevice& device = OpenDevices[slot];
    device = {};
    device.backend = entry.backend;
    device.file = InvalidFile;
    std::memcpy(device.path, entry.path, PathSize);
    device.client = entry.client;
    device.port = entry.port;
    // Until inUse is set below, a failed open leaves the slot free, and ReleaseSequencerIfUnused
    // does not count it when the connection fails.
    if (entry.backend == Backend::Capture) {
        device.file = CreateFileForWrite(entry.path);
        if (device.file == InvalidFile) return MMSYSERR_ERROR;
    } else {
        if (!OpenSequencer()) return MMSYSERR_ERROR;
        if (snd_seq_connect_to(Sequencer, OwnPort, entry.client, entry.port) < 0) {
            ReleaseSequencerIfUnused();
            return MMSYSERR_ERROR;
        }
    }
    device.openedAt = MillisecondClock();
    device.inUse = true;
    *handle = slot + 1;
    return MMSYSERR_NOERROR;
}

// The status is in the lowest byte: 0x7F3C90 is a note-on on channel 0, key 60, velocity 127. The
// top byte is ignored.
MMRESULT midiOutShortMsg(HMIDIOUT handle, uint32_t message) {
    const std::lock_guard<std::mutex> lock(LayerLock);
    OpenDevice* device = DeviceOfHandle(handle);
    if (device == nullptr) return MMSYSERR_INVALHANDLE;
    Send(*device, static_cast<uint8_t>(message), static_cast<uint8_t>(message >> 8),
         static_cast<uint8_t>(message >> 16));
    return MMSYSERR_NOERROR;
}

// Note-offs go through Send, which clears each key's bit, so a second reset sends only the
// all-notes-off messages.
MMRESULT midiOutReset(HMIDIOUT handle) {
    const std::lock_guard<std::mutex> lock(LayerLock);
    OpenDevice* device = DeviceOfHandle(handle);
    if (device == nullptr) return MMSYSERR_INVALHANDLE;
    for (uint32_t channel = 0; channel < 16; ++channel) {
        for (uint32_t key = 0; key < 128; ++key)
            if (device->notesOn[channel][key >> 5] & (1u << (key & 31)))
                Send(*device, static_cast<uint8_t>(0x80 + channel), static_cast<uint8_t>(key), 0);
    }
    for (uint32_t channel = 0; channel < 16; ++channel)
        Send(*device, static_cast<uint8_t>(0xB0 + channel), 0x7B, 0); // all notes off
    return MMSYSERR_NOERROR;
}

// Sends no note-offs; a caller that wants sounding notes ended calls midiOutReset first, while the
// handle is still valid.
MMRESULT midiOutClose(HMIDIOUT handle) {
    const std::lock_guard<std::mutex> lock(LayerLock);
    OpenDevice* device = DeviceOfHandle(handle);
    if (device == nullptr) return MMSYSERR_INVALHANDLE;
    Release(*device);
    return MMSYSERR_NOERROR;
}

// Takes no listing itself, so it answers false for every number until one has been taken.
bool midiOutIsBuiltIn(uint32_t deviceId) {
    const std::lock_guard<std::mutex> lock(LayerLock);
    return deviceId < DeviceCount && Devices[deviceId].backend == Backend::BuiltIn;
}

// With DevicesListed cleared, the next query or open reads the environment variable again.
void ResetMidiPlatform() {
    for (OpenDevice& device : OpenDevices)
        if (device.inUse) Release(device);
    DeviceCount = 0;
    DevicesListed = false;
}
