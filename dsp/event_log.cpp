// The DSP register file as the driver writes it, and the event log.
//
// Every write of the DSP data port is dispatched through a table of 128
// handlers. Only key-on, key-off and the pitch of keyed-on voices reach the
// log (with auto also what the loudness and echo of sounding notes follow);
// everything else is stored (or, for ENDX, dropped). The log is written on
// the thread that runs the SPC700 and read by the render thread and the MIDI
// export without a lock: an entry is stored before the EventCount that covers
// it is published (release), and is not rewritten: only a batch conversion
// moves the entries its readers still need to the log's beginning, between
// two runs of the emulation and under RenderLock (DropEventLogBefore).
#include "dsp/event_log.h"

#include "dsp/dsp_writes.h"

#include <array>
#include <cstring>

#include "common/globals.h"
#include "dsp/note_levels.h"
#include "dsp/played_samples.h"
#include "dsp/played_style.h"
#include "spc700/memory.h"

uint8_t LoggedRegisters[128];
alignas(64) uint32_t EventLog[EventLogSize];
std::atomic<uint32_t> EventCount{0};
std::atomic<uint32_t> LastEventTime{0};
SourceSet SourceUsed;
SourceSet SourceKnown;
FirstKeyOn SourceFirstKeyOn[256];

namespace {

constexpr uint32_t RegisterEntry = 0xFF000000u;
constexpr uint32_t LastSlot = EventLogSize - 1;

// Set once the log is closed; the writer alone reads it. EventCount is
// EventLogSize after a closing of a full log, but a closing at the clock limit
// (below) leaves it lower, so the closed state is kept on its own.
bool Closed = false;

// With auto, changes of a keyed-on voice within SettleTicks of its key-on are
// logged as pitch changes are. KeyOnClock is the PlayClock of each voice's
// latest key-on.
uint32_t KeyOnClock[8];
// The source each voice's latest key-on played for the first time, whose
// first-key-on envelope the voice's settling writes still give; -1: none.
int16_t FirstPlayOfVoice[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

uint8_t& KeyOnState() { return DspRegisters[DspRegister::KeyOn]; }
uint8_t& KeyOffState() { return DspRegisters[DspRegister::KeyOff]; }

bool KeyedOn(unsigned voice) { return (KeyOnState() >> voice & 1u) != 0; }

uint8_t VoiceRegisterValue(unsigned voice, DspRegister::Name name) {
    return DspRegisters[VoiceRegister(static_cast<int>(voice), name)];
}

// The voice's 14-bit pitch as the register file holds it.
uint32_t VoicePitch(unsigned voice) {
    return VoiceRegisterValue(voice, DspRegister::VoicePitchLow) |
           (VoiceRegisterValue(voice, DspRegister::VoicePitchHigh) & PitchHighBits) << 8u;
}

const uint8_t* VoiceRegisters(unsigned voice) {
    return &DspRegisters[VoiceRegister(static_cast<int>(voice), DspRegister::VoiceVolumeLeft)];
}

constexpr uint32_t MakeRegisterEntry(uint8_t reg, uint8_t previous, uint8_t value) {
    return RegisterEntry | uint32_t{previous} << 16 | uint32_t{value} << 8 | reg;
}

// Writes the closing key-off of every voice still keyed on at slot, then
// publishes count. The key states themselves stay as they are.
void CloseLog(uint32_t slot, uint32_t count) {
    EventLog[slot] = MakeRegisterEntry(DspRegister::KeyOff, 0, KeyOnState());
    LastEventTime.store(LastEventTime.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    EventCount.store(count, std::memory_order_release);
    Closed = true;
}

// Appends one entry, or closes the log when only the last slot is left; the
// entry is then dropped, like every one after it. Returns whether it went in.
bool WriteEntry(uint32_t entry) {
    if (Closed) return false;
    const uint32_t count = EventCount.load(std::memory_order_relaxed);
    if (count >= LastSlot) {
        CloseLog(LastSlot, EventLogSize);
        return false;
    }
    EventLog[count] = entry;
    EventCount.store(count + 1, std::memory_order_release);
    return true;
}

void NoCatchUp() {}

// PlayClock at the running instruction.
[[gnu::noinline]] uint32_t CurrentClock() {
    CatchUpPlayClock();
    return PlayClock.load(std::memory_order_relaxed);
}

// Writes a time stamp when PlayClock has moved since the newest one.
//
// A stamp must stay below TimeStampLimit, or readers would take it for a
// register entry, and the stamps must rise strictly. So a stamp due at
// ClockCloseLimit or later (about 18 hours of emulated time), or below the
// newest stamp (the clock wrapped), closes the log instead: the closing
// key-off goes into the next free slot and nothing is logged after it. The
// silence rule of the play loop then ends the emulation.
void StampIfNeeded() {
    if (Closed) return;
    const uint32_t clock = CurrentClock();
    const uint32_t last = LastEventTime.load(std::memory_order_relaxed);
    if (clock == last) return;
    if (clock >= ClockCloseLimit || clock < last) {
        const uint32_t count = EventCount.load(std::memory_order_relaxed);
        CloseLog(count < LastSlot ? count : LastSlot, count < LastSlot ? count + 1 : EventLogSize);
        return;
    }
    if (WriteEntry(clock)) LastEventTime.store(clock, std::memory_order_release);
}

void LogRegister(uint8_t reg, uint8_t previous, uint8_t value) { WriteEntry(MakeRegisterEntry(reg, previous, value)); }

// With auto the notes of each source are watched for the choice of its GM program.
bool Styled() { return (GlobalFlags.load(std::memory_order_relaxed) & GF::AutoInstruments) != 0; }

// P(L) and P(H): a change of a keyed-on voice is logged now, one of a voice
// keyed off waits for its next key-on.
void WritePitch(uint8_t reg, uint8_t value) {
    const uint8_t old = DspRegisters[reg];
    if (old == value) return;
    DspRegisters[reg] = value;
    const auto voice = static_cast<unsigned>(VoiceOfRegister(reg));
    if (!KeyedOn(voice)) return;
    if (Styled()) NoteStylePitch(static_cast<uint8_t>(voice), VoicePitch(voice), PlayClock.load(std::memory_order_relaxed));
    LoggedRegisters[reg] = value;
    StampIfNeeded();
    LogRegister(reg, old, value);
}

void WritePitchHigh(uint8_t reg, uint8_t value) { WritePitch(reg, static_cast<uint8_t>(value & PitchHighBits)); }
void WriteKeyOn(uint8_t, uint8_t value) { KeyOn(value); }
void WriteKeyOff(uint8_t, uint8_t value) { KeyOff(value); }
void WriteIgnored(uint8_t, uint8_t) {}
void WriteStored(uint8_t reg, uint8_t value) { StoreShared(DspRegisters[reg], value); }

// The voice's latest key-on plays source for the first time: the source's
// envelope and pitch as they stand, for its identification.
void NoteFirstPlay(unsigned voice, uint8_t source) {
    SourceUsed.Add(source);
    FirstPlayOfVoice[voice] = source;
    SourceFirstKeyOn[source] = {VoiceRegisterValue(voice, DspRegister::VoiceAdsr1),
                                VoiceRegisterValue(voice, DspRegister::VoiceAdsr2),
                                VoiceRegisterValue(voice, DspRegister::VoiceGain),
                                static_cast<uint16_t>(VoicePitch(voice)),
                                KeyOnClock[voice]};
    SourceKnown.Add(source);
    SetFlags(ReplayFlags, RF::NewSample);
}

// VOL(L), VOL(R) and SRCN: stored; with auto a change of a keyed-on voice is
// logged too, of SRCN within SettleTicks of its key-on (a newly heard source
// is then identified like a keyed-on one, with the voice's registers).
void LogVoiceSetting(uint8_t reg, uint8_t value);

void WriteVoiceSetting(uint8_t reg, uint8_t value) {
    StoreShared(DspRegisters[reg], value);
    if (!KeyedOn(static_cast<unsigned>(VoiceOfRegister(reg))) || value == LoggedRegisters[reg]) return;
    if ((GlobalFlags.load(std::memory_order_relaxed) & GF::AutoInstruments) == 0) return;
    LogVoiceSetting(reg, value);
}

// The rest of WriteVoiceSetting, apart so that the stores that log nothing
// stay a short leaf.
[[gnu::noinline]] void LogVoiceSetting(uint8_t reg, uint8_t value) {
    const auto voice = static_cast<unsigned>(VoiceOfRegister(reg));
    const uint32_t now = CurrentClock();
    // Volumes are followed for as long as the note sounds (expression).
    const bool source = VoiceRegisterName(reg) == DspRegister::VoiceSource;
    if (source && now - KeyOnClock[voice] >= SettleTicks) return;
    StampIfNeeded();
    LogRegister(reg, LoggedRegisters[reg], value);
    LoggedRegisters[reg] = value;
    if (!source) {
        if (now - KeyOnClock[voice] < SettleTicks) NoteKeyOnLevel(VoiceRegisters(voice), KeyOnClock[voice]);
        return;
    }
    NoteStyleSource(static_cast<uint8_t>(voice), value, now);
    if (!SourceUsed.Has(value)) NoteFirstPlay(voice, value);
    NotePlayedSource(value, KeyOnClock[voice]);
}

// ADSR1, ADSR2 and GAIN: stored; a write within EnvelopeSettleTicks of a
// key-on that played its source for the first time gives that source's
// envelope; with auto a change of a keyed-on voice is logged.
void WriteVoiceEnvelope(uint8_t reg, uint8_t value) {
    StoreShared(DspRegisters[reg], value);
    const auto voice = static_cast<unsigned>(VoiceOfRegister(reg));
    if (!KeyedOn(voice)) return;
    const int16_t first = FirstPlayOfVoice[voice];
    if (first >= 0 && CurrentClock() - KeyOnClock[voice] < EnvelopeSettleTicks) {
        FirstKeyOn& keyOn = SourceFirstKeyOn[first];
        const DspRegister::Name name = VoiceRegisterName(reg);
        (name == DspRegister::VoiceAdsr1 ? keyOn.adsr1 : name == DspRegister::VoiceAdsr2 ? keyOn.adsr2 : keyOn.gain) = value;
    }
    if (!Styled() || value == LoggedRegisters[reg]) return;
    StampIfNeeded();
    LogRegister(reg, LoggedRegisters[reg], value);
    LoggedRegisters[reg] = value;
    // Stamped, PlayClock stands at the write.
    NoteStyleEnvelope(reg, value, PlayClock.load(std::memory_order_relaxed));
    if (PlayClock.load(std::memory_order_relaxed) - KeyOnClock[voice] < SettleTicks)
        NoteKeyOnLevel(VoiceRegisters(voice), KeyOnClock[voice]);
}

// EON, EVOL(L), EVOL(R) and EFB: stored; with auto a change is logged.
void WriteEchoSetting(uint8_t reg, uint8_t value) {
    StoreShared(DspRegisters[reg], value);
    if (!Styled() || value == LoggedRegisters[reg]) return;
    StampIfNeeded();
    LogRegister(reg, LoggedRegisters[reg], value);
    LoggedRegisters[reg] = value;
}

using DspHandler = void (*)(uint8_t reg, uint8_t value);

constexpr std::array<DspHandler, 128> MakeDspHandlers() {
    std::array<DspHandler, 128> table{};
    for (auto& handler : table) handler = WriteStored;
    for (int v = 0; v < 8; ++v) {
        table[VoiceRegister(v, DspRegister::VoicePitchLow)] = WritePitch;
        table[VoiceRegister(v, DspRegister::VoicePitchHigh)] = WritePitchHigh;
        table[VoiceRegister(v, DspRegister::VoiceVolumeLeft)] = WriteVoiceSetting;
        table[VoiceRegister(v, DspRegister::VoiceVolumeRight)] = WriteVoiceSetting;
        table[VoiceRegister(v, DspRegister::VoiceSource)] = WriteVoiceSetting;
        table[VoiceRegister(v, DspRegister::VoiceAdsr1)] = WriteVoiceEnvelope;
        table[VoiceRegister(v, DspRegister::VoiceAdsr2)] = WriteVoiceEnvelope;
        table[VoiceRegister(v, DspRegister::VoiceGain)] = WriteVoiceEnvelope;
    }
    for (const uint8_t reg : {DspRegister::EchoEnable, DspRegister::EchoVolumeLeft, DspRegister::EchoVolumeRight, DspRegister::EchoFeedback}) table[reg] = WriteEchoSetting;
    table[DspRegister::KeyOn] = WriteKeyOn;
    table[DspRegister::KeyOff] = WriteKeyOff;
    table[DspRegister::VoiceEnd] = WriteIgnored;
    return table;
}
constexpr std::array<DspHandler, 128> DspHandlers = MakeDspHandlers();

// A key-on logs the voice's registers that changed since they were last
// logged, as they stand at it: the first VoiceRegisterCount, with auto the
// envelope registers too.
void LogKeyOnRegisters(unsigned voice, bool styled) {
    const unsigned base = VoiceRegister(static_cast<int>(voice), DspRegister::VoiceVolumeLeft);
    const unsigned logged = styled ? DspRegister::VoiceGain + 1u : VoiceRegisterCount;
    for (unsigned r = base; r < base + logged; ++r) {
        const uint8_t current = DspRegisters[r];
        if (current == LoggedRegisters[r]) continue;
        LogRegister(static_cast<uint8_t>(r), LoggedRegisters[r], current);
        LoggedRegisters[r] = current;
    }
}

// One voice of a key-on: its time, its registers, its source (and with auto
// its level and style).
void KeyOnVoice(unsigned v, bool styled) {
    KeyOnClock[v] = CurrentClock();
    LogKeyOnRegisters(v, styled);
    const uint8_t source = VoiceRegisterValue(v, DspRegister::VoiceSource);
    FirstPlayOfVoice[v] = -1;
    if (!SourceUsed.Has(source)) NoteFirstPlay(v, source);
    NotePlayedSource(source, KeyOnClock[v]);
    if (styled) NoteKeyOnLevel(VoiceRegisters(v), KeyOnClock[v]);
    if (styled) NoteStyleKeyOn(static_cast<uint8_t>(v), source, VoicePitch(v), KeyOnClock[v]);
}

} // namespace

void (*CatchUpPlayClock)() = NoCatchUp;

void WriteDspRegister(uint8_t reg, uint8_t value) { DspHandlers[reg & 0x7Fu](reg & 0x7Fu, value); }

void KeyOn(uint8_t mask) {
    if (mask == 0) return;
    StampIfNeeded();
    const uint8_t again = mask & KeyOnState();
    if (again != 0) LogRegister(DspRegister::KeyOff, 0, again); // retrigger of voices still keyed on
    const bool styled = Styled();
    KeyOnState() |= mask;
    KeyOffState() &= static_cast<uint8_t>(~mask);
    for (unsigned v = 0; v < 8; ++v)
        if ((mask >> v & 1u) != 0) KeyOnVoice(v, styled);
    LogRegister(DspRegister::KeyOn, 0, mask);
}

void KeyOff(uint8_t mask) {
    const uint8_t off = mask & KeyOnState();
    if (off == 0) return;
    KeyOnState() &= static_cast<uint8_t>(~off);
    KeyOffState() |= off;
    if (Styled()) NoteStyleKeyOff(off, PlayClock.load(std::memory_order_relaxed));
    StampIfNeeded();
    LogRegister(DspRegister::KeyOff, 0, off);
}

void StartCapture() {
    StartDspWriteLog(DspRegisters);
    std::memcpy(LoggedRegisters, DspRegisters, sizeof LoggedRegisters);
    DspRegisters[DspRegister::VoiceEnd] = 0;
    const uint8_t keyedOn = KeyOnState();
    KeyOnState() = 0;
    StartPlayedSamples();
    ResetPlayedStyles();
    KeyOn(keyedOn);
}

bool EventLogClosed() { return Closed; }

uint32_t StampIndexAtOrBefore(uint32_t position) {
    const uint32_t count = EventCount.load(std::memory_order_relaxed);
    for (uint32_t index = position < count ? position + 1 : count; index-- > 0;)
        if (EventLog[index] < TimeStampLimit) return index;
    return 0;
}

void DropEventLogBefore(uint32_t start) {
    const uint32_t count = EventCount.load(std::memory_order_relaxed);
    if (start == 0 || start > count || Closed) return;
    std::memmove(EventLog, EventLog + start, sizeof(uint32_t) * (count - start));
    EventCount.store(count - start, std::memory_order_release);
}

// SourceUsed and SourceKnown belong to the sample state and are cleared by its
// reset, not here.
void ResetEventLog() {
    std::memset(EventLog, 0, sizeof EventLog);
    std::memset(LoggedRegisters, 0, sizeof LoggedRegisters);
    std::memset(SourceFirstKeyOn, 0, sizeof SourceFirstKeyOn);
    EventCount.store(0, std::memory_order_release);
    LastEventTime.store(0, std::memory_order_release);
    KeyOnState() = 0;
    KeyOffState() = 0;
    Closed = false;
    for (uint32_t& clock : KeyOnClock) clock = 0;
    for (int16_t& first : FirstPlayOfVoice) first = -1;
    ResetNoteLevels();
    ResetPlayedStyles();
}
