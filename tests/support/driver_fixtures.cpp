#include "tests/support/driver_fixtures.h"

#include <array>
#include <cstring>

#include "common/dsp_registers.h"
#include "tests/support/brr_encoder.h"
#include "tests/support/spc_emitter.h"

namespace {

constexpr uint16_t CodeStart = 0x0400;
constexpr uint8_t DirectoryPage = 0x20; // sample directory at $2000
constexpr uint16_t SampleStart = 0x3000;
constexpr uint16_t PitchTable = 0x0A00; // P(H) of note n at PitchTable + n
constexpr uint16_t ShadowBytes = 0x0B00; // the 10 bytes copied to the DSP each step
constexpr uint16_t ShadowRegisters = 0x0B10; // the DSP register of each shadow byte
constexpr uint16_t ChannelState = 0x0C00; // 8 channels x 4 tables of 8 bytes
constexpr uint8_t TuneNotes = 20;

// Direct-page variables of the note sequencer.
constexpr uint8_t StepCountdown = 0x30; // timer steps until the next note
constexpr uint8_t NoteIndex = 0x31;     // notes keyed so far
constexpr uint8_t VoiceBit = 0x32;      // the voice of the current note (1 or 2)

// A looping sample for sources 0 and 1 and the voices' start registers.
void PutSamplesAndVoices(CaptureBuilder& capture) {
    capture.SetDirectory(DirectoryPage);
    std::array<int16_t, 32> pcm{};
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i < 16 ? 4000 : -4000);
    const BrrEncoding brr = EncodeBrr(pcm, {.loop = true});
    capture.PutSample(0, SampleStart, brr.bytes, SampleStart);
    capture.PutSample(1, SampleStart + 0x100, brr.bytes, SampleStart + 0x100);
    for (unsigned voice = 0; voice < 8; ++voice)
        capture.SetVoice(voice, 0x40, 0x40, 0x1000, static_cast<uint8_t>(voice & 1));
    for (unsigned n = 0; n < 256; ++n) capture.Poke(static_cast<uint16_t>(PitchTable + n), static_cast<uint8_t>(0x06 + (n * 5) % 24));
    capture.Ram()[StepCountdown] = 1;
    capture.Ram()[VoiceBit] = 1;
}

// The note sequencer, called once per timer step: every period steps it keys
// the current voice off and the other one (voices 0 and 1 in turn) on with
// the next pitch of the table, TuneNotes times.
void EmitNoteStep(SpcEmitter& e, SpcLabel entry, uint8_t period) {
    SpcLabel done = e.NewLabel();
    e.Bind(entry);
    e.decDp(StepCountdown);
    e.bne(done);
    e.movDpImm(StepCountdown, period);
    SpcLabel play = e.NewLabel();
    e.movADp(NoteIndex);
    e.cmpAImm(TuneNotes);
    e.bcc(play);
    e.bne(done);
    e.incDp(NoteIndex); // the tune is over: every voice off, once
    e.writeDspImm(DspRegister::KeyOff, 0xFF);
    e.ret();
    e.Bind(play);
    e.incDp(NoteIndex);
    e.movADp(VoiceBit);
    e.writeDspA(DspRegister::KeyOff); // KOF of the sounding voice
    e.eorAImm(0x03);
    e.movDpA(VoiceBit);
    e.movXDp(NoteIndex);
    e.movAAbsX(PitchTable);
    e.pushA();
    e.movADp(VoiceBit);
    e.lsrA();
    e.xcn();
    e.orAImm(0x03); // P(H) of the voice
    e.movDpA(0xF2);
    e.popA();
    e.movDpA(0xF3);
    e.movADp(VoiceBit);
    e.writeDspA(DspRegister::KeyOn);
    e.Bind(done);
    e.ret();
}

// Per-channel bookkeeping of a music driver: eight channels, each a few
// table reads, additions, a compare and stores (about 20 instructions).
void EmitChannelWork(SpcEmitter& e) {
    e.movXImm(0);
    SpcLabel channel = e.Here();
    e.movAAbsX(ChannelState);
    e.clrc();
    e.adcAAbsX(ChannelState + 8);
    e.movAbsXA(ChannelState);
    e.andAImm(0x7F);
    e.movYA();
    e.movAAbsX(ChannelState + 16);
    e.setc();
    e.sbcAImm(0x01);
    SpcLabel noWrap = e.NewLabel();
    e.bcs(noWrap);
    e.movAImm(0x18);
    e.Bind(noWrap);
    e.movAbsXA(ChannelState + 16);
    e.movAY();
    e.eorAAbsX(ChannelState + 24);
    e.aslA();
    e.movAbsXA(ChannelState + 24);
    e.cmpAImm(0x40);
    SpcLabel low = e.NewLabel();
    e.bcc(low);
    e.lsrA();
    e.Bind(low);
    e.orADp(0x40);
    e.movDpA(0x40);
    e.incX();
    e.cmpXImm(8);
    e.bne(channel);
}

// Ten shadow bytes to their DSP registers through $F2/$F3; the first one is
// voice 0's P(L), which moves every 8th step (a vibrato logged while voice 0
// sounds).
void EmitShadowCopy(SpcEmitter& e) {
    e.incDp(0x41);
    e.movADp(0x41);
    e.andAImm(0x07);
    SpcLabel steady = e.NewLabel();
    e.bne(steady);
    e.movAAbs(ShadowBytes);
    e.clrc();
    e.adcAImm(0x03);
    e.andAImm(0x1F);
    e.movAbsA(ShadowBytes);
    e.Bind(steady);
    e.movXImm(0);
    SpcLabel copy = e.Here();
    e.movAAbsX(ShadowRegisters);
    e.movDpA(0xF2);
    e.movAAbsX(ShadowBytes);
    e.movDpA(0xF3);
    e.incX();
    e.cmpXImm(10);
    e.bne(copy);
}

void PutShadowTables(CaptureBuilder& capture) {
    // Voice 0 P(L), then ADSR and GAIN registers of voices 4-7 and the echo
    // volumes: stored only.
    const uint8_t registers[10] = {
        VoiceRegister(0, DspRegister::VoicePitchLow), VoiceRegister(4, DspRegister::VoiceAdsr1),
        VoiceRegister(4, DspRegister::VoiceAdsr2),    VoiceRegister(4, DspRegister::VoiceGain),
        VoiceRegister(5, DspRegister::VoiceAdsr1),    VoiceRegister(5, DspRegister::VoiceAdsr2),
        VoiceRegister(6, DspRegister::VoiceAdsr1),    VoiceRegister(6, DspRegister::VoiceAdsr2),
        DspRegister::EchoVolumeLeft,                  DspRegister::EchoVolumeRight};
    for (unsigned i = 0; i < 10; ++i) {
        capture.Poke(static_cast<uint16_t>(ShadowRegisters + i), registers[i]);
        capture.Poke(static_cast<uint16_t>(ShadowBytes + i), static_cast<uint8_t>(0x10 + i));
    }
    for (unsigned i = 0; i < 32; ++i) capture.Poke(static_cast<uint16_t>(ChannelState + i), static_cast<uint8_t>(i * 7 + 1));
}

void BuildTimer500Hz(CaptureBuilder& capture) {
    PutSamplesAndVoices(capture);
    PutShadowTables(capture);
    SpcEmitter e(capture.Ram(), CodeStart);
    SpcLabel noteStep = e.NewLabel();
    SpcLabel idle = e.Here();
    e.movYDp(0xFD);
    e.beq(idle);
    EmitShadowCopy(e);
    EmitChannelWork(e);
    e.call(noteStep);
    e.jmp(idle);
    EmitNoteStep(e, noteStep, 40);
    e.Finish();
    capture.Poke(0xF1, 0x01);
    capture.Poke(0xFA, 0x10);
    capture.regs.pc = CodeStart;
}

// Each channel's share of the tempo accumulator: a MUL and a DIV per channel.
void EmitTempoShares(SpcEmitter& e) {
    e.movXImm(0);
    SpcLabel share = e.Here();
    e.movAAbsX(ChannelState);
    e.movYA();
    e.movADp(0x50);
    e.mul();
    e.pushX();
    e.movXImm(7);
    e.div();
    e.popX();
    e.movAbsXA(ChannelState + 8);
    e.movAY();
    e.movAbsXA(ChannelState + 16);
    e.incX();
    e.cmpXImm(8);
    e.bne(share);
}

void BuildTempoDivMul(CaptureBuilder& capture) {
    PutSamplesAndVoices(capture);
    PutShadowTables(capture);
    SpcEmitter e(capture.Ram(), CodeStart);
    SpcLabel noteStep = e.NewLabel();
    SpcLabel step = e.NewLabel();
    SpcLabel idle = e.Here();
    e.movADp(0xFD);
    e.bne(step);
    e.movADp(0xFE);
    e.beq(idle);
    // Timer 1: a slow modulation counter.
    e.incDp(0x42);
    e.jmp(idle);

    e.Bind(step);
    // Tempo arithmetic: the tempo accumulator at $50/$51 grows by
    // tempo * 3 / 5, and per channel a share of it is computed.
    e.movADp(0x52);
    e.movYImm(3);
    e.mul();
    e.movXImm(5);
    e.div();
    e.clrc();
    e.adcADp(0x50);
    e.movDpA(0x50);
    e.movAImm(0);
    e.adcADp(0x51);
    e.movDpA(0x51);
    EmitTempoShares(e);
    EmitTempoShares(e);
    EmitTempoShares(e);
    EmitChannelWork(e);
    EmitShadowCopy(e);
    e.call(noteStep);
    e.jmp(idle);
    EmitNoteStep(e, noteStep, 18);
    e.Finish();
    capture.Poke(0x52, 0x7B);
    capture.Poke(0xF1, 0x03);
    capture.Poke(0xFA, 0x24);
    capture.Poke(0xFB, 0x80);
    capture.regs.pc = CodeStart;
}

void BuildEnvelope12kHz(CaptureBuilder& capture) {
    PutSamplesAndVoices(capture);
    SpcEmitter e(capture.Ram(), CodeStart);
    SpcLabel noteStep = e.NewLabel();
    SpcLabel idle = e.Here();
    e.movADp(0xFF);
    e.beq(idle);
    // One envelope step of voice 0's volume (stored only), and every 64th
    // step (200 Hz) the sequencer.
    e.movADp(0x43);
    e.clrc();
    e.adcAImm(0x05);
    e.movDpA(0x43);
    e.lsrA();
    e.writeDspA(VoiceRegister(0, DspRegister::VoiceVolumeLeft));
    e.incwDp(0x44);
    e.movADp(0x44);
    e.andAImm(0x3F);
    e.bne(idle);
    e.call(noteStep);
    e.bra(idle);
    EmitNoteStep(e, noteStep, 40);
    e.Finish();
    capture.Poke(0xF1, 0x04);
    capture.Poke(0xFC, 5);
    capture.regs.pc = CodeStart;
}

void BuildPortPolling(CaptureBuilder& capture) {
    PutSamplesAndVoices(capture);
    PutShadowTables(capture);
    SpcEmitter e(capture.Ram(), CodeStart);
    SpcLabel noteStep = e.NewLabel();
    SpcLabel command = e.NewLabel();
    SpcLabel idle = e.Here();
    // The four ports against the last command seen ($46-$49).
    e.movADp(0xF4);
    e.cmpADp(0x46);
    e.bne(command);
    e.movADp(0xF5);
    e.cmpADp(0x47);
    e.bne(command);
    e.movADp(0xF6);
    e.cmpADp(0x48);
    e.bne(command);
    e.movADp(0xF7);
    e.cmpADp(0x49);
    e.bne(command);
    SpcLabel wait = e.NewLabel();
    e.movYDp(0xFD);
    e.bne(wait);
    e.bra(idle);
    e.Bind(command); // a new command: remember all four ports
    e.movDpDp(0x46, 0xF4);
    e.movDpDp(0x47, 0xF5);
    e.movDpDp(0x48, 0xF6);
    e.movDpDp(0x49, 0xF7);
    e.bra(idle);
    e.Bind(wait);
    EmitShadowCopy(e);
    EmitChannelWork(e);
    e.call(noteStep);
    e.jmp(idle);
    EmitNoteStep(e, noteStep, 40);
    e.Finish();
    for (unsigned port = 0; port < 4; ++port) capture.Poke(static_cast<uint16_t>(0xF4 + port), static_cast<uint8_t>(0xA1 + port));
    capture.Poke(0xF1, 0x01);
    capture.Poke(0xFA, 0x10);
    capture.regs.pc = CodeStart;
}

// Timer behaviours a driver can run into, in one pass, then a plain
// sequencer on timer 0.
void BuildTimerEdges(CaptureBuilder& capture) {
    PutSamplesAndVoices(capture);
    SpcEmitter e(capture.Ram(), CodeStart);
    SpcLabel noteStep = e.NewLabel();
    // A zero read with every timer off skips about 2,048 ticks.
    e.movADp(0xFE);
    // Timer 2 on; its target changed while it counts.
    e.movDpImm(0xFC, 0x09);
    e.movDpImm(0xF1, 0x04);
    SpcLabel wait2 = e.Here();
    e.movADp(0xFF);
    e.beq(wait2);
    e.movDpImm(0xFC, 0x03);
    e.movwYADp(0xFC); // target, then the counter (cleared)
    e.movDpA(0x60);
    e.movDpY(0x61);
    // Timers 0 and 1 on as well, switched off and on again.
    e.movDpImm(0xFA, 0x04);
    e.movDpImm(0xFB, 0x02);
    e.movDpImm(0xF1, 0x07);
    SpcLabel wait0 = e.Here();
    e.bbcDp(0xFD, 0, wait0);
    e.movDpImm(0xF1, 0x04);
    e.movDpImm(0xF1, 0x07);
    SpcLabel wait1 = e.Here();
    e.movAImm(0);
    e.cbneDp(0xFE, wait1); // waits while the counter reads 0
    e.movDpImm(0x62, 0);
    e.incDp(0xFF); // read (clears), the write is ignored
    // DSP addresses with bit 7 set reach registers $00-$7F.
    e.writeDspImm(0x8C, 0x11);
    e.writeDspImm(0x85, 0x22);
    e.movDpImm(0xF2, 0x85);
    e.movADp(0xF3);
    e.movDpA(0x63);
    // The sequencer: timer 0 alone at target $20.
    e.movDpImm(0xF1, 0x01);
    e.movDpImm(0xFA, 0x20);
    SpcLabel idle = e.Here();
    e.movYDp(0xFD);
    e.beq(idle);
    e.call(noteStep);
    e.bra(idle);
    EmitNoteStep(e, noteStep, 12);
    e.Finish();
    capture.regs.pc = CodeStart;
}

void BuildLagging(CaptureBuilder& capture) {
    PutSamplesAndVoices(capture);
    constexpr uint16_t NoteStepTable = 0x0900, KeyOnTable = 0x0800, KeyOffTable = 0x0B00, EnableTable = 0x0D00,
                       StepLimit = 0x0E00;
    for (unsigned i = 0; i < 256; ++i) {
        capture.Poke(static_cast<uint16_t>(NoteStepTable + i), i % LaggingPassesPerNote == 0 ? 1 : 0);
        capture.Poke(static_cast<uint16_t>(KeyOnTable + i), i % LaggingPassesPerNote == 0 ? 1 : 0);
        capture.Poke(static_cast<uint16_t>(KeyOffTable + i), i % LaggingPassesPerNote == LaggingPassesPerNote / 2 ? 1 : 0);
        capture.Poke(static_cast<uint16_t>(EnableTable + i), i >= 1 && i <= LaggingNotes ? 0xFF : 0);
        capture.Poke(static_cast<uint16_t>(StepLimit + i), i < 255 ? 0xFF : 0);
    }
    // Every pass costs the same (no branch depends on the note): the key-on
    // and key-off values come from tables, 0 on the passes without a note,
    // and the note number stops at 255.
    SpcEmitter e(capture.Ram(), CodeStart);
    SpcLabel pass = e.Here();
    e.movYDp(0xFD);            // 3
    e.beq(pass);               // 2 (not taken once behind)
    e.incDp(0x20);             // 4
    e.movXDp(0x20);            // 3
    e.movYDp(0x21);            // 3
    e.movAAbsX(NoteStepTable); // 5
    e.andAAbsY(StepLimit);     // 5
    e.clrc();                  // 2
    e.adcADp(0x21);            // 3
    e.movDpA(0x21);            // 4
    e.movDpImm(0xF2, VoiceRegister(0, DspRegister::VoicePitchLow));    // 5
    e.movDpDp(0xF3, 0x21);     // 5: voice 0 P(L) = the note number
    e.movYDp(0x21);            // 3
    e.movAAbsY(EnableTable);   // 5
    e.andAAbsX(KeyOnTable);    // 5
    e.movDpImm(0xF2, DspRegister::KeyOn);    // 5
    e.movDpA(0xF3);            // 4: KON, LaggingKeyOnOffset cycles into the pass
    e.movAAbsX(KeyOffTable);   // 5
    e.movDpImm(0xF2, DspRegister::KeyOff);    // 5
    e.movDpA(0xF3);            // 4: KOF
    e.movXImm(42);             // 2
    SpcLabel delay = e.Here();
    e.decX();                  // 2
    e.bne(delay);              // 4, the last 2
    e.bra(pass);               // 4: 84 + 6 x 42 = 336
    e.Finish();
    capture.Poke(0xF1, 0x01);
    capture.Poke(0xFA, 0x02);
    capture.regs.pc = CodeStart;
}

// Busy-waits outer x (6 inner + 6) chip cycles (inner 1-255): the work of
// a tick handler, without touching memory.
void EmitDelay(SpcEmitter& e, uint8_t outer, uint8_t inner) {
    e.movYImm(outer);
    SpcLabel outerLoop = e.Here();
    e.movXImm(inner);
    SpcLabel innerLoop = e.Here();
    e.decX();
    e.bne(innerLoop);
    e.dbnzY(outerLoop);
}

// A driver that keeps the timer counts it has read but not yet worked off: a
// pass polls port 0 twice, adds $FD into a count in memory and runs one tick
// while the count is not 0. A tick takes 0.38 of a timer step, a key-on tick
// 4.9 steps: after each note the driver is four counts behind and works them
// off by the next one, reading 0 between ticks with counts left.
void BuildTickCounter(CaptureBuilder& capture) {
    PutSamplesAndVoices(capture);
    constexpr uint16_t KeyOnTable = 0x0800, NextNote = 0x0900;
    constexpr uint8_t Pending = 0x20, Countdown = 0x21, Note = 0x22;
    for (unsigned i = 0; i < 256; ++i) {
        capture.Poke(static_cast<uint16_t>(KeyOnTable + i), i < TickCounterNotes ? 1 : 0);
        capture.Poke(static_cast<uint16_t>(NextNote + i), static_cast<uint8_t>(i < 255 ? i + 1 : 255));
    }
    SpcEmitter e(capture.Ram(), CodeStart);
    SpcLabel tick = e.NewLabel();
    SpcLabel pass = e.Here();
    e.movADp(0xF4);      // 3
    e.cmpADp(0xF4);      // 3
    e.bne(pass);         // 2
    e.movADp(0xFD);      // 3: the read that takes a count
    e.clrc();            // 2
    e.adcADp(Pending);   // 3
    e.movDpA(Pending);   // 4
    e.beq(pass);         // 2 (4 when idle: a pass of 24 cycles)
    e.decDp(Pending);    // 4
    e.call(tick);        // 8
    e.bra(pass);
    e.Bind(tick);
    SpcLabel light = e.NewLabel();
    e.decDp(Countdown);  // 4
    e.bne(light);        // 2
    e.movDpImm(Countdown, TickCounterTicksPerNote); // 5
    e.movXDp(Note);      // 3
    e.movAAbsX(KeyOnTable); // 5
    e.movDpImm(0xF2, DspRegister::KeyOn); // 5
    e.movDpA(0xF3);      // KON, TickCounterKeyOnOffset cycles from the read's start
    e.movAAbsX(NextNote);
    e.movDpA(Note);
    EmitDelay(e, 24, 255); // 4.5 steps
    e.Bind(light);
    EmitDelay(e, 2, 255); // 0.375 of a step
    e.ret();
    e.Finish();
    capture.Poke(Countdown, 1);
    capture.Poke(0xF4, 0x5A);
    capture.Poke(0xF1, 0x01);
    capture.Poke(0xFA, TickCounterTarget);
    capture.regs.pc = CodeStart;
}

// A driver whose pass is longer than many steps of a fast timer: timer 2 at
// target 8 (one count per 128 cycles), every pass AccumulatorPassCycles long
// and reading 12 counts, added into an accumulator; each 64 counts are a
// tick, and every 8th tick keys a note. No branch depends on the counts, so
// every pass costs the same.
void BuildTickAccumulator(CaptureBuilder& capture) {
    PutSamplesAndVoices(capture);
    constexpr uint16_t KeyOnTable = 0x0800, TickLimit = 0x0900, DueMask = 0x0D00;
    constexpr uint8_t Accumulator = 0x20, Sum = 0x21, Ticks = 0x22;
    for (unsigned i = 0; i < 256; ++i) {
        const bool note = i % AccumulatorTicksPerNote == 0 && i >= AccumulatorTicksPerNote &&
                          i <= AccumulatorTicksPerNote * AccumulatorNotes;
        capture.Poke(static_cast<uint16_t>(KeyOnTable + i), note ? 1 : 0);
        capture.Poke(static_cast<uint16_t>(TickLimit + i), static_cast<uint8_t>(i < 255 ? i : 254));
    }
    capture.Poke(DueMask + 1, 0xFF);
    SpcEmitter e(capture.Ram(), CodeStart);
    e.movXImm(31); // a start of AccumulatorFirstRead cycles, so that no read meets an increment
    SpcLabel start = e.Here();
    e.decX();
    e.bne(start);
    SpcLabel pass = e.Here();
    e.movADp(0xFF);          // 3
    e.clrc();                // 2
    e.adcADp(Accumulator);   // 3
    e.movDpA(Sum);           // 4
    e.andAImm(0x3F);         // 2
    e.movDpA(Accumulator);   // 4
    e.movADp(Sum);           // 3
    e.aslA();                // 2
    e.aslA();                // 2: C = a tick is due (the sum reached 64)
    e.movAImm(0);            // 2
    e.rolA();                // 2
    e.movYA();               // 2
    e.clrc();                // 2
    e.adcADp(Ticks);         // 3
    e.movXA();               // 2
    e.movAAbsX(TickLimit);   // 5: the tick number stops at 254
    e.movDpA(Ticks);         // 4
    e.movXA();               // 2
    e.movAAbsX(KeyOnTable);  // 5
    e.andAAbsY(DueMask);     // 5: a key-on only on the pass that counted the tick
    e.movDpImm(0xF2, DspRegister::KeyOn);  // 5
    e.movDpA(0xF3);          // 4: KON, AccumulatorKeyOnOffset cycles into the pass
    e.movXImm(244);          // 2
    SpcLabel delay = e.Here();
    e.decX();                // 2
    e.bne(delay);            // 4, the last 2
    e.bra(pass);             // 4: 72 + 6 x 244 = 1,536
    e.Finish();
    capture.Poke(0xF1, 0x04);
    capture.Poke(0xFC, 8);
    capture.regs.pc = CodeStart;
}

// timer-500hz with timer 2 running at target 5 (12.8 kHz) beside it, its
// counter never read: only $FD is polled.
void BuildUnreadTimer(CaptureBuilder& capture) {
    BuildTimer500Hz(capture);
    capture.Poke(0xF1, 0x05);
    capture.Poke(0xFC, 5);
}

// One voice's share of a busy driver's count, for the voice in X: its
// envelope level stepped, scaled by the master volume (MUL) and divided down
// (DIV), and its pitch from a base (MUL) written to P(L) and P(H).
void EmitVoiceWork(SpcEmitter& e, SpcLabel entry) {
    e.Bind(entry);
    e.movAAbsX(ChannelState);
    e.clrc();
    e.adcAAbsX(ChannelState + 8);
    e.movAbsXA(ChannelState);
    e.movYA();
    e.movADp(0x53); // master volume
    e.mul();
    e.pushX();
    e.movXImm(5);
    e.div();
    e.popX();
    e.movAbsXA(ChannelState + 16);
    e.movAAbsX(ChannelState + 24); // pitch base
    e.movYImm(3);
    e.mul();
    e.pushA();
    e.movAX();
    e.xcn();
    e.orAImm(0x02); // P(L) of the voice
    e.movDpA(0xF2);
    e.popA();
    e.movDpA(0xF3);
    e.incDp(0xF2); // P(H)
    e.movAY();
    e.andAImm(0x3F);
    e.movDpA(0xF3);
    e.ret();
}

// A busy driver: timer 0 at $10 (500 Hz); on every count a tempo
// accumulator whose carry runs the note sequencer, then a pass over the eight
// voices, a subroutine call each, with MUL, DIV and pitch writes.
void BuildBusyVoices(CaptureBuilder& capture) {
    PutSamplesAndVoices(capture);
    PutShadowTables(capture);
    SpcEmitter e(capture.Ram(), CodeStart);
    SpcLabel noteStep = e.NewLabel();
    SpcLabel voiceWork = e.NewLabel();
    SpcLabel idle = e.Here();
    e.movYDp(0xFD);
    e.beq(idle);
    e.movADp(0x52); // tempo
    e.clrc();
    e.adcADp(0x50); // the accumulator
    e.movDpA(0x50);
    SpcLabel voices = e.NewLabel();
    e.bcc(voices);
    e.call(noteStep);
    e.Bind(voices);
    e.movXImm(0);
    SpcLabel voice = e.Here();
    e.call(voiceWork);
    e.incX();
    e.cmpXImm(8);
    e.bne(voice);
    e.jmp(idle);
    EmitNoteStep(e, noteStep, 10);
    EmitVoiceWork(e, voiceWork);
    e.Finish();
    capture.Poke(0x52, 0xC0);
    capture.Poke(0x53, 0x5A);
    capture.Poke(0xF1, 0x01);
    capture.Poke(0xFA, 0x10);
    capture.regs.pc = CodeStart;
}

constexpr DriverFixture Fixtures[] = {
    {"timer-500hz", BuildTimer500Hz},   {"tempo-div-mul", BuildTempoDivMul}, {"envelope-12khz", BuildEnvelope12kHz},
    {"port-polling", BuildPortPolling}, {"timer-edges", BuildTimerEdges},    {"lagging", BuildLagging},
    {"tick-counter", BuildTickCounter}, {"tick-accumulator", BuildTickAccumulator},
    {"unread-timer", BuildUnreadTimer}, {"busy-voices", BuildBusyVoices},
};

} // namespace

std::span<const DriverFixture> DriverFixtures() { return Fixtures; }

const DriverFixture* FindDriverFixture(const std::string& name) {
    for (const DriverFixture& fixture : Fixtures) {
        if (name == fixture.name) return &fixture;
    }
    return nullptr;
}

void BuildQuarterSecondNotes(CaptureBuilder& capture) {
    constexpr uint16_t Code = 0x0400;
    constexpr uint8_t Directory = 0x20;
    constexpr uint16_t Sample = 0x3000;
    constexpr uint8_t CountSum = 0x30; // timer counts taken since the last key-on
    capture.SetDirectory(Directory);
    std::array<int16_t, 64> pcm{};
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i / 8) % 2 == 0 ? 12000 : -12000);
    capture.PutSample(0, Sample, EncodeBrr(pcm).bytes, Sample);
    capture.SetVoice(0, 0x40, -0x40, 0x1000, 0);
    capture.SetDsp(VoiceRegister(0, DspRegister::VoiceGain), 0x7F); // GAIN: direct, full
    capture.SetDsp(DspRegister::MainVolumeLeft, 0x7F); // main volumes
    capture.SetDsp(DspRegister::MainVolumeRight, 0x7F);
    capture.SetDsp(DspRegister::Flags, 0x20); // FLG: echo writes off, not muted
    SpcEmitter e(capture.Ram(), Code);
    SpcLabel idle = e.Here();
    e.movADp(0xFD);
    e.beq(idle);
    e.clrc();
    e.adcADp(CountSum);
    e.movDpA(CountSum);
    e.cmpAImm(8);
    e.bcc(idle);
    e.sbcAImm(8); // the compare left the carry set
    e.movDpA(CountSum);
    e.writeDspImm(DspRegister::KeyOn, 0x01);
    e.jmp(idle);
    e.Finish();
    capture.Poke(0xFA, 250);
    capture.Poke(0xF1, 0x01);
    capture.regs.pc = Code;
}
