// Replay cursors: each output's own image of the DSP registers, brought to a
// play position by replaying the event log forward or undoing it backward.
#include "render/cursor.h"

#include <cstring>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"

// Moves a register image through a log that mixes time stamps with register changes, and turns the
// key changes met on the way into start and stop masks. SeekCursor chooses forward replay, undo or
// a reset; the first two gather keyed-on and keyed-off masks for Finish to fold into the cursor,
// and a reset ends in Finish as well. Replay and undo both leave the position on a stamp at or
// after the wanted time, or at the log's end, with the changes behind it not yet applied.
ReplayCursor MasterCursor, FmCursor, SampleCursor, MpuCursor, SineCursor, GmCursor, MidiFileCursor;
ReplayCursor DlsCursor;

namespace {

constexpr uint32_t NegativeTime = 0x80000000u;

struct RegisterEntry {
    uint8_t reg;
    uint8_t newValue;
    uint8_t oldValue;
};

constexpr bool IsTimeStamp(uint32_t entry) { return entry < TimeStampLimit; }

// The mask keeps reg inside the 128-byte image. Low bits 0x30400C give register 0x0C, new value
// 0x40 and old value 0x30, which undo puts back.
constexpr RegisterEntry Decode(uint32_t entry) {
    return {static_cast<uint8_t>(entry & 0x7F), static_cast<uint8_t>(entry >> 8), static_cast<uint8_t>(entry >> 16)};
}

uint32_t PublishedCount() {
    const uint32_t count = EventCount.load(std::memory_order_acquire);
    return count < EventLogSize ? count : EventLogSize;
}

// The last step of every move: folds the keyed-on mask K and keyed-off mask F
// into the key state and works out what the owning output starts and stops.
SeekResult Finish(ReplayCursor& cursor, uint8_t keyedOn, uint8_t keyedOff) {
    const uint8_t enabled = MuteMask.load(std::memory_order_acquire);
    // Only voices that were on count as keyed off, so a note that begins and ends within one move
    // leaves no trace.
    keyedOff = static_cast<uint8_t>(keyedOff & cursor.keyOnState());
    cursor.keyOnState() = static_cast<uint8_t>((cursor.keyOnState() & ~keyedOff) | keyedOn);
    cursor.newKeyOn = keyedOn;
    cursor.newKeyOff = keyedOff;
    const uint8_t changed = static_cast<uint8_t>(cursor.enabledSeen ^ enabled);
    cursor.enabledSeen = enabled;
    // An unmuted voice that is still held starts again: with the mask going from 0x01 to 0x03 and
    // voice 1 on, changed is 0x02 and so is startMask.
    cursor.startMask = static_cast<uint8_t>(((changed & enabled) | keyedOn) & enabled & cursor.keyOnState());
    cursor.stopMask = static_cast<uint8_t>(((changed & ~enabled) | keyedOff) & cursor.sounding);
    return {cursor.newKeyOn, cursor.newKeyOff};
}

void ApplyForward(ReplayCursor& cursor, uint32_t entry, uint8_t& keyedOn, uint8_t& keyedOff) {
    const RegisterEntry change = Decode(entry);
    if (change.reg == DspRegister::KeyOn) {
        keyedOn = static_cast<uint8_t>(keyedOn | change.newValue);
    } else if (change.reg == DspRegister::KeyOff) {
        keyedOff = static_cast<uint8_t>(keyedOff | change.newValue);
        // A key-off cancels an earlier key-on, but a key-on leaves an earlier key-off standing:
        // off then on reports both, a restarted note.
        keyedOn = static_cast<uint8_t>(keyedOn & ~change.newValue);
    } else {
        cursor.registerImage[change.reg] = change.newValue;
    }
}

void ReplayForward(ReplayCursor& cursor, uint32_t time, uint8_t& keyedOn, uint8_t& keyedOff) {
    while (cursor.position < PublishedCount()) {
        const uint32_t entry = EventLog[cursor.position];
        if (IsTimeStamp(entry)) {
            // With stamps 10, 20 and 30, a seek to 20 applies what follows 10 and stops on 20.
            if (entry >= time) return;
        } else {
            ApplyForward(cursor, entry, keyedOn, keyedOff);
        }
        ++cursor.position;
    }
}

void UndoBackward(ReplayCursor& cursor, uint32_t time, uint8_t& keyedOn, uint8_t& keyedOff) {
    // Entries below position were published when the cursor passed them.
    uint32_t target = cursor.position;
    // Finds the earliest passed stamp not before time, where a forward replay would have stopped;
    // without one, nothing is undone.
    for (uint32_t index = cursor.position; index-- > 0;) {
        const uint32_t entry = EventLog[index];
        if (!IsTimeStamp(entry)) continue;
        if (entry < time) break;
        target = index;
    }
    // Newest first, so a register that went 5, 7, 9 returns through 7 to 5.
    for (uint32_t index = cursor.position; index-- > target;) {
        const uint32_t entry = EventLog[index];
        if (IsTimeStamp(entry)) continue;
        const RegisterEntry change = Decode(entry);
        if (change.reg == DspRegister::KeyOn) {
            keyedOff = static_cast<uint8_t>(keyedOff | change.newValue);
            keyedOn = static_cast<uint8_t>(keyedOn & ~change.newValue);
        } else if (change.reg == DspRegister::KeyOff) {
            keyedOn = static_cast<uint8_t>(keyedOn | change.newValue);
        } else {
            cursor.registerImage[change.reg] = change.oldValue;
        }
    }
    cursor.position = target;
}

} // namespace

void ResetCursor(ReplayCursor& cursor) {
    cursor = ReplayCursor{};
    std::memcpy(cursor.registerImage, CaptureImage.dspRegisters, sizeof cursor.registerImage);
    // Keys loaded as on are cleared and reported in newKeyOff; sounding is already 0, so stopMask
    // is too.
    Finish(cursor, 0, 0xFF);
}

void CopyCursor(const ReplayCursor& source, ReplayCursor& destination) { destination = source; }

SeekResult SeekCursor(ReplayCursor& cursor, uint32_t time) {
    uint8_t keyedOn = 0;
    uint8_t keyedOff = 0;
    // Finish still runs, so a changed mute mask takes effect without any movement.
    if (time == cursor.time) return Finish(cursor, keyedOn, keyedOff);
    const uint32_t old = cursor.time;
    cursor.time = time;
    if (old < time) {
        ReplayForward(cursor, time, keyedOn, keyedOff);
    } else if (time == 0 || time >= NegativeTime) {
        ResetCursor(cursor);
        // ResetCursor has already run Finish; a second run would wipe newKeyOff.
        return {cursor.newKeyOn, cursor.newKeyOff};
    } else {
        UndoBackward(cursor, time, keyedOn, keyedOff);
    }
    return Finish(cursor, keyedOn, keyedOff);
}

void CarryCursorTo(ReplayCursor& cursor, uint32_t position) {
    uint8_t keyedOn = 0;
    uint8_t keyedOff = 0;
    const uint32_t end = position < PublishedCount() ? position : PublishedCount();
    for (; cursor.position < end; ++cursor.position) {
        const uint32_t entry = EventLog[cursor.position];
        if (!IsTimeStamp(entry)) ApplyForward(cursor, entry, keyedOn, keyedOff);
    }
    // Time is only ever raised here, to the stamp the cursor now rests on.
    if (cursor.position < PublishedCount() && IsTimeStamp(EventLog[cursor.position]) &&
        EventLog[cursor.position] > cursor.time)
        cursor.time = EventLog[cursor.position];
    Finish(cursor, keyedOn, keyedOff);
}

void SetUpCursors() {
    ResetCursor(MasterCursor);
    for (ReplayCursor* cursor : {&FmCursor, &SampleCursor, &MpuCursor, &SineCursor, &GmCursor, &MidiFileCursor, &DlsCursor})
        CopyCursor(MasterCursor, *cursor);
}
