// The whole batch conversion on arbitrary bytes as a capture file: loading,
// the sample scan, the emulation for a few frames with the identification of
// new samples, and the MIDI export in fast mode, as `varnotel -midi -fast`
// runs them, with the MIDI file written into a temporary directory. The
// first byte chooses the extension (.spc, .zst or .zmv), the rest is the
// start of the file; a file shorter than the type's full size is filled up
// with $03 bytes (a BRR block header with the end and loop flags), so that
// sample chains beyond the input end at once instead of walking thousands of
// zero blocks. Afterwards the event log and the file must hold to their rules: the
// log within its capacity with time stamps that never decrease, the file a
// valid format-0 Standard MIDI File (see tests/support/smf_check.h). A broken
// rule aborts.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/loader.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/samples.h"
#include "platform/console.h"
#include "render/midi_file.h"
#include "render/render.h"
#include "shell/play_loop.h"
#include "spc700/cpu.h"
#include "tests/support/program_state.h"
#include "tests/support/smf_check.h"

namespace {

constexpr int FrameLimit = 6; // emulated frames of 83,200 cycles per input
constexpr uint8_t Filler = 0x03;
constexpr size_t FullSize[] = {0x10200, 0x411FF, 0x411FF}; // SPC, ZST, ZMV

const std::string& Directory() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/varnotel-fuzz-pipeline-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return dir;
}

[[noreturn]] void Violated(const std::string& rule) {
    std::fprintf(stderr, "invariant broken: %s\n", rule.c_str());
    std::abort();
}

void CheckEventLog() {
    const uint32_t count = EventCount.load();
    if (count > EventLogSize) Violated("EventCount above the log's capacity");
    uint32_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t entry = EventLog[i];
        if (entry >= TimeStampLimit) continue;
        if (entry < previous) Violated("time stamp " + std::to_string(i) + " goes back");
        previous = entry;
    }
}

void CheckMidiFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Violated("no MIDI file after an export that opened");
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    SmfSummary summary;
    const std::string broken = CheckSmf(bytes, summary);
    if (!broken.empty()) Violated("MIDI file: " + broken);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const Extensions[] = {".spc", ".zst", ".zmv"};
    static std::string sink;
    if (size == 0) return 0;
    static std::vector<uint8_t> bytes;
    const unsigned type = data[0] % 3;
    const std::string capture = Directory() + "/capture" + Extensions[type];
    const std::string midi = Directory() + "/capture.mid";
    bytes.assign(data + 1, data + size);
    if (bytes.size() < FullSize[type]) bytes.resize(FullSize[type], Filler);
    std::FILE* file = std::fopen(capture.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    unlink(midi.c_str());

    sink.clear();
    CaptureConsoleOutput(&sink);
    ResetProgramState();
    std::snprintf(FileName, FileNameSize, "%s", capture.c_str());
    SetFlags(GlobalFlags, GF::MidiFile | GF::Fast);
    ClearOutputs(OS::Wave);
    if (LoadCapture().ok) {
        ResetSampleState();
        ResetCpu();
        ScanSamples();
        IdentifyUniqueSamples();
        RenderInit();
        OpenMidiFile();
        const bool exporting = HasFlags(GlobalFlags, GF::MidiFile);
        for (int frame = 0; frame < FrameLimit; ++frame) {
            RunCycles(EmulationBudget);
            if (TestAndClearFlags(ReplayFlags, RF::NewSample)) IdentifyNewSamples();
            const uint32_t last = LastEventTime.load();
            if (PlayPosition.load() < last) {
                PlayPosition.store(last);
                if (HasFlags(GlobalFlags, GF::MidiFile)) ExportStep();
            }
        }
        PlayPosition.store(PlayClock.load() + 1);
        if (HasFlags(GlobalFlags, GF::MidiFile)) ExportStep();
        CloseMidiFile();
        CheckEventLog();
        if (exporting) CheckMidiFile(midi);
    }
    ResetProgramState();
    CaptureConsoleOutput(nullptr);
    unlink(capture.c_str());
    return 0;
}
