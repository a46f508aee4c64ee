// Console output: plain writes to standard output. When standard output is a
// terminal, the code page 437 characters of the program's texts (0x18 and
// 0x19, the arrows, and every byte of 0x80 or more) are written as their
// Unicode characters in UTF-8; redirected output carries the bytes unchanged.
#pragma once

#include <cstdint>
#include <string>

// Writes count bytes to standard output in one write (a translated text longer
// than the write buffer goes out in several). Failed or short writes are
// ignored. Safe on any thread: texts written at the same time do not mix.
void ConsoleWrite(const void* data, uint32_t count);

// True when standard output (or standard input) is a valid open descriptor.
bool ConsoleOutputValid();
bool ConsoleInputValid();
// True when standard output is a terminal (decided once, at the first call).
bool ConsoleOutputIsTerminal();
bool ConsoleInputIsTerminal();

// In a child process whose standard output was replaced: asks again whether
// it is a terminal.
void ConsoleAfterFork();

// The UTF-8 form of one code page 437 byte as the console shows it: bytes
// 0x18 and 0x19 and 0x80-0xFF become their Unicode characters, every other
// byte stays itself. Writes 1 to 3 bytes into out and returns their count.
uint32_t Cp437ToUtf8(uint8_t byte, char out[3]);

// Test hook: while sink is not null, ConsoleWrite appends the untranslated
// bytes to *sink instead of writing them; null restores standard output.
void CaptureConsoleOutput(std::string* sink);
