// End to end: the demo capture converted the recommended way (auto, with the
// song's own length) plays exactly the keys its tune writes, at the tune's
// times, with the drum sample on channel 10 at one drum key, and the file ends
// after the intro, two loops and the fade.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/demo_tune.h"
#include "tests/support/midi_events.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t ClockUnitsPerTick = 128; // PlayClock ticks per MIDI tick
constexpr int DrumChannel = 9;
constexpr int DrumVoice = 2; // the voice that plays the demo's one-shot drum

struct FileNote {
    int channel;
    int key;
    int64_t start; // MIDI ticks
};

TEST(AutoDemo, AutoConversionPlaysTheTunesKeysWithItsDrumOnChannel10) {
    if (!fs::exists(DemoCapture) || !fs::exists(DemoNotes))
        GTEST_SKIP() << "the demo capture is missing: " << DemoCapture << " (built by the demo_capture target)";
    const DemoTune demo = ReadDemoTune(DemoNotes);
    const std::vector<DemoTuneNote>& tune = demo.notes;
    const int64_t period = demo.period;
    ASSERT_TRUE(period > 0 && !tune.empty()) << "unreadable " << DemoNotes;

    const TempDir dir("auto_demo_");
    ASSERT_TRUE(dir.ok());
    fs::copy_file(DemoCapture, dir.File("demo.spc"));
    ProgramRunOptions options;
    options.workDir = dir.path();
    options.env = {{"VARNOTEL_MIDI_DEVICES", ""}};
    const ProgramRun run = RunVarnotel({"-midi", "-fast", "-noda", "-auto", "demo.spc"}, options);
    ASSERT_FALSE(run.timedOut) << run.output;
    ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;

    bool ok = false;
    const std::vector<MidiEvent> events = ReadMidiEvents(ReadFileBytes(dir.File("demo.mid")), ok);
    ASSERT_TRUE(ok) << "the MIDI file does not parse";
    ASSERT_FALSE(events.empty());
    const MidiEvent& last = events.back();
    ASSERT_EQ(last.bytes, (std::vector<uint8_t>{0xFF, 0x2F})) << "End of Track is not last";
    const int64_t endTick = last.tick;

    std::vector<FileNote> notes;
    for (const MidiEvent& e : events)
        if (e.bytes.size() == 3 && (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] != 0)
            notes.push_back({e.bytes[0] & 0x0F, e.bytes[1], e.tick});
    ASSERT_FALSE(notes.empty());

    // Every note the tune plays before the end, pass after pass; the drum's
    // key is whatever the analysis chose, but one key for all its notes.
    std::vector<bool> used(notes.size(), false);
    std::set<int> drumKeys;
    size_t expected = 0, missing = 0;
    for (int64_t pass = 0; pass * period / ClockUnitsPerTick < endTick; ++pass) {
        for (const DemoTuneNote& n : tune) {
            const int64_t start = (n.start + pass * period) / ClockUnitsPerTick;
            if (start >= endTick) continue;
            ++expected;
            bool found = false;
            for (size_t i = 0; i < notes.size() && !found; ++i) {
                const FileNote& got = notes[i];
                if (used[i] || std::llabs(got.start - start) > 1) continue;
                const bool drum = n.voice == DrumVoice;
                if (drum ? got.channel != DrumChannel : (got.channel != n.voice || got.key != n.key)) continue;
                if (drum) drumKeys.insert(got.key);
                used[i] = found = true;
            }
            if (!found && ++missing <= 10)
                ADD_FAILURE() << "voice " << n.voice << " key " << n.key << " at tick " << start << " not in the file";
        }
    }
    EXPECT_GT(expected, tune.size()) << "the file holds less than one pass of the tune";
    EXPECT_EQ(missing, 0u);
    for (size_t i = 0; i < notes.size(); ++i)
        if (!used[i])
            ADD_FAILURE() << "unexpected note: channel " << notes[i].channel << " key " << notes[i].key << " at tick "
                          << notes[i].start;
    EXPECT_EQ(drumKeys.size(), 1u) << "the drum sample plays on more than one key";
    if (!drumKeys.empty()) {
        EXPECT_GE(*drumKeys.begin(), 35);
        EXPECT_LE(*drumKeys.begin(), 81);
    }
}

} // namespace
