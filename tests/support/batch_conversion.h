// A batch conversion run in process, for the benchmarks: the steps of
// `varnotel -midi -fast` without the program around them (no process, no
// devices, no render thread).
#pragma once

#include <cstdint>
#include <string>

// Console output goes to /dev/null while one of these lives.
class QuietStdout {
public:
    QuietStdout();
    ~QuietStdout();
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

// One conversion: load, reset, then frames of RunCycles each followed by the
// fast-mode export step (the play position moved to the newest time stamp),
// as the play-control loop runs them, until the emulation ends or the file
// holds the song's length, and the MIDI file closed. songLength is the len#
// setting; extraFlags are options beyond midi and fast (auto, bend). Returns
// the emulated seconds, or a negative value on failure.
double ConvertOnce(const std::string& capture, int32_t songLength = 0, uint32_t extraFlags = 0);
