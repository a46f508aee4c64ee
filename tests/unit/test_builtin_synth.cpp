// The built-in synthesizer: which SoundFont the General MIDI output opens it
// with and what it prints, messages heard in the block they are sent for,
// SoundFont images loaded from memory for the DLS output, and the DLS
// output's preset selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/globals.h"
#include "devices/builtin_synth.h"
#include "devices/midi_out.h"
#include "dsp/instruments.h"
#include "platform/fluid_synth.h"
#include "platform/midi_out.h"
#include "render/midi/dls_notes.h"
#include "render/midi/note_dynamics.h"
#include "render/render.h"
#include "render/midi/sound_font.h"
#include "tests/support/midi_events.h"
#include "tests/support/program_state.h"
#include "tests/support/sound_font_reader.h"
#include "tests/support/temp_dir.h"

namespace {

// Scans for the largest distance from zero, so negative swings count as much as positive ones. The
// search starts at 0, which is also the answer for an empty block.
int32_t Peak(const int32_t* block, uint32_t samples) {
    int32_t peak = 0;
    for (uint32_t k = 0; k < samples; ++k) peak = std::max(peak, std::abs(block[k]));
    return peak;
}

constexpr uint32_t Block = 1066; // one pass at 32 kHz

// Renders `passes` blocks of the built-in synthesizers; returns the peak.
int32_t RenderPeak(uint32_t passes) {
    int32_t peak = 0;
    for (uint32_t i = 0; i < passes; ++i) {
        // The buffer is cleared before each pass because mixing leaves it untouched when no
        // synthesizer is open. Samples left from an earlier pass would otherwise count towards the
        // peak, and the checks for silence would fail.
        std::fill(MixBuffer, MixBuffer + Block, 0);
        MixBuiltInSynths(MixBuffer, Block);
        peak = std::max(peak, Peak(MixBuffer, Block));
    }
    return peak;
}

// Gives each test a reset program state, a device list holding just the built-in synthesizer, and
// no SoundFont variable. A test that needs something else changes the environment itself, before
// it opens an output.
class BuiltInSynth : public testing::Test {
protected:
    void SetUp() override {
        ResetProgramState();
        ASSERT_TRUE(temp_.ok());
        setenv("VARNOTEL_MIDI_DEVICES", "builtin", 1);
        // A value inherited from the shell that runs the tests would otherwise decide which
        // SoundFont the General MIDI output opens.
        unsetenv(SoundFontVariable);
    }
    void TearDown() override {
        // Goes back to the default library, since a test may have named one that does not exist
        // and later tests open the synthesizer again.
        UseSynthLibrary(nullptr);
        ResetProgramState();
        unsetenv("VARNOTEL_MIDI_DEVICES");
        unsetenv(SoundFontVariable);
    }
    // Opens the General MIDI output as start-up does; returns what it printed.
    // The wave device is marked open so that the synthesizer does not open it.
    std::string OpenGm() {
        // The Gm bit is set before the output is opened. A failed open clears it again, which is
        // how the tests tell from HasOutputs whether the output is in use.
        SetOutputs(OS::Gm | OS::Wave);
        testing::internal::CaptureStdout();
        OpenMidiOutput(MidiGm);
        return testing::internal::GetCapturedStdout();
    }
    // Opens the DLS output's instance as start-up does.
    std::string OpenDls() {
        // Both the DLS flag and the wave output are needed here. With either one absent,
        // OpenDlsSynth prints nothing and leaves the instance closed.
        SetFlags(GlobalFlags, GF::Dls);
        SetOutputs(OS::Wave);
        testing::internal::CaptureStdout();
        OpenDlsSynth();
        return testing::internal::GetCapturedStdout();
    }
    TempDir temp_{"builtin_synth_"};
};

TEST_F(BuiltInSynth, TheGeneralMidiOutputFindsItsSoundFontOrSaysWhichFileItLookedFor) {
    const std::string system = SystemSoundFont();
    if (system.empty()) GTEST_SKIP() << "no General MIDI SoundFont (" << DefaultSoundFonts[0] << " or " << DefaultSoundFonts[1] << ")";
    const std::string missing = temp_.File("missing.sf2");
    const std::string notSoundFont = temp_.File("text.sf2");
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before the synthesizer looks at it.
    std::ofstream(notSoundFont) << "not a SoundFont at all";
    const std::string brokenSoundFont = temp_.File("broken.sf2");
    {
        std::ofstream out(brokenSoundFont, std::ios::binary);
        // The length is given explicitly because the zero bytes would end the string early. The
        // size field says 16 bytes follow it, but just the 8 bytes of "sfbk" and "LIST" do, so the
        // form is recognised while its contents are missing.
        out.write("RIFF\x10\x00\x00\x00sfbkLIST", 16); // a header and nothing that follows it
    }
    struct Case {
        const char* title;
        const char* variable; // VARNOTEL_SOUNDFONT; null: unset
        std::string printed;
        bool opens;
    };
    const std::string opening = "Initializing internal synthesizer...";
    // The variable pointers refer to the strings declared above, which have to stay alive and
    // unchanged while the cases run.
    const std::vector<Case> cases = {
        {"the system's SoundFont", nullptr, opening + "FluidSynth (built in)\r\n", true},
        {"the one the variable names", system.c_str(), opening + "FluidSynth (built in)\r\n", true},
        {"an empty variable counts as unset", "", opening + "FluidSynth (built in)\r\n", true},
        {"a missing file", missing.c_str(), opening + "SoundFont not found: " + missing + " !\r\n", false},
        {"a file that is no SoundFont", notSoundFont.c_str(), opening + "Could not load SoundFont " + notSoundFont + " !\r\n", false},
        {"a SoundFont cut short", brokenSoundFont.c_str(), opening + "Could not load SoundFont " + brokenSoundFont + " !\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ResetMidiOutputs();
        // An empty string still sets the variable, so that case reaches the program differently
        // from the null one, which removes it. Both must lead to the system's SoundFont.
        if (c.variable != nullptr) setenv(SoundFontVariable, c.variable, 1);
        else unsetenv(SoundFontVariable);
        // Standard error is captured around OpenGm, which captures standard output itself. The two
        // streams are separate, so the captures can overlap, while a second capture of the same
        // stream could not be started inside the first.
        testing::internal::CaptureStderr();
        EXPECT_EQ(OpenGm(), c.printed);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the library printed";
        EXPECT_EQ(HasOutputs(OS::Gm), c.opens);
        EXPECT_EQ(BuiltInSynthOpen(BuiltInGm), c.opens);
        // Closing prints only for an open output.
        testing::internal::CaptureStdout();
        CloseMidiOutput(MidiGm);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.opens ? "Releasing internal synthesizer device\r\n" : "");
        EXPECT_FALSE(BuiltInSynthOpen(BuiltInGm));
    }
}

// A system without the synthesizer library: both outputs say so and stay
// closed, whatever SoundFont there is, and open again once it is there.
TEST_F(BuiltInSynth, WithoutTheSynthesizerLibraryBothOutputsNameIt) {
    // The file exists and can be read, so a missing SoundFont cannot be the cause of the failure.
    // Its text is no SoundFont either, yet the message expected is the one about the library,
    // which shows that the library is dealt with before the font is loaded.
    const std::string font = temp_.File("any.sf2");
    std::ofstream(font) << "readable";
    setenv(SoundFontVariable, font.c_str(), 1);
    constexpr char Missing[] = "libvarnotel-no-such-synth.so.3";
    UseSynthLibrary(Missing);
    const std::string missing = std::string("Synthesizer library not found: ") + Missing + " !\r\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenGm(), "Initializing internal synthesizer..." + missing);
    EXPECT_FALSE(HasOutputs(OS::Gm));
    EXPECT_FALSE(BuiltInSynthOpen(BuiltInGm));
    // Drops the output bits that OpenGm set, so that the DLS output is opened from a fresh state
    // and not from what the failed attempt left behind.
    ResetProgramState();
    EXPECT_EQ(OpenDls(), "Initializing DLS synthesizer..." + missing);
    EXPECT_FALSE(BuiltInSynthOpen(BuiltInDls));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Any nonzero value would do: finding it unchanged shows that the call neither adds to the
    // buffer nor clears it.
    MixBuffer[0] = 5;
    MixBuiltInSynths(MixBuffer, 1); // nothing open: nothing mixed
    EXPECT_EQ(MixBuffer[0], 5);

    // SoundFontVariable has not been unset here and still names the text file, but the DLS open is
    // expected to succeed. That instance gets its SoundFont later, as an image from memory.
    UseSynthLibrary(nullptr);
    ResetProgramState();
    EXPECT_EQ(OpenDls(), "Initializing DLS synthesizer...FluidSynth (built in)\r\n");
    EXPECT_TRUE(BuiltInSynthOpen(BuiltInDls));
}

TEST_F(BuiltInSynth, ASystemSynthesizerComesFirstAndTheBuiltInOneIsListedWhereAsked) {
    const std::string gmFile = temp_.File("gm.txt");
    // The entries are separated by commas and numbered from 0 in the order listed, so the soft
    // synthesizer is device 0 and the built-in one device 1. Messages sent to the first end up in
    // gmFile, where the test looks for them.
    setenv("VARNOTEL_MIDI_DEVICES", ("2:Soft Synth:" + gmFile + ",builtin").c_str(), 1);
    EXPECT_EQ(OpenGm(), "Initializing internal synthesizer...Soft Synth\r\n");
    EXPECT_FALSE(BuiltInSynthOpen(BuiltInGm));
    SendMidiMessage(MidiGm, 0x90, 60, 100);
    EXPECT_FALSE(ReadFileBytes(gmFile).empty()) << "the message went to the system synthesizer";

    MIDIOUTCAPSA caps{};
    ASSERT_EQ(midiOutGetDevCapsA(1, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.szPname, "FluidSynth (built in)");
    EXPECT_EQ(caps.wTechnology, MOD_SYNTH);
    EXPECT_FALSE(midiOutIsBuiltIn(0));
    EXPECT_TRUE(midiOutIsBuiltIn(1));
    // The built-in device is listed and describes itself, but the platform call refuses to open
    // it. Code that picks a device must therefore ask midiOutIsBuiltIn first and open that one
    // through the device layer.
    HMIDIOUT handle = 0;
    EXPECT_EQ(midiOutOpen(&handle, 1, 0, 0, CALLBACK_NULL), MMSYSERR_NOTSUPPORTED) << "played by the device layer";
}

TEST_F(BuiltInSynth, NotesSoundInTheBlockTheyAreSentForAndStopWhenReleased) {
    if (SystemSoundFont().empty()) GTEST_SKIP() << "no General MIDI SoundFont (" << DefaultSoundFonts[0] << ")";
    ASSERT_EQ(OpenGm(), "Initializing internal synthesizer...FluidSynth (built in)\r\n");
    EXPECT_EQ(RenderPeak(3), 0) << "silence before any note";
    // One note on each of channels 0 to 7, with keys 48, 53 and so on up to 83. Channel 9, the
    // General MIDI drum channel, stays out of it, so all the notes are pitched.
    for (uint8_t channel = 0; channel < 8; ++channel) SendMidiMessage(MidiGm, static_cast<uint8_t>(0x90 + channel), static_cast<uint8_t>(48 + 5 * channel), 100);
    EXPECT_GT(RenderPeak(1), 1000) << "the notes sound in the first block after their note-ons";
    // The note-offs repeat the channel and key of each note-on, because a note-off with another
    // key would leave its note sounding.
    for (uint8_t channel = 0; channel < 8; ++channel) SendMidiMessage(MidiGm, static_cast<uint8_t>(0x80 + channel), static_cast<uint8_t>(48 + 5 * channel), 0x60);
    RenderPeak(120); // four seconds for the releases and the reverb to die away
    // The limit is above zero because a faint remainder of the reverb may still be in the mix,
    // unlike before the first note, where exact silence is expected.
    EXPECT_LT(RenderPeak(1), 50);
}

TEST_F(BuiltInSynth, TheDlsInstanceLoadsSoundFontImagesFromMemory) {
    const std::string system = SystemSoundFont();
    if (system.empty()) GTEST_SKIP() << "no SoundFont to make an image of (" << DefaultSoundFonts[0] << ")";
    const std::vector<uint8_t> image = ReadFileBytes(system);
    ASSERT_EQ(OpenDls(), "Initializing DLS synthesizer...FluidSynth (built in)\r\n");
    ASSERT_TRUE(BuiltInSynthOpen(BuiltInDls));

    struct Case {
        const char* title;
        std::vector<uint8_t> bytes;
    };
    // Twelve bytes are the whole RIFF header: the tag, the size and the form type, with no chunk
    // after them.
    std::vector<uint8_t> headerOnly(image.begin(), image.begin() + 12);
    std::vector<uint8_t> halfOfIt(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(image.size() / 2));
    std::vector<uint8_t> wrongForm = image;
    // The count is needed because of the zero bytes in the string. The copy replaces the form type
    // with "DLS " and also sets the size field to 0, while the SoundFont's chunks after the header
    // stay as they were.
    std::copy_n("RIFF\0\0\0\0DLS ", 12, wrongForm.begin());
    const std::vector<Case> refused = {
        {"nothing", {}}, {"the header only", headerOnly}, {"half of a SoundFont", halfOfIt}, {"a DLS form", wrongForm}};
    testing::internal::CaptureStderr();
    for (const Case& c : refused) {
        SCOPED_TRACE(c.title);
        EXPECT_FALSE(LoadDlsSoundFontImage(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())));
    }
    // The refused images must not leave a usable preset behind, so this note has to stay silent.
    // It is released before a valid image is loaded.
    SendMidiMessage(MidiDls, 0x90, 60, 100);
    EXPECT_EQ(RenderPeak(2), 0) << "no SoundFont loaded: silence";
    SendMidiMessage(MidiDls, 0x80, 60, 0);

    ASSERT_TRUE(LoadDlsSoundFontImage(image.data(), static_cast<uint32_t>(image.size())));
    // Loaded again in place of itself, as when instruments are added.
    ASSERT_TRUE(LoadDlsSoundFontImage(image.data(), static_cast<uint32_t>(image.size())));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A drum on channel 10 sounds from the percussion bank (selected by the
    // program change alone, as the DLS output sends it), then a pitched note.
    for (const uint32_t message : {0x00C9u, 0x642699u, 0x00B0u, 0x00C0u, 0x643C90u}) {
        SendMidiMessage(MidiDls, static_cast<uint8_t>(message), static_cast<uint8_t>(message >> 8), static_cast<uint8_t>(message >> 16));
        if ((message & 0xF0) == 0x90) {
            EXPECT_GT(RenderPeak(1), 1000) << std::hex << message;
        }
    }

    testing::internal::CaptureStdout();
    // Closing twice must print one release line in total: the second call finds the instance
    // closed and does nothing.
    CloseDlsSynth();
    CloseDlsSynth();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Releasing DLS synthesizer\r\n");
    EXPECT_FALSE(LoadDlsSoundFontImage(image.data(), static_cast<uint32_t>(image.size()))) << "closed";
}

TEST_F(BuiltInSynth, TheDlsInstanceOpensOnlyForTheDlsOutputWithTheWaveDevice) {
    struct Case {
        const char* title;
        bool dls, wave;
    };
    for (const Case& c : {Case{"dls without the wave device", true, false}, Case{"the wave device without dls", false, true}}) {
        SCOPED_TRACE(c.title);
        ResetProgramState();
        if (c.dls) SetFlags(GlobalFlags, GF::Dls);
        if (c.wave) SetOutputs(OS::Wave);
        testing::internal::CaptureStdout();
        OpenDlsSynth();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(BuiltInSynthOpen(BuiltInDls));
    }
}

// An instrument at a given table index, played by source number `source`.
void PlaceInstrument(uint32_t index, uint8_t source, uint8_t drumKey) {
    InstrumentTable[index].drumKey = drumKey;
    InstrumentTable[index].volume = 512;
    SourceToInstrument[source].store(static_cast<int32_t>(index));
}

// The DLS note-on of voice as it plays source: the cursor's note computed
// from the voice's instrument, at the given key and with the given pan code.
std::vector<uint32_t> NoteOnMessages(ReplayCursor& cursor, NoteState& notes, uint8_t voice, uint8_t source, uint8_t note,
                                     uint8_t panCode = 0) {
    // Each voice has 16 registers in the DSP image, and the one at offset 4 holds its source
    // number. Voice 2, for example, is written at index 36.
    cursor.registerImage[16 * voice + 4] = source;
    // The mask has one bit for each voice, so only this one is computed. The call comes before the
    // note and pan code are set by hand, as those values must be the last ones written before the
    // message is built.
    ComputeNotes(cursor, static_cast<uint8_t>(1u << voice));
    cursor.note[voice] = note;
    cursor.panCode[voice] = panCode;
    const DlsNoteOn noteOn = BuildDlsNoteOn(cursor, notes, voice);
    return {noteOn.messages, noteOn.messages + noteOn.count};
}

TEST_F(BuiltInSynth, TheDlsOutputSelectsEachInstrumentsOwnPreset) {
    PlaceInstrument(1, 10, 0);
    PlaceInstrument(2, 11, 0);
    PlaceInstrument(130, 12, 0);
    PlaceInstrument(3, 13, 36);
    // Builds the bank select and program change for a channel. The controller number is 0, so the
    // bank goes straight into the third byte. Instrument 1 on channel 2, being bank 0 and program
    // 1, gives 0xB2 and then 0x1C2.
    const auto presetMessages = [](uint32_t channel, uint32_t instrument) {
        const SoundFontPreset preset = PresetOfInstrument(instrument);
        return std::vector<uint32_t>{0xB0 + channel + (uint32_t{preset.bank} & 0x7F) * 65536, 0xC0 + channel + 256u * preset.program};
    };
    const auto plus = [](std::vector<uint32_t> messages, uint32_t last) {
        messages.push_back(last);
        return messages;
    };
    ReplayCursor cursor{};
    NoteState notes{};
    ClearNoteState(notes);
    const uint32_t velocity64 = 64u << 16;
    struct Step {
        const char* title;
        uint8_t voice, source, note;
        std::vector<uint32_t> expected;
        uint8_t lastStatus, lastKey;
    };
    // The steps share one cursor and one note state, so their order matters: whether a preset is
    // expected depends on what was last selected on the channel. The last step shows that this is
    // kept by channel and not by voice, since voice 6 needs no program change after voice 5
    // selected the drum.
    const std::vector<Step> steps = {
        {"first note on voice 2: its preset, then the note", 2, 10, 69, plus(presetMessages(2, 1), 0x92 + 69 * 256 + velocity64), 0x92, 69},
        {"the same instrument again: the note only", 2, 10, 71, {0x92 + 71 * 256 + velocity64}, 0x92, 71},
        {"another instrument on the channel", 2, 11, 60, plus(presetMessages(2, 2), 0x92 + 60 * 256 + velocity64), 0x92, 60},
        {"an instrument beyond the first bank", 0, 12, 50, plus(presetMessages(0, 130), 0x90 + 50 * 256 + velocity64), 0x90, 50},
        // The percussion bank's preset is selected by its program change alone, as in the MIDI file.
        {"a drum: channel 10 at its drum key", 5, 13, 90, {0xC9, 0x99 + 36 * 256 + velocity64}, 0x99, 36},
        {"the drum again on another voice", 6, 13, 40, {0x99 + 36 * 256 + velocity64}, 0x99, 36},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.title);
        EXPECT_EQ(NoteOnMessages(cursor, notes, step.voice, step.source, step.note), step.expected);
        // What is recorded is the status and key actually sent. For the drum on voice 5 that is
        // 0x99 and 36, although the cursor's note is 90.
        EXPECT_EQ(notes.lastStatus[step.voice], step.lastStatus);
        EXPECT_EQ(notes.lastKey[step.voice], step.lastKey);
    }
}

// A channel message as BuildDlsNoteOn gives it.
constexpr uint32_t Message(uint32_t status, uint32_t data1, uint32_t data2 = 0) { return status | data1 << 8 | data2 << 16; }

// The pitch-bend range of BendRangeSemitones on channel, as RPN 0.
std::vector<uint32_t> BendRange(uint32_t channel) {
    // Controllers 101 and 100 select the parameter, 6 and 38 set its semitones and cents, and the
    // closing pair of 127s deselects it, so that a later data entry cannot change the range by
    // accident.
    const uint32_t c = 0xB0 + channel;
    return {Message(c, 101, 0), Message(c, 100, 0), Message(c, 6, BendRangeSemitones), Message(c, 38, 0),
            Message(c, 101, 127), Message(c, 100, 127)};
}

std::vector<uint32_t> Joined(std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(BuiltInSynth, TheDlsNoteOnCarriesPanBendRangeAndTheInstrumentMapsChannel) {
    constexpr uint8_t Source = 10;
    constexpr uint32_t Pitched = 1; // instrument 1: bank 0, program 1
    constexpr uint32_t Velocity = 64;
    constexpr uint32_t Drum = 166;  // a percussion patch: drum key 38
    struct Case {
        const char* title;
        uint8_t panCode; // the cursor's: 0 none, else controller 10's value + 1
        bool bend;
        uint8_t mapChannel; // the instrument map's channel, or NoChannelOverride
        uint32_t patch;
        bool bent; // every channel bent before the notes
        std::vector<uint32_t> first;  // voice 2 at key 60
        std::vector<uint32_t> second; // then voice 4 at key 64
    };
    const auto preset = [](uint32_t channel) {
        return std::vector<uint32_t>{Message(0xB0 + channel, 0, 0), Message(0xC0 + channel, Pitched)};
    };
    // The expected order before a note is bend range, return to centre, pan, preset. Each is sent
    // once for a channel, so a second voice sharing the channel adds only its note. The pan code
    // is one above the controller value, as with 21 giving 20. The centre is 0x40 in the high data
    // byte, or 0x2000 as a 14-bit bend.
    const Case cases[] = {
        {"no pan, no bend: each voice's own channel", 0, false, NoChannelOverride, 10, false,
         Joined({preset(2), {Message(0x92, 60, Velocity)}}), Joined({preset(4), {Message(0x94, 64, Velocity)}})},
        {"pan: controller 10 before each channel's note", 21, false, NoChannelOverride, 10, false,
         Joined({{Message(0xB2, PanController, 20)}, preset(2), {Message(0x92, 60, Velocity)}}),
         Joined({{Message(0xB4, PanController, 20)}, preset(4), {Message(0x94, 64, Velocity)}})},
        {"bend: the range on each channel's first note", 0, true, NoChannelOverride, 10, false,
         Joined({BendRange(2), preset(2), {Message(0x92, 60, Velocity)}}),
         Joined({BendRange(4), preset(4), {Message(0x94, 64, Velocity)}})},
        {"bend: a bent channel comes back to centre", 0, true, NoChannelOverride, 10, true,
         Joined({BendRange(2), {Message(0xE2, 0x00, 0x40)}, preset(2), {Message(0x92, 60, Velocity)}}),
         Joined({BendRange(4), {Message(0xE4, 0x00, 0x40)}, preset(4), {Message(0x94, 64, Velocity)}})},
        {"the map's channel 6: both voices on it, range, pan and preset once", 100, true, 5, 10, false,
         Joined({BendRange(5), {Message(0xB5, PanController, 99)}, preset(5), {Message(0x95, 60, Velocity)}}),
         {Message(0x95, 64, Velocity)}},
        {"a percussion patch: channel 10 at its key, no range, whatever the map's channel", 41, true, 5, Drum, true,
         {Message(0xB9, PanController, 40), Message(0xC9, 0), Message(0x99, 38, Velocity)}, {Message(0x99, 38, Velocity)}},
    };
    PlaceInstrument(Pitched, Source, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        InstrumentTable[Pitched].patch.store(c.patch);
        InstrumentTable[Pitched].channel = c.mapChannel;
        // The flag is cleared first because the program state is not reset between cases, and a
        // case without bends would inherit it from the one before.
        ClearFlags(GlobalFlags, GF::PitchBends);
        if (c.bend) SetFlags(GlobalFlags, GF::PitchBends);
        ReplayCursor cursor{};
        NoteState notes;
        ClearNoteState(notes);
        // The selected presets are remembered outside the cursor and the note state. Without this
        // reset, a case would find its preset already chosen by the previous one and the expected
        // program change would not be sent.
        ResetDlsPresets();
        // 0x3000 lies above the centre of 0x2000, so a pitched note has to bring its channel back
        // first. The drum case is bent as well, but expects no bend message.
        if (c.bent)
            for (uint16_t& bend : notes.lastBend) bend = 0x3000;
        // Voice 2 must come before voice 4 on the same note state, as the second list holds only
        // what the first note left to be sent.
        EXPECT_EQ(NoteOnMessages(cursor, notes, 2, Source, 60, c.panCode), c.first);
        EXPECT_EQ(NoteOnMessages(cursor, notes, 4, Source, 64, c.panCode), c.second);
    }
}

} // namespace
