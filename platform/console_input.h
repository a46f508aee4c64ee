// Keyboard input: key events decoded from the terminal, a pipe or a file.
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
// Blocks until an input event is waiting (end of input: an Esc event is waiting).
void WaitForInputEvent();
// True when a key event is waiting to be read.
bool InputEventWaiting();
// Reads one waiting key event; false when none is waiting.
bool ReadKeyEvent(KeyEvent& key);
