// Reads back a MIDI file with an independent reader: mido, through
// tests/e2e/midi_notes.py (its header, every channel message and every note).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Runs a shell command; its exit status (-1 when it did not exit) and its
// output, standard error included, appended to `output`.
int RunShell(const std::string& command, std::string& output);

struct MidoNote {
    int channel = 0;
    int key = 0;
    int64_t start = 0;  // MIDI ticks
    int64_t length = 0; // MIDI ticks; -1: never ended
};
std::ostream& operator<<(std::ostream& out, const MidoNote& n);

struct MidoReadout {
    int type = -1, tracks = -1, ticksPerBeat = -1, tempo = -1;
    std::vector<std::string> messages; // "90 45 40"
    std::vector<MidoNote> notes;       // sorted by start
};

// The reader's exit status (2: mido is missing, 1: the file cannot be read);
// the lines of its output that are no header, message or note go to `errors`.
int ReadWithMido(const std::string& midiFile, MidoReadout& readout, std::string& errors);

// Reads the file into readout; skips the test when mido is missing.
#define READ_WITH_MIDO(file, readout)                                                                       \
    do {                                                                                                    \
        std::string midoErrors;                                                                             \
        const int midoStatus = ReadWithMido(file, readout, midoErrors);                                     \
        if (midoStatus == 2) GTEST_SKIP() << "python3-mido is missing: " << midoErrors;                     \
        ASSERT_EQ(midoStatus, 0) << midoErrors;                                                             \
    } while (0)
