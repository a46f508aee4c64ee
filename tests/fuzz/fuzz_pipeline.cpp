// The whole batch conversion on arbitrary bytes as a capture file: loading,
// the sample scan, the emulation for a few frames with the identification of
// new samples, and the MIDI export in fast mode, as `varnotel -midi -fast`
// runs them, with the MIDI file written into a temporary directory.
//
// The first byte chooses the extension (.spc, .zst or .zmv: its value mod 3)
// and how the rest becomes the file (bit 7):
// - clear: the rest is the start of the file itself (an SPC file gets its
//   signature over its first bytes, so that it loads: the loader's checks
//   have a target of their own);
// - set: the rest gives the fields the loader reads, written at their places
//   in a file of that type: the processor registers (PC low and high, A, X,
//   Y, PSW, SP), up to 1,024 bytes of RAM from PC on, the 128 DSP registers,
//   then the RAM that follows; so the driver the emulation runs comes from
//   the input even when the input is short.
// Whatever the input leaves out is $03 (a BRR block header with the end and
// loop flags), so that sample chains beyond the input end at once instead of
// walking thousands of zero blocks. The emulation runs in slices of an
// eighth of a frame, at most six frames, and ends early once a slice has
// logged nothing and the processor sits in the filler (as code, $03 is a
// taken branch: a sled through all of memory that logs nothing) or on STOP
// or SLEEP. The last byte's two low bits add the
// options tempo (bit 0) and tracks (bit 1). Afterwards the event log and the
// file must hold to their rules: the log within its capacity with time stamps
// that never decrease; the file a valid format-0 Standard MIDI File (see
// tests/support/smf_check.h), or with tempo or tracks a readable file of
// format 1 with a track per channel that has notes (tracks) or format 0, its
// tempos within 40-240 bpm, at most one change per 8 s, and its messages'
// times never going back. A broken rule aborts.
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
#include "common/dsp_registers.h"
#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instruments.h"
#include "dsp/samples.h"
#include "platform/console.h"
#include "render/midi/midi_file.h"
#include "render/render.h"
#include "shell/play_loop.h"
#include "spc700/cpu.h"
#include "tests/support/capture_builder.h"
#include "tests/support/midi_events.h"
#include "tests/support/program_state.h"
#include "tests/support/smf_check.h"

namespace {

constexpr int FrameLimit = 6; // emulated frames of 83,200 cycles per input
constexpr uint32_t SlicesPerFrame = 8;
constexpr uint8_t Filler = 0x03;
constexpr size_t FullSize[] = {0x10200, 0x411FF, 0x411FF}; // SPC, ZST, ZMV
constexpr size_t DspOffset[] = {capture_layout::SpcDsp, capture_layout::ZstDsp, capture_layout::ZstDsp};
// FLG where the input leaves it out: as the chip powers on (soft reset,
// mute, echo writes off), not the filler, whose bit 5 clear would have the
// echo (ESA and EDL $03: $0300-$1AFF) write over the code and the sled at
// every sample. A driver of the input may switch it on through $F2/$F3.
constexpr uint8_t PowerOnFlags = 0xE0;

const std::string& Directory() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/varnotel-fuzz-pipeline-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return dir;
}

// A file of the type whose fields come from the input, in the order given
// above.
std::vector<uint8_t> FieldsCapture(unsigned type, const uint8_t* data, size_t size) {
    static CaptureBuilder capture;
    auto byte = [&](size_t i, uint8_t otherwise) { return i < size ? data[i] : otherwise; };
    std::memset(capture.Ram(), Filler, 0x10000);
    std::memset(capture.Dsp(), Filler, 128);
    capture.Dsp()[DspRegister::Flags] = PowerOnFlags;
    capture.regs.pc = static_cast<uint16_t>(byte(0, 0) | byte(1, 0x02) << 8);
    capture.regs.a = byte(2, 0);
    capture.regs.x = byte(3, 0);
    capture.regs.y = byte(4, 0);
    capture.regs.psw = byte(5, 0);
    capture.regs.sp = byte(6, 0xFF);
    constexpr size_t RegisterBytes = 7;
    constexpr size_t CodeBytes = 1024;
    constexpr size_t DspFrom = RegisterBytes + CodeBytes;
    auto ram = [&](size_t from, size_t offset, size_t count) {
        for (size_t i = 0; i < count && from + i < size; ++i)
            capture.Poke(static_cast<uint16_t>(capture.regs.pc + offset + i), data[from + i]);
    };
    ram(RegisterBytes, 0, CodeBytes);
    for (size_t i = 0; i < 128 && DspFrom + i < size; ++i) capture.Dsp()[i] = data[DspFrom + i];
    ram(DspFrom + 128, CodeBytes, 0x10000 - CodeBytes);
    return type == 0 ? capture.SpcFile() : capture.ZstFile();
}

// The processor runs nothing of the input's any more, for now: it is on the
// filler's sled or halted.
bool IdleInFiller() {
    const uint16_t pc = Cpu.pc;
    const uint8_t opcode = SpcRam[pc];
    if (opcode == 0xFF || opcode == 0xEF) return true;
    return opcode == Filler && SpcRam[static_cast<uint16_t>(pc + 1)] == Filler &&
           SpcRam[static_cast<uint16_t>(pc + 2)] == Filler;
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

// A file written in full at the close (tempo, tracks).
void CheckLaidOutFile(const std::string& path, bool tempo, bool tracks) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Violated("no MIDI file after an export that opened");
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    bool ok = false;
    const MidiFileTracks file = ReadMidiTracks(bytes, ok);
    if (!ok) Violated("MIDI file with tempo or tracks unreadable");
    if (file.format != (tracks ? 1 : 0)) Violated("format");
    if (file.division != (tempo ? 960 : 250)) Violated("division");
    bool channels[16] = {};
    uint32_t withNotes = 0;
    for (size_t t = 0; t < file.tracks.size(); ++t) {
        int channel = -1;
        for (const MidiEvent& e : file.tracks[t]) {
            if (e.bytes.empty() || e.bytes[0] >= 0xF0) continue;
            if (tracks && t == 0) Violated("channel message in the first track");
            const int own = e.bytes[0] & 0x0F;
            if (tracks && channel >= 0 && own != channel) Violated("two channels in one track");
            channel = own;
            if ((e.bytes[0] & 0xF0) == 0x90 && e.bytes.size() == 3 && e.bytes[2] != 0 && !channels[own]) {
                channels[own] = true;
                ++withNotes;
            }
        }
    }
    if (file.tracks.size() != (tracks ? 1 + withNotes : 1)) Violated("track count");
    uint32_t tempos = 0;
    for (const MidiEvent& e : file.tracks[0]) {
        if (e.bytes.size() != 5 || e.bytes[0] != 0xFF || e.bytes[1] != 0x51) continue;
        const uint32_t microseconds = e.bytes[2] << 16 | e.bytes[3] << 8 | e.bytes[4];
        if (microseconds < 249999 || microseconds > 1500001) Violated("tempo outside 40-240 bpm");
        ++tempos;
    }
    if (tempos == 0) Violated("no tempo");
    // Seconds grow with ticks: times that never go back in ticks never go
    // back in seconds, and the end is the last tick's time.
    double end = 0;
    for (const auto& track : file.tracks) {
        uint32_t last = 0;
        for (const MidiEvent& e : track) {
            if (e.tick < last) Violated("time goes back");
            last = e.tick;
        }
        const double seconds = SecondsAtTick(file, last);
        end = end > seconds ? end : seconds;
    }
    if ((tempos - 1) * 8.0 > end + 8.0) Violated("more than one tempo change per 8 s");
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
    if ((data[0] & 0x80) == 0) {
        bytes.assign(data + 1, data + size);
        const size_t given = bytes.size();
        if (bytes.size() < FullSize[type]) bytes.resize(FullSize[type], Filler);
        if (DspOffset[type] + DspRegister::Flags >= given) bytes[DspOffset[type] + DspRegister::Flags] = PowerOnFlags;
        if (type == 0) std::memcpy(bytes.data(), SpcSignature, SpcSignatureSize);
    } else {
        bytes = FieldsCapture(type, data + 1, size - 1);
    }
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
    const bool tempo = (data[size - 1] & 1) != 0, tracks = (data[size - 1] & 2) != 0;
    if (tempo) SetFlags(GlobalFlags, GF::SongTempo);
    if (tracks) SetFlags(GlobalFlags, GF::ChannelTracks);
    ClearOutputs(OS::Wave);
    if (LoadCapture().ok) {
        ResetSampleState();
        ResetCpu(CaptureImage, ResetRegisters);
        ScanSamples();
        IdentifyUniqueSamples();
        RenderInit();
        OpenMidiFile();
        const bool exporting = HasFlags(GlobalFlags, GF::MidiFile);
        for (uint32_t slice = 0; slice < FrameLimit * SlicesPerFrame; ++slice) {
            const uint32_t logged = EventCount.load();
            RunCycles(EmulationBudget / SlicesPerFrame);
            if (TestAndClearFlags(ReplayFlags, RF::NewSample)) IdentifyNewSamples();
            const uint32_t last = LastEventTime.load();
            if (PlayPosition.load() < last) {
                PlayPosition.store(last);
                if (HasFlags(GlobalFlags, GF::MidiFile)) ExportStep();
            }
            if (EventCount.load() == logged && IdleInFiller()) break;
        }
        PlayPosition.store(PlayClock.load() + 1);
        if (HasFlags(GlobalFlags, GF::MidiFile)) ExportStep();
        CloseMidiFile();
        CheckEventLog();
        if (exporting && !tempo && !tracks) CheckMidiFile(midi);
        if (exporting && (tempo || tracks)) CheckLaidOutFile(midi, tempo, tracks);
    }
    ResetProgramState();
    CaptureConsoleOutput(nullptr);
    unlink(capture.c_str());
    return 0;
}
