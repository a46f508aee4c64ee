// The demo capture built with the tests (demo.spc) and its notes file,
// demo_notes.txt: one "voice key start length sample" line per note of one
// pass of the tune (start and length in PlayClock ticks) and "# period
// <ticks>", the tune's repeat.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DemoTuneNote {
    int voice = 0;
    int key = 0;        // MIDI key
    int64_t start = 0;  // PlayClock ticks
    int64_t length = 0; // PlayClock ticks
    int sample = 0;     // the demo's sample number
};

struct DemoTune {
    std::vector<DemoTuneNote> notes; // one pass
    int64_t period = 0;              // 0: the file gives none
};

// The notes and period of a notes file; empty when it cannot be read.
DemoTune ReadDemoTune(const std::string& notesFile);

#ifdef VARNOTEL_DEMO_DIR
#include <filesystem>

#include <gtest/gtest.h>

inline const std::string DemoCapture = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";
inline const std::string DemoNotes = std::string(VARNOTEL_DEMO_DIR) + "/demo_notes.txt";

#define SKIP_WITHOUT_DEMO()                                                                                 \
    do {                                                                                                    \
        if (!std::filesystem::exists(DemoCapture) || !std::filesystem::exists(DemoNotes))                   \
            GTEST_SKIP() << "the demo capture is missing: " << DemoCapture << " and " << DemoNotes          \
                         << " (built by the demo_capture target)";                                          \
    } while (0)
#endif
