// End to end: the dynamics of the MIDI file and the SoundFont pair on drivers
// shaped like real ones. Velocities against the song's loudest note (and,
// with sf2, not weighed by the sample the SoundFont carries), expression
// following volume fades and GAIN decays during a note, channel volume and
// the echo as the reverb send, and presets that take the GAIN a driver
// writes just after KON.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "common/dsp_registers.h"
#include "tests/support/brr_encoder.h"
#include "tests/support/capture_builder.h"
#include "tests/support/midi_events.h"
#include "tests/support/run_program.h"
#include "tests/support/sound_font_reader.h"
#include "tests/support/spc_emitter.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint16_t AttenuationGenerator = 48, DecayGenerator = 36;
constexpr double CyclesPerSecond = 39.0 * 64000.0;

// An 800-point loop of 10 periods at 32 kHz (400 Hz at pitch $1000).
std::vector<uint8_t> ToneLoop(double amplitude) {
    std::vector<int16_t> pcm;
    for (int n = 0; n < 800; ++n)
        pcm.push_back(static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * 10 * n / 800.0))));
    return EncodeBrr(pcm, {.loop = true, .loopBlock = 0}).bytes;
}

// About 6 x count cycles (MOV X / DEC X / BNE), count 1-256.
void Delay(SpcEmitter& code, uint32_t count) {
    code.movXImm(static_cast<uint8_t>(count));
    const SpcLabel again = code.Here();
    code.decX();
    code.bne(again);
}

// About seconds of emulated time, in steps of 1,536 cycles.
void Wait(SpcEmitter& code, double seconds) {
    code.movYImm(static_cast<uint8_t>(std::clamp(std::lround(seconds * CyclesPerSecond / 1536.0), 1L, 255L)));
    const SpcLabel outer = code.Here();
    Delay(code, 256);
    code.dbnzY(outer);
}

// Voice v set to play source at pitch $1000 with volumes vol and the envelope registers.
void SetVoice(SpcEmitter& code, uint8_t v, uint8_t source, uint8_t vol, uint8_t adsr1, uint8_t gain) {
    const auto base = static_cast<uint8_t>(v << 4);
    code.writeDspImm(base + 0, vol);
    code.writeDspImm(base + 1, vol);
    code.writeDspImm(base + 2, 0x00);
    code.writeDspImm(base + 3, 0x10);
    code.writeDspImm(base + 4, source);
    code.writeDspImm(base + 5, adsr1);
    code.writeDspImm(base + 6, 0xE0);
    code.writeDspImm(base + 7, gain);
}

struct Driver {
    CaptureBuilder capture;
    SpcEmitter code{capture.Ram(), 0x0800};
    Driver() {
        capture.SetDirectory(0x04);
        capture.PutSample(0, 0x1000, ToneLoop(24000.0), 0x1000);
        capture.PutSample(1, 0x2000, ToneLoop(24000.0 * std::pow(10.0, -18.0 / 20.0)), 0x2000);
        capture.PutSample(2, 0x3000, ToneLoop(23900.0), 0x3000); // source 0's twin, a sample of its own
    }
    bool Write(const std::string& path) {
        const SpcLabel idle = code.Here();
        code.bra(idle);
        code.Finish();
        capture.regs.pc = 0x0800;
        return capture.WriteSpc(path);
    }
};

struct Conversion {
    std::vector<MidiEvent> events;
    ParsedSoundFont font;
};

Conversion Convert(Driver& driver, std::vector<std::string> options) {
    Conversion result;
    const TempDir dir("dynamics_");
    EXPECT_TRUE(dir.ok());
    EXPECT_TRUE(driver.Write(dir.File("song.spc")));
    options.push_back("song.spc");
    ProgramRunOptions runOptions;
    runOptions.workDir = dir.path();
    runOptions.timeoutMs = 120000;
    runOptions.env = {{"VARNOTEL_MIDI_DEVICES", ""}};
    const ProgramRun run = RunVarnotel(options, runOptions);
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    bool ok = false;
    result.events = ReadMidiEvents(ReadFileBytes(dir.File("song.mid")), ok);
    EXPECT_TRUE(ok);
    if (std::find(options.begin(), options.end(), "-sf2") != options.end()) {
        std::string error;
        EXPECT_TRUE(ParseSoundFontFile(dir.File("song.sf2"), result.font, error)) << error;
    }
    return result;
}

const std::vector<std::string> AutoOptions = {"-midi", "-fast", "-noda", "-auto"};
std::vector<std::string> With(std::vector<std::string> options, const std::string& more) {
    options.push_back(more);
    return options;
}

// The velocities of the note-ons on channel, in order.
std::vector<int> Velocities(const std::vector<MidiEvent>& events, int channel) {
    std::vector<int> velocities;
    for (const MidiEvent& e : events)
        if (e.bytes.size() == 3 && e.bytes[0] == 0x90 + channel && e.bytes[2] != 0) velocities.push_back(e.bytes[2]);
    return velocities;
}

struct Control {
    uint32_t tick;
    int value;
};
std::vector<Control> Controls(const std::vector<MidiEvent>& events, int channel, int controller) {
    std::vector<Control> controls;
    for (const MidiEvent& e : events)
        if (e.bytes.size() == 3 && e.bytes[0] == 0xB0 + channel && e.bytes[1] == controller)
            controls.push_back({e.tick, e.bytes[2]});
    return controls;
}

double PeakOfSample(const ParsedSoundFont& font, const std::string& name) {
    for (const SoundFontSampleInfo& sample : font.samples) {
        if (sample.name != name) continue;
        int peak = 0;
        for (uint32_t i = sample.start; i < sample.end && i < font.points.size(); ++i)
            peak = std::max(peak, std::abs(static_cast<int>(font.points[i])));
        return peak;
    }
    ADD_FAILURE() << "no sample " << name;
    return 1.0;
}

double Db(double ratio) { return 20.0 * std::log10(ratio); }
// The synthesizer's velocity and expression curves make amplitude follow the square.
double CurveDb(double ratio) { return 40.0 * std::log10(ratio); }

// Two voices at VOL $60, one sample full scale and one 18 dB quieter: 18 dB
// apart as the chip plays them, in the GM file (velocity alone) and in the
// SoundFont pair (the sample carries it; the velocities are equal).
Driver PairDriver() {
    Driver driver;
    SpcEmitter& code = driver.code;
    SetVoice(code, 0, 0, 0x60, 0x8F, 0x7F);
    SetVoice(code, 1, 1, 0x60, 0x8F, 0x7F);
    code.writeDspImm(DspRegister::EchoEnable, 0x02); // EON: voice 1 echoes
    code.writeDspImm(DspRegister::EchoVolumeLeft, 0x40); // EVOL at half
    code.writeDspImm(DspRegister::EchoVolumeRight, 0x40);
    code.writeDspImm(DspRegister::EchoFeedback, 0x00);
    code.writeDspImm(DspRegister::KeyOn, 0x03);
    Wait(code, 0.3);
    code.writeDspImm(DspRegister::KeyOff, 0x03);
    return driver;
}

TEST(Dynamics, TwoSamplesEighteenDbApartStayEighteenDbApartInTheFileAndThePair) {
    Driver gm = PairDriver();
    const Conversion file = Convert(gm, AutoOptions);
    const std::vector<int> loud = Velocities(file.events, 0), quiet = Velocities(file.events, 1);
    ASSERT_EQ(loud.size(), 1u);
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_EQ(loud[0], 127) << "the song's loudest note";
    EXPECT_NEAR(CurveDb(static_cast<double>(loud[0]) / quiet[0]), 18.0, 1.0);

    Driver pair = PairDriver();
    const Conversion withFont = Convert(pair, With(AutoOptions, "-sf2"));
    const std::vector<int> loudPair = Velocities(withFont.events, 0), quietPair = Velocities(withFont.events, 1);
    ASSERT_EQ(loudPair.size(), 1u);
    ASSERT_EQ(quietPair.size(), 1u);
    const double samples = Db(PeakOfSample(withFont.font, "Source 0") / PeakOfSample(withFont.font, "Source 1"));
    EXPECT_NEAR(samples, 18.0, 1.0);
    EXPECT_NEAR(samples + CurveDb(static_cast<double>(loudPair[0]) / quietPair[0]), 18.0, 1.0);
}

// Two voices on twin samples, one at GAIN $7F and one at direct GAIN $40 (6 dB
// down on the chip): 6 dB apart in the GM file by velocity, and in the pair
// by the preset's attenuation alone (the velocity does not count it again).
TEST(Dynamics, ADirectGainIsCountedOnceInThePair) {
    auto build = [] {
        Driver driver;
        SpcEmitter& code = driver.code;
        SetVoice(code, 0, 0, 0x60, 0x00, 0x7F);
        SetVoice(code, 1, 2, 0x60, 0x00, 0x40);
        code.writeDspImm(DspRegister::KeyOn, 0x03);
        Wait(code, 0.3);
        code.writeDspImm(DspRegister::KeyOff, 0x03);
        return driver;
    };
    Driver gm = build();
    const Conversion file = Convert(gm, AutoOptions);
    ASSERT_EQ(Velocities(file.events, 0).size(), 1u);
    ASSERT_EQ(Velocities(file.events, 1).size(), 1u);
    EXPECT_NEAR(CurveDb(static_cast<double>(Velocities(file.events, 0)[0]) / Velocities(file.events, 1)[0]), 6.0, 0.5);

    Driver pair = build();
    const Conversion withFont = Convert(pair, With(AutoOptions, "-sf2"));
    ASSERT_EQ(withFont.font.instruments.size(), 2u);
    const int full = withFont.font.instruments[0].zones.at(0).Signed(AttenuationGenerator, 0);
    const int half = withFont.font.instruments[1].zones.at(0).Signed(AttenuationGenerator, 0);
    const std::vector<int> loud = Velocities(withFont.events, 0), quiet = Velocities(withFont.events, 1);
    ASSERT_EQ(loud.size(), 1u);
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_NEAR((half - full) / 10.0, 6.0, 0.5);
    EXPECT_NEAR((half - full) / 10.0 + CurveDb(static_cast<double>(loud[0]) / quiet[0]), 6.0, 0.5);
}

TEST(Dynamics, ChannelVolumeOnceAndTheEchoAsReverbSend) {
    Driver driver = PairDriver();
    const Conversion file = Convert(driver, AutoOptions);
    for (int channel : {0, 1}) {
        SCOPED_TRACE(channel);
        const std::vector<Control> volume = Controls(file.events, channel, 7);
        ASSERT_EQ(volume.size(), 1u);
        EXPECT_EQ(volume[0].value, 127);
    }
    const std::vector<Control> dry = Controls(file.events, 0, 91), wet = Controls(file.events, 1, 91);
    ASSERT_EQ(dry.size(), 1u);
    EXPECT_EQ(dry[0].value, 0);
    ASSERT_EQ(wet.size(), 1u);
    EXPECT_NEAR(wet[0].value, 90, 1); // EVOL at half: 6 dB below the dry sound

    Driver plain = PairDriver();
    const Conversion without = Convert(plain, {"-midi", "-fast", "-noda"});
    for (int controller : {7, 11, 91}) EXPECT_TRUE(Controls(without.events, 0, controller).empty()) << controller;
}

// A driver fading a held note from VOL $7F to $10 over a second: a ramp of
// expression, each step at least 1 dB and 10 ms after the one before, down
// to the level the fade ends at.
TEST(Dynamics, AVolumeFadeDuringANoteIsAnExpressionRamp) {
    Driver driver;
    SpcEmitter& code = driver.code;
    SetVoice(code, 0, 0, 0x7F, 0x8F, 0x7F);
    code.writeDspImm(DspRegister::KeyOn, 0x01);
    code.movAImm(0x7F);
    const SpcLabel step = code.Here();
    code.writeDspA(VoiceRegister(0, DspRegister::VoiceVolumeLeft));
    code.writeDspA(VoiceRegister(0, DspRegister::VoiceVolumeRight));
    Wait(code, 1.0 / 111);
    code.decA();
    code.cmpAImm(0x0F);
    code.bne(step);
    Wait(code, 0.1);
    code.writeDspImm(DspRegister::KeyOff, 0x01);
    const Conversion file = Convert(driver, AutoOptions);
    ASSERT_EQ(Velocities(file.events, 0).size(), 1u);
    const std::vector<Control> ramp = Controls(file.events, 0, 11);
    ASSERT_GE(ramp.size(), 10u);
    for (size_t i = 1; i < ramp.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(ramp[i].value, ramp[i - 1].value);
        EXPECT_GE(CurveDb(static_cast<double>(ramp[i - 1].value) / ramp[i].value), 0.99);
        EXPECT_GE(ramp[i].tick - ramp[i - 1].tick, 5u); // 10 ms
    }
    EXPECT_GE(ramp.back().tick - ramp.front().tick, 400u); // spread over the second
    EXPECT_NEAR(CurveDb(127.0 / ramp.back().value), Db(127.0 / 16.0), 1.0);
}

// A driver that shapes its note with GAIN, lowering it by 2 every 0.43 ms:
// the decay is heard in expression, and the SoundFont's preset sounds.
Driver GainDecayDriver() {
    Driver driver;
    SpcEmitter& code = driver.code;
    SetVoice(code, 0, 0, 0x7F, 0x00, 0x7F);
    code.writeDspImm(DspRegister::KeyOn, 0x01);
    code.movAImm(0x7F);
    const SpcLabel step = code.Here();
    code.writeDspA(VoiceRegister(0, DspRegister::VoiceGain));
    Delay(code, static_cast<uint32_t>(0.00043 * CyclesPerSecond / 6) - 4);
    code.decA();
    code.decA();
    code.cmpAImm(0x01);
    code.bne(step);
    code.writeDspA(VoiceRegister(0, DspRegister::VoiceGain));
    Wait(code, 0.1);
    code.writeDspImm(DspRegister::KeyOff, 0x01);
    return driver;
}

TEST(Dynamics, AGainDecayIsHeardInExpressionAndThePresetSounds) {
    Driver driver = GainDecayDriver();
    const Conversion file = Convert(driver, With(AutoOptions, "-sf2"));
    ASSERT_EQ(Velocities(file.events, 0).size(), 1u);
    const std::vector<Control> decay = Controls(file.events, 0, 11);
    ASSERT_GE(decay.size(), 2u);
    for (size_t i = 1; i < decay.size(); ++i) EXPECT_LT(decay[i].value, decay[i - 1].value);
    EXPECT_LE(decay.back().value, 20) << "GAIN ends at 1 of 127";
    ASSERT_FALSE(file.font.instruments.empty());
    ASSERT_FALSE(file.font.instruments[0].zones.empty());
    EXPECT_LT(file.font.instruments[0].zones[0].Signed(AttenuationGenerator, 0), 30);
}

// Drivers writing GAIN just after KON: the preset takes what the note settles to.
TEST(Dynamics, APresetTakesTheGainWrittenJustAfterKeyOn) {
    struct Case {
        const char* what;
        uint8_t gainAtKeyOn;
        uint32_t cyclesLater;
        uint8_t gainAfter;
        int attenuation; // centibels
    };
    const Case cases[] = {
        {"GAIN $00, KON, GAIN $7F 100 cycles later", 0x00, 100, 0x7F, 1},
        {"GAIN $9C at KON, $43 three samples later", 0x9C, 3 * 78, 0x43, 56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Driver driver;
        SpcEmitter& code = driver.code;
        SetVoice(code, 0, 0, 0x7F, 0x00, c.gainAtKeyOn);
        code.writeDspImm(DspRegister::KeyOn, 0x01);
        Delay(code, (c.cyclesLater - 10) / 6);
        code.writeDspImm(VoiceRegister(0, DspRegister::VoiceGain), c.gainAfter);
        Wait(code, 0.3);
        code.writeDspImm(DspRegister::KeyOff, 0x01);
        const Conversion file = Convert(driver, {"-midi", "-fast", "-noda", "-sf2"});
        ASSERT_FALSE(file.font.instruments.empty());
        ASSERT_FALSE(file.font.instruments[0].zones.empty());
        const SoundFontZoneInfo& zone = file.font.instruments[0].zones[0];
        EXPECT_EQ(zone.Signed(AttenuationGenerator, 0), c.attenuation);
        EXPECT_EQ(zone.Signed(DecayGenerator, -12000), -12000) << "a fixed level does not decay";
    }
}

} // namespace
