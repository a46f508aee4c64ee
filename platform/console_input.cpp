#include "platform/console_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/terminal.h"
#include "platform/timing.h"

namespace {

constexpr uint8_t Esc = 0x1B;
constexpr uint32_t LongestSequence = 16; // a longer CSI sequence is dropped
constexpr uint32_t InputBufferSize = 256;

struct InputState {
    int fd;
    uint8_t bytes[InputBufferSize];
    uint32_t start;
    uint32_t count;
    bool ended;           // end of input: no byte will come
    bool waitingForMore;  // an unfinished sequence waits for its next byte
    uint32_t waitStarted; // MillisecondClock when that wait began
    bool haveEvent;       // a decoded event waits to be read
    KeyEvent event;
    bool escAtEnd;        // the Esc that end of input leaves waiting
};

InputState Input{STDIN_FILENO, {}, 0, 0, false, false, 0, false, {}, false};

KeyDecodeStep KeyOf(uint32_t consumed, char character, uint8_t virtualKey) {
    return {KeyDecode::Key, consumed, {character, virtualKey}};
}

// The key a letter ends a CSI or SS3 sequence with; 0 for none.
uint8_t LetterKey(uint8_t letter) {
    switch (letter) {
    case 'A': return VK::Up;
    case 'B': return VK::Down;
    case 'C': return VK::Right;
    case 'D': return VK::Left;
    case 'H': return VK::Home;
    case 'F': return VK::End;
    default: return 0;
    }
}

// The key of the "n~" forms; 0 for none.
uint8_t TildeKey(uint32_t parameter) {
    switch (parameter) {
    case 1:
    case 7: return VK::Home;
    case 4:
    case 8: return VK::End;
    default: return 0;
    }
}

KeyDecodeStep Sequence(uint32_t consumed, uint8_t virtualKey) {
    if (virtualKey == 0) return {KeyDecode::Dropped, consumed, {}};
    return KeyOf(consumed, 0, virtualKey);
}

KeyDecodeStep DecodeCsi(const uint8_t* bytes, uint32_t count, bool final) {
    // ESC [ parameters (0x30-0x3F) intermediates (0x20-0x2F) final (0x40-0x7E).
    uint32_t parameter = 0;
    bool firstParameter = true;
    for (uint32_t i = 2; i < count; ++i) {
        const uint8_t byte = bytes[i];
        if (i >= LongestSequence || byte < 0x20 || byte > 0x7E) return {KeyDecode::Dropped, i, {}};
        if (byte >= 0x40) {
            if (byte == '~') return Sequence(i + 1, TildeKey(parameter));
            return Sequence(i + 1, LetterKey(byte));
        }
        if (byte == ';') firstParameter = false;
        else if (firstParameter && byte >= '0' && byte <= '9' && parameter < 1000) parameter = parameter * 10 + (byte - '0');
    }
    if (!final) return {KeyDecode::NeedMore, 0, {}};
    return KeyOf(1, Esc, 0); // unfinished: the ESC alone was a key
}

uint32_t Elapsed(uint32_t since) { return MillisecondClock() - since; }

// Reads what is there, waiting at most timeoutMs (-1: no limit) for it; a
// requested stop ends the wait.
void Fill(int timeoutMs) {
    if (Input.ended) return;
    if (Input.start > 0) {
        std::memmove(Input.bytes, Input.bytes + Input.start, Input.count);
        Input.start = 0;
    }
    if (Input.count == InputBufferSize) return;
    pollfd fds[2] = {{Input.fd, POLLIN, 0}, {StopWakeDescriptor(), POLLIN, 0}};
    const nfds_t watched = fds[1].fd >= 0 && timeoutMs != 0 ? 2 : 1;
    const int ready = poll(fds, watched, timeoutMs);
    if (ready <= 0 || fds[0].revents == 0) return;
    const ssize_t n = read(Input.fd, Input.bytes + Input.count, InputBufferSize - Input.count);
    if (n > 0) Input.count += static_cast<uint32_t>(n);
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) Input.ended = true;
}

// Decodes the buffered bytes until one event is waiting or more bytes are
// needed; true when an event is waiting.
bool Decode() {
    while (!Input.haveEvent) {
        if (Input.count == 0) {
            Input.waitingForMore = false;
            return false;
        }
        const bool final = Input.ended || (Input.waitingForMore && Elapsed(Input.waitStarted) >= EscapeWaitMs);
        const KeyDecodeStep step = DecodeKeyBytes(Input.bytes + Input.start, Input.count, final);
        if (step.outcome == KeyDecode::NeedMore) {
            if (!Input.waitingForMore) {
                Input.waitingForMore = true;
                Input.waitStarted = MillisecondClock();
            }
            return false;
        }
        Input.waitingForMore = false;
        Input.start += step.consumed;
        Input.count -= step.consumed;
        if (step.outcome == KeyDecode::Key) {
            Input.event = step.key;
            Input.haveEvent = true;
        }
    }
    return true;
}

// How long a blocking wait may last: until an unfinished sequence is decided.
int WaitLimit() {
    if (!Input.waitingForMore) return -1;
    const uint32_t elapsed = Elapsed(Input.waitStarted);
    return elapsed >= EscapeWaitMs ? 0 : static_cast<int>(EscapeWaitMs - elapsed);
}

bool TakeEvent(KeyEvent& key) {
    if (!Input.haveEvent) return false;
    key = Input.event;
    Input.haveEvent = false;
    return true;
}

} // namespace

KeyDecodeStep DecodeKeyBytes(const uint8_t* bytes, uint32_t count, bool final) {
    if (count == 0) return {KeyDecode::NeedMore, 0, {}};
    const uint8_t first = bytes[0];
    if (first == 0x7F || first == 0x08) return KeyOf(1, 8, 0);
    if (first != Esc) return KeyOf(1, static_cast<char>(first), 0);
    if (count == 1) return final ? KeyOf(1, Esc, 0) : KeyDecodeStep{KeyDecode::NeedMore, 0, {}};
    if (bytes[1] == '[') return DecodeCsi(bytes, count, final);
    if (bytes[1] == 'O') {
        if (count == 2) return final ? KeyOf(1, Esc, 0) : KeyDecodeStep{KeyDecode::NeedMore, 0, {}};
        return Sequence(3, LetterKey(bytes[2]));
    }
    return KeyOf(1, Esc, 0);
}

bool InputEventWaiting() {
    if (Input.haveEvent || Input.escAtEnd) return true;
    Fill(0);
    return Decode();
}

bool ReadKeyEvent(KeyEvent& key) {
    if (InputEventWaiting() && TakeEvent(key)) return true;
    if (!Input.escAtEnd) return false;
    Input.escAtEnd = false;
    key = {static_cast<char>(Esc), 0};
    return true;
}

bool InputHasEnded() { return !InputEventWaiting() && Input.ended; }

void WaitForInputEvent(int timeoutMs) {
    const uint32_t start = MillisecondClock();
    while (!InputEventWaiting()) {
        if (Input.ended) {
            Input.escAtEnd = true;
            return;
        }
        if (StopRequested()) return;
        int limit = WaitLimit();
        if (timeoutMs >= 0) {
            const uint32_t elapsed = Elapsed(start);
            if (elapsed >= static_cast<uint32_t>(timeoutMs)) return;
            const int left = timeoutMs - static_cast<int>(elapsed);
            if (limit < 0 || left < limit) limit = left;
        }
        Fill(limit);
    }
}

void EndConsoleInput() {
    Input.ended = true;
    Input.start = Input.count = 0;
    Input.haveEvent = false;
    Input.waitingForMore = false;
}

void WaitForKey() {
    KeyEvent key{};
    while (true) {
        Fill(0);
        if (Decode()) {
            TakeEvent(key);
            if (key.virtualKey == 0) return; // a character key
            continue;
        }
        if (Input.ended || StopRequested()) return;
        Fill(WaitLimit());
    }
}

void ResetConsoleInput(int fd) {
    Input = InputState{fd < 0 ? STDIN_FILENO : fd, {}, 0, 0, false, false, 0, false, {}, false};
}
