// Keyboard input: key events decoded from the terminal, a pipe or a file.
//
// Every byte of input is one key with that byte as its character, except:
// Backspace (0x7F or 0x08) is character 8; the escape sequences of the arrow
// keys, Home and End (CSI and SS3 forms, and the 1~ 4~ 7~ 8~ forms) are keys
// with character 0 and their virtual-key code; other escape sequences are
// dropped; an ESC that begins no sequence is the Esc key (character 27) - when
// the byte after it is neither "[" nor "O", or when no byte follows within
// EscapeWaitMs or before the end of input.
//
// End of input means no key will ever come: WaitForKey returns at once,
// WaitForInputEvent leaves one Esc event waiting, InputEventWaiting reports
// nothing else.
#pragma once

#include <cstdint>

struct KeyEvent {
    char character;  // 0 for keys named by their virtual-key code
    uint8_t virtualKey;
};

namespace VK {
constexpr uint8_t End = 0x23, Home = 0x24, Left = 0x25, Up = 0x26, Right = 0x27, Down = 0x28;
} // namespace VK

// Waits for one character key (returns at once at end of input).
void WaitForKey();
// Blocks until an input event is waiting (end of input: an Esc event is
// waiting), until a stop has been requested (platform/terminal.h), or until
// timeoutMs have passed (-1: no limit).
void WaitForInputEvent(int timeoutMs = -1);
// True when a key event is waiting to be read.
bool InputEventWaiting();
// Reads one waiting key event; false when none is waiting.
bool ReadKeyEvent(KeyEvent& key);
// True when the input has ended and every key of it has been read.
bool InputHasEnded();
// From now on the input counts as ended (what is buffered is dropped): for a
// run that reads no keys although a terminal is its input.
void EndConsoleInput();

constexpr uint32_t EscapeWaitMs = 30;

// One step of decoding a byte stream: the first key of bytes[0..count).
// final says that no further byte is coming in time (the wait after an ESC
// is over, or the input has ended), so an unfinished sequence is decided now.
enum class KeyDecode { Key, Dropped, NeedMore };
struct KeyDecodeStep {
    KeyDecode outcome;
    uint32_t consumed; // bytes used by the key or the dropped sequence
    KeyEvent key;      // for KeyDecode::Key
};
KeyDecodeStep DecodeKeyBytes(const uint8_t* bytes, uint32_t count, bool final);

// For tests: read the input from descriptor fd instead of standard input, and
// forget every buffered byte and event (fd -1: standard input again).
void ResetConsoleInput(int fd = -1);
