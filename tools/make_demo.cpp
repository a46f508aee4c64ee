// Generates the demo capture: a small sound driver of our own, its song data
// and its samples, captured as an SPC file mid-song, plus the text list of
// the notes it plays.
//
//   make_demo <demo.spc> <demo_notes.txt>
//
// Memory map of the capture:
//   $0000-$000F  driver variables (below)
//   $00F0-$00FF  I/O registers; $FA holds the timer 0 target
//   $0100-$01FF  stack
//   $0200-       driver code
//   $0400-$07FF  sample directory (DIR = $04); sources 0-2 are used
//   $0800-       song data
//   $1000-       BRR samples, one after another
//
// How the driver works. Timer 0 (enabled through $F1, target in $FA)
// increments the counter $FD once every 2,000 ticks. The main loop polls $FD
// the way real drivers do (MOV A,$FD / BEQ back) until it is non-zero; a zero
// read makes the emulator skip straight to the next increment, so the loop
// always resumes 3 cycles after the tick of the increment. Every fourth
// increment is a song step. On a step the driver writes first KOF and then
// KON from two masks it prepared one step earlier; those two writes are the
// first instructions after the poll and happen within the same tick, so a
// note's key-on (and key-off) lands exactly on the PlayClock tick of its step:
// step k is at tick 8,000 * k. After that, on every increment, it advances a
// pitch slide (writing P(L) and P(H) of the sliding voice) and, on a step, it
// reads the song data of the next step: for each note it writes the voice's
// VOL(L), VOL(R), P(L), P(H) and SRCN and adds the voice to the key-on mask;
// key-offs go to the key-off mask; a slide command arms the slide to start
// with the next step. A voice that is keyed on again while still sounding is
// not keyed off first: the KON retriggers it.
//
// Song data: one segment per step, in step order, each ending in $00, and $FF
// after the last one (back to the first segment). Commands:
//   $01 base mask volL volR pitchL pitchH srcn   note on the voice with DSP
//                                                register base 16v and mask 1<<v
//   $02 mask                                     key off these voices
//   $03 reg pitchL pitchH deltaL deltaH count    pitch slide of the voice whose
//                                                P(L) is reg: count times pitch += delta
//
// The capture is taken at step 0 after its KON: voice 0 is keyed on in the
// DSP registers (KON = $01, its VOL/pitch/SRCN in place), the song pointer is
// at the segment of step 1, and the PC is at the driver's timer set-up, which
// runs into the step-0 work (slide, reading step 1) and then the poll loop.
//
// demo_notes.txt lists the notes of one pass of the loop, one per line:
//   voice key start length sample
// with start and length in PlayClock ticks (64,000 per second), key the MIDI
// key the program computes for the note's pitch (base frequency 440 Hz), and
// sample the source number. Lines starting with '#' are comments; the line
// "# period <ticks>" gives the length of the loop, after which the notes repeat.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/dsp_registers.h"
#include "tests/support/brr_encoder.h"
#include "tests/support/capture_builder.h"
#include "tests/support/spc_emitter.h"
#include "tools/demo_tune.h"

namespace {

// Driver variables in the direct page.
constexpr uint8_t Ticks = 0x00;      // increments left until the next step
constexpr uint8_t KonPending = 0x01; // voices to key on at the next step
constexpr uint8_t KofPending = 0x02; // voices to key off at the next step
constexpr uint8_t SongPtr = 0x03;    // word: the next song byte
constexpr uint8_t SlideReg = 0x05;   // P(L) register of the sliding voice
constexpr uint8_t SlideWait = 0x06;  // increments before the slide starts
constexpr uint8_t SlideCount = 0x07; // slide updates left
constexpr uint8_t SlidePitch = 0x08; // word
constexpr uint8_t SlideDelta = 0x0A; // word
constexpr uint8_t Count = 0x0C;      // loop counter of the note command

constexpr uint8_t CmdEndStep = 0x00, CmdNote = 0x01, CmdKeyOff = 0x02, CmdSlide = 0x03, CmdLoop = 0xFF;

constexpr uint16_t CodeAddress = 0x0200;
constexpr uint8_t DirectoryPage = 0x04;
constexpr uint16_t SongAddress = 0x0800;
constexpr uint16_t SampleAddress = 0x1000;

struct Driver {
    uint16_t init;
};

Driver EmitDriver(SpcEmitter& e) {
    SpcLabel poll = e.NewLabel(), notStep = e.NewLabel(), resume = e.NewLabel();
    SpcLabel slideUpdate = e.NewLabel(), prepare = e.NewLabel(), fetch = e.NewLabel();

    Driver driver{};
    // Timer set-up: target, then enable timer 0 only.
    driver.init = e.Pc();
    e.movDpImm(0xFA, demo::TimerTarget);
    e.movDpImm(0xF1, 0x01);
    e.bra(resume);

    // The main loop: wait for the timer, then the step's key-offs and key-ons.
    e.Bind(poll);
    e.movADp(0xFD);
    e.beq(poll);
    e.dbnzDp(Ticks, notStep);
    e.movDpImm(0xF2, DspRegister::KeyOff);
    e.movDpDp(0xF3, KofPending);
    e.movDpImm(0xF2, DspRegister::KeyOn);
    e.movDpDp(0xF3, KonPending);
    e.movDpImm(Ticks, demo::IncrementsPerStep);
    e.movDpImm(KonPending, 0);
    e.movDpImm(KofPending, 0);
    e.Bind(resume);
    e.call(slideUpdate);
    e.call(prepare);
    e.bra(poll);
    e.Bind(notStep);
    e.call(slideUpdate);
    e.bra(poll);

    // One increment of the pitch slide.
    {
        SpcLabel run = e.NewLabel(), done = e.NewLabel();
        e.Bind(slideUpdate);
        e.movADp(SlideWait);
        e.beq(run);
        e.decDp(SlideWait);
        e.ret();
        e.Bind(run);
        e.movADp(SlideCount);
        e.beq(done);
        e.decDp(SlideCount);
        e.movwYADp(SlidePitch);
        e.addwYADp(SlideDelta);
        e.movwDpYA(SlidePitch);
        e.movDpDp(0xF2, SlideReg);
        e.movDpA(0xF3);
        e.incDp(0xF2);
        e.movDpY(0xF3);
        e.Bind(done);
        e.ret();
    }

    // Reads the song data of the next step.
    {
        SpcLabel next = e.NewLabel(), done = e.NewLabel(), note = e.NewLabel(), keyOff = e.NewLabel();
        SpcLabel slide = e.NewLabel(), noteLoop = e.NewLabel();
        e.Bind(prepare);
        e.Bind(next);
        e.call(fetch);
        e.cmpAImm(CmdEndStep);
        e.beq(done);
        e.cmpAImm(CmdNote);
        e.beq(note);
        e.cmpAImm(CmdKeyOff);
        e.beq(keyOff);
        e.cmpAImm(CmdSlide);
        e.beq(slide);
        // CmdLoop (and anything unknown): back to the first segment.
        e.movDpImm(SongPtr, static_cast<uint8_t>(SongAddress));
        e.movDpImm(SongPtr + 1, static_cast<uint8_t>(SongAddress >> 8));
        e.bra(next);
        e.Bind(done);
        e.ret();

        e.Bind(note);
        e.call(fetch); // register base
        e.movXA();
        e.call(fetch); // voice mask
        e.orADp(KonPending);
        e.movDpA(KonPending);
        e.movDpX(0xF2);
        e.movDpImm(Count, 5);
        e.Bind(noteLoop); // VOL(L), VOL(R), P(L), P(H), SRCN
        e.call(fetch);
        e.movDpA(0xF3);
        e.incDp(0xF2);
        e.dbnzDp(Count, noteLoop);
        e.bra(next);

        e.Bind(keyOff);
        e.call(fetch);
        e.orADp(KofPending);
        e.movDpA(KofPending);
        e.bra(next);

        e.Bind(slide);
        for (uint8_t target : {SlideReg, SlidePitch, static_cast<uint8_t>(SlidePitch + 1), SlideDelta,
                               static_cast<uint8_t>(SlideDelta + 1), SlideCount}) {
            e.call(fetch);
            e.movDpA(target);
        }
        // The slide starts on the increment of the next step, after its KON.
        e.movDpImm(SlideWait, demo::IncrementsPerStep - 1);
        e.bra(next);
    }

    // A = the next song byte.
    e.Bind(fetch);
    e.movYImm(0);
    e.movAIndDpY(SongPtr);
    e.incwDp(SongPtr);
    e.ret();

    e.Finish();
    return driver;
}

void Check(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error("demo tune: " + what);
}

// The tune's rules that the driver relies on (see demo_tune.h).
void CheckTune() {
    const auto& tune = demo::Tune;
    int slides = 0;
    for (size_t i = 0; i < tune.size(); ++i) {
        const demo::Note& n = tune[i];
        const std::string name = "note " + std::to_string(i);
        Check(n.voice < 8 && n.sample < demo::SourceCount, name + ": voice or sample out of range");
        Check(n.length > 0 && n.start + n.length <= demo::StepsPerLoop, name + ": outside the loop");
        Check(n.start != 0 || n.slide == 0, name + ": a note keyed on in the capture image cannot slide");
        Check(4 * n.length <= 255, name + ": too long for a slide count");
        const int32_t endPitch = demo::PitchOfKey(n.key) + n.slide * 4 * n.length;
        Check(endPitch > 0 && endPitch < 0x4000, name + ": slide leaves the 14-bit pitch range");
        Check(demo::KeyOfPitch(demo::PitchOfKey(n.key)) == n.key, name + ": pitch does not give its key");
        // Keep clear of the quarter-tone points where the program's note table
        // changes from one key to the next (its runs start within one index of them).
        const double index = demo::PitchOfKey(n.key) * 440u >> 11;
        for (const double side : {-0.5, 0.5}) {
            const double boundary = 880.0 * std::pow(2.0, (n.key - 69 + side) / 12.0);
            Check(std::abs(index - boundary) >= 2.0, name + ": pitch too close to a neighbouring key");
        }
        if (n.slide != 0) ++slides;
        for (size_t j = 0; j < tune.size(); ++j) {
            const demo::Note& m = tune[j];
            if (j == i || m.voice != n.voice) continue;
            // m after n, also across the loop.
            const int gap = (m.start - (n.start + n.length) + 2 * static_cast<int>(demo::StepsPerLoop)) %
                            static_cast<int>(demo::StepsPerLoop);
            const bool overlap = m.start >= n.start && m.start < n.start + n.length;
            Check(!overlap, name + " overlaps note " + std::to_string(j));
            if (gap == 0) Check(m.key == n.key && n.slide == 0, name + ": retrigger needs the same key, no slide");
        }
        for (size_t j = 0; j < tune.size(); ++j) {
            const demo::Note& m = tune[j];
            if (j == i || m.slide == 0 || n.slide == 0) continue;
            Check(m.start > n.start + n.length || m.start + m.length < n.start, name + ": slides too close");
        }
    }
    Check(slides > 0, "no slide");
}

std::vector<uint8_t> SongData() {
    std::vector<uint8_t> song;
    const uint32_t steps = demo::StepsPerLoop;
    for (uint32_t step = 0; step < steps; ++step) {
        uint8_t offMask = 0, onMask = 0;
        for (const demo::Note& n : demo::Tune) {
            if (n.start == step) onMask = static_cast<uint8_t>(onMask | 1u << n.voice);
        }
        for (const demo::Note& n : demo::Tune)
            if ((n.start + n.length) % steps == step && !(onMask >> n.voice & 1u))
                offMask = static_cast<uint8_t>(offMask | 1u << n.voice);
        if (offMask != 0) song.insert(song.end(), {CmdKeyOff, offMask});
        for (const demo::Note& n : demo::Tune) {
            if (n.start != step) continue;
            const uint16_t pitch = demo::PitchOfKey(n.key);
            song.insert(song.end(), {CmdNote, VoiceRegister(n.voice, DspRegister::VoiceVolumeLeft), static_cast<uint8_t>(1u << n.voice),
                                     static_cast<uint8_t>(n.volume), static_cast<uint8_t>(n.volume),
                                     static_cast<uint8_t>(pitch), static_cast<uint8_t>(pitch >> 8), n.sample});
            if (n.slide != 0) {
                const uint16_t delta = static_cast<uint16_t>(n.slide);
                song.insert(song.end(), {CmdSlide, VoiceRegister(n.voice, DspRegister::VoicePitchLow), static_cast<uint8_t>(pitch),
                                         static_cast<uint8_t>(pitch >> 8), static_cast<uint8_t>(delta),
                                         static_cast<uint8_t>(delta >> 8), static_cast<uint8_t>(4 * n.length)});
            }
        }
        song.push_back(CmdEndStep);
    }
    song.push_back(CmdLoop);
    return song;
}

// Offset of the segment of step within the song data.
uint16_t SegmentOffset(const std::vector<uint8_t>& song, uint32_t step) {
    // Segments end in CmdEndStep; command lengths tell the zero bytes inside
    // commands apart.
    uint32_t at = 0;
    for (uint32_t s = 0; s < step; ++s) {
        while (song[at] != CmdEndStep) at += song[at] == CmdNote ? 8 : song[at] == CmdKeyOff ? 2 : 7;
        ++at;
    }
    return static_cast<uint16_t>(at);
}

bool WriteNotes(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return false;
    std::fprintf(file, "# voice key start length sample: the demo tune, one pass; start and length in PlayClock "
                       "ticks (64000 per second)\n");
    std::fprintf(file, "# period %u\n", demo::TicksPerLoop);
    std::vector<demo::Note> notes = demo::Tune;
    std::stable_sort(notes.begin(), notes.end(), [](const demo::Note& a, const demo::Note& b) {
        return a.start != b.start ? a.start < b.start : a.voice < b.voice;
    });
    for (const demo::Note& n : notes)
        std::fprintf(file, "%u %d %u %u %u\n", n.voice, demo::KeyOfPitch(demo::PitchOfKey(n.key)),
                     n.start * demo::TicksPerStep, n.length * demo::TicksPerStep, static_cast<unsigned>(n.sample));
    return std::fclose(file) == 0;
}

CaptureBuilder BuildCapture() {
    CheckTune();
    CaptureBuilder capture;
    SpcEmitter code(capture.Ram(), CodeAddress);
    const Driver driver = EmitDriver(code);
    Check(code.Pc() <= DirectoryPage * 256, "driver code runs into the directory");

    const std::vector<uint8_t> song = SongData();
    Check(SongAddress + song.size() <= SampleAddress, "song data runs into the samples");
    capture.Poke(SongAddress, song);

    capture.SetDirectory(DirectoryPage);
    uint16_t address = SampleAddress;
    for (uint8_t s = 0; s < demo::SourceCount; ++s) {
        const demo::SampleShape& shape = demo::Samples[s];
        BrrEncodeOptions options;
        options.loop = shape.loop;
        options.loopBlock = shape.loopBlock;
        const BrrEncoding brr = EncodeBrr(demo::SamplePcm(static_cast<demo::Source>(s)), options);
        const uint16_t loop = static_cast<uint16_t>(address + (shape.loop ? 9 * shape.loopBlock : 0));
        capture.PutSample(s, address, brr.bytes, loop);
        address = static_cast<uint16_t>(address + brr.bytes.size());
        Check(address < 0xFF00, "samples run past the top of memory");
    }

    // Driver state at step 0, after its key-on.
    capture.Poke(Ticks, demo::IncrementsPerStep);
    capture.PokeWord(SongPtr, static_cast<uint16_t>(SongAddress + SegmentOffset(song, 1)));
    capture.Poke(0xF1, 0x00); // the set-up at the PC enables timer 0
    capture.Poke(0xF2, DspRegister::KeyOn); // the last DSP register written
    capture.Poke(0xFA, demo::TimerTarget);

    // DSP: master volume, echo off and its writes disabled, the directory,
    // envelopes for every voice, and the notes of step 0 keyed on.
    capture.SetDsp(DspRegister::MainVolumeLeft, 0x7F);
    capture.SetDsp(DspRegister::MainVolumeRight, 0x7F);
    capture.SetDsp(DspRegister::Flags, 0x20);
    for (unsigned v = 0; v < 8; ++v) {
        capture.SetDsp(VoiceRegister(static_cast<int>(v), DspRegister::VoiceAdsr1), 0xFF); // on, fast attack
        capture.SetDsp(VoiceRegister(static_cast<int>(v), DspRegister::VoiceAdsr2), 0xE0);
        capture.SetDsp(VoiceRegister(static_cast<int>(v), DspRegister::VoiceGain), 0x7F);
    }
    uint8_t keyedOn = 0;
    for (const demo::Note& n : demo::Tune) {
        if (n.start != 0) continue;
        capture.SetVoice(n.voice, n.volume, n.volume, demo::PitchOfKey(n.key), n.sample);
        keyedOn = static_cast<uint8_t>(keyedOn | 1u << n.voice);
    }
    capture.SetDsp(DspRegister::KeyOn, keyedOn);

    capture.regs = CaptureRegisters{};
    capture.regs.pc = driver.init;
    capture.regs.sp = 0xEF;
    return capture;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_demo <demo.spc> <demo_notes.txt>\n");
        return 2;
    }
    try {
        const CaptureBuilder capture = BuildCapture();
        if (!capture.WriteSpc(argv[1])) {
            std::fprintf(stderr, "make_demo: cannot write %s\n", argv[1]);
            return 1;
        }
        if (!WriteNotes(argv[2])) {
            std::fprintf(stderr, "make_demo: cannot write %s\n", argv[2]);
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_demo: %s\n", error.what());
        return 1;
    }
    return 0;
}
