// The MIDI output devices: the search by technology, the messages printed on
// opening and closing, and the capture devices of the platform layer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/globals.h"
#include "devices/midi_out.h"
#include "platform/midi_out.h"
#include "tests/support/program_state.h"
#include "tests/support/temp_dir.h"

namespace {

// A missing file reads as empty text, the same as an empty file. Where the difference matters,
// Exists tells them apart.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0;
}

// The lines of a capture device's file without their millisecond column.
std::vector<std::string> Messages(const std::string& path) {
    std::vector<std::string> messages;
    std::istringstream in(ReadText(path));
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        // Cuts at the first space only, because the message has spaces of its own: "12 90 45 40"
        // becomes "90 45 40". A line without a space is kept whole, so it shows up in a
        // comparison.
        messages.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return messages;
}

class MidiOutTest : public testing::Test {
protected:
    void SetUp() override {
        ResetProgramState();
        ASSERT_TRUE(temp_.ok());
    }
    void TearDown() override {
        ResetProgramState();
        // The environment belongs to the whole process, so a list left here would give later tests
        // devices they did not ask for.
        unsetenv("VARNOTEL_MIDI_DEVICES");
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Devices as "technology:name:file" with the file placed in the temp dir.
    void SetDevices(const std::vector<std::string>& entries) {
        std::string list;
        for (const std::string& entry : entries) {
            // Splits at the last colon, so "4:FM:fm.txt" keeps "4:FM:" and has the directory put
            // before the file name. The file name given here must therefore hold no colon.
            const size_t last = entry.rfind(':');
            if (!list.empty()) list += ',';
            list += entry.substr(0, last + 1) + Path(entry.substr(last + 1));
        }
        setenv("VARNOTEL_MIDI_DEVICES", list.c_str(), 1);
    }
    // Runs start-up's three opens with the given OutputSet request bits and
    // returns what they printed.
    std::string OpenRequested(uint8_t requested) {
        // The same bits are requests before the opens and show the open outputs afterwards.
        // Clearing them first keeps a result of an earlier call from counting as a request.
        ClearOutputs(OS::Fm | OS::Mpu | OS::Gm);
        SetOutputs(requested);
        testing::internal::CaptureStdout();
        // The order of these three calls fixes the order of the lines in the expected texts. An
        // output that was not requested prints nothing.
        OpenMidiOutput(MidiFm);
        OpenMidiOutput(MidiMpu);
        OpenMidiOutput(MidiGm);
        return testing::internal::GetCapturedStdout();
    }
    TempDir temp_{"midi_out_"};
    // A reference and not a copy, so that Path can follow temp_ when a test assigns a new
    // directory to it.
    const std::string& dir_ = temp_.path();
};

struct StartUpCase {
    const char* title;
    std::vector<std::string> devices;
    uint8_t requested;
    std::string printed;
    // The bits expected in OutputSet after the opens; a request that fails loses its bit.
    uint8_t opened;
    std::vector<std::string> receivingFiles; // a note sent to every output reaches these
    // Files of devices that must get no message; they may be missing or empty.
    std::vector<std::string> silentFiles;
};

TEST_F(MidiOutTest, StartUpFindsEachOutputByItsExactTechnology) {
    // A device's identifier is its place in the list, so in the first case the FM devices are 1
    // and 2 and the search takes 1. Technology 1 is a port, 2 a synthesizer and 4 FM, and no other
    // technology is accepted as a substitute. The last case finds its device but cannot create its
    // file, which gives a different message from finding none.
    const std::vector<StartUpCase> cases = {
        {"two FM devices: the lower identifier wins",
         {"1:Port A:port.txt", "4:FM One:fm1.txt", "4:FM Two:fm2.txt"},
         OS::Fm,
         "Initializing FM synthesis...FM One\r\n",
         OS::Fm,
         {"fm1.txt"},
         {"fm2.txt", "port.txt"}},
        {"only a synthesizer, all three requested",
         {"2:Soft Synth:gm.txt"},
         OS::Fm | OS::Mpu | OS::Gm,
         "Initializing FM synthesis...No FM audio device found !\r\n"
         "Initializing external MIDI port...No MIDI port device found !\r\n"
         "Initializing internal synthesizer...Soft Synth\r\n",
         OS::Gm,
         {"gm.txt"},
         {}},
        {"wavetable, software synth and mapper are never the synthesizer",
         {"6:Wavetable:w.txt", "7:Software:s.txt", "5:Mapper:m.txt", "0:Other:o.txt"},
         OS::Gm,
         "Initializing internal synthesizer...No synthesizer device found !\r\n",
         0,
         {},
         {"w.txt", "s.txt", "m.txt", "o.txt"}},
        {"all three, each on its own device",
         {"2:Synth:gm.txt", "1:Port:mpu.txt", "4:FM:fm.txt"},
         OS::Fm | OS::Mpu | OS::Gm,
         "Initializing FM synthesis...FM\r\n"
         "Initializing external MIDI port...Port\r\n"
         "Initializing internal synthesizer...Synth\r\n",
         OS::Fm | OS::Mpu | OS::Gm,
         {"gm.txt", "mpu.txt", "fm.txt"},
         {}},
        {"nofm: no FM device opened and nothing printed for it",
         {"4:FM:fm.txt", "1:Port:mpu.txt"},
         OS::Mpu,
         "Initializing external MIDI port...Port\r\n",
         OS::Mpu,
         {"mpu.txt"},
         {"fm.txt"}},
        {"no devices at all",
         {},
         OS::Fm | OS::Gm,
         "Initializing FM synthesis...No FM audio device found !\r\n"
         "Initializing internal synthesizer...No synthesizer device found !\r\n",
         0,
         {},
         {}},
        {"a device that cannot be opened",
         {"4:Broken:missing-dir/fm.txt"},
         OS::Fm,
         "Initializing FM synthesis...Could not open FM audio !\r\n",
         0,
         {},
         {}},
    };
    for (const StartUpCase& c : cases) {
        SCOPED_TRACE(c.title);
        // Without this, outputs opened by the case before would carry over into the next one.
        ResetMidiOutputs();
        temp_ = TempDir("midi_out_"); // fresh files for every case
        SetDevices(c.devices);
        EXPECT_EQ(OpenRequested(c.requested), c.printed);
        // Other bits of OutputSet are not part of this test and are masked out.
        EXPECT_EQ(OutputSet.load() & (OS::Fm | OS::Mpu | OS::Gm), c.opened);
        // Sent to all three outputs, open or not. Since a receiving file must hold exactly one
        // message, this also shows that no two outputs share a device and that closed ones drop
        // theirs.
        for (MidiOutputId output : {MidiFm, MidiMpu, MidiGm}) SendMidiMessage(output, 0x90, 0x45, 0x40);
        for (const std::string& file : c.receivingFiles)
            EXPECT_EQ(Messages(Path(file)), std::vector<std::string>{"90 45 40"}) << file;
        for (const std::string& file : c.silentFiles)
            EXPECT_TRUE(!Exists(Path(file)) || ReadText(Path(file)).empty()) << file;
    }
}

TEST_F(MidiOutTest, ClosingResetsTheDeviceAndPrintsOnlyForOpenOutputs) {
    SetDevices({"4:FM:fm.txt"});
    OpenRequested(OS::Fm);
    ASSERT_TRUE(HasOutputs(OS::Fm));
    // The third byte is passed as 0 but does not reach the file, where the line is "C2 2E",
    // because a program change has only one data byte.
    SendMidiMessage(MidiFm, 0xC2, 46, 0);
    SendMidiMessage(MidiFm, 0x92, 0x45, 0x40);
    SendMidiMessage(MidiFm, 0x99, 0x24, 0x40);
    SendMidiMessage(MidiFm, 0x91, 0x30, 0x40);
    // Ends the note on channel 1, so the reset must not send a note-off for it. The notes on
    // channels 2 and 9 stay on and must each get one.
    SendMidiMessage(MidiFm, 0x81, 0x30, 0x60);

    testing::internal::CaptureStdout();
    CloseMidiOutput(MidiGm); // never opened
    CloseMidiOutput(MidiFm);
    CloseMidiOutput(MidiFm); // already closed
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Releasing FM audio device\r\n");
    EXPECT_FALSE(HasOutputs(OS::Fm));

    std::vector<std::string> expected = {"C2 2E", "92 45 40", "99 24 40", "91 30 40", "81 30 60",
                                         // the reset: note-offs of the notes still on, then all-notes-off
                                         "82 45 00", "89 24 00"};
    // Controller 0x7B goes to all 16 channels, B0 to BF, including those that never played.
    for (int channel = 0; channel < 16; ++channel) {
        char line[16];
        std::snprintf(line, sizeof line, "B%X 7B 00", channel);
        expected.push_back(line);
    }
    EXPECT_EQ(Messages(Path("fm.txt")), expected);

    // Messages to a closed output go nowhere.
    SendMidiMessage(MidiFm, 0x90, 1, 1);
    // Comparing the number of lines is enough, since the content was checked just above and a late
    // message could only add one.
    EXPECT_EQ(Messages(Path("fm.txt")).size(), expected.size());
}

TEST_F(MidiOutTest, KeyOpenRetriesUntilADeviceAppears) {
    SetDevices({});
    testing::internal::CaptureStdout();
    OpenMidiOutputDevice(MidiMpu); // past the request test: tried although not requested
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Initializing external MIDI port...No MIDI port device found !\r\n");
    EXPECT_FALSE(HasOutputs(OS::Mpu));

    // The list changes between two tries with no reset in between, so the second open must look at
    // the devices afresh and not remember the earlier failure.
    SetDevices({"1:Late Port:late.txt"});
    testing::internal::CaptureStdout();
    OpenMidiOutputDevice(MidiMpu);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Initializing external MIDI port...Late Port\r\n");
    EXPECT_TRUE(HasOutputs(OS::Mpu));
}

TEST_F(MidiOutTest, CaptureDeviceListAndLineFormat) {
    // Malformed entries are left out; the path may hold colons.
    setenv("VARNOTEL_MIDI_DEVICES",
           ("x:Bad:a.txt,4:NoPath:,:NoTech:b.txt,2:A long device name beyond the limit:" + Path("c:d.txt") +
            ",1:Port:" + Path("p.txt"))
               .c_str(),
           1);
    MIDIOUTCAPSA caps{};
    // Entries that are left out take no identifier: three of the five are malformed, so the fourth
    // in the list is device 0 and the fifth is device 1.
    ASSERT_EQ(midiOutGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(caps.wTechnology, MOD_SYNTH);
    EXPECT_STREQ(caps.szPname, "A long device name beyond the l"); // 31 characters and the terminator
    ASSERT_EQ(midiOutGetDevCapsA(1, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(caps.wTechnology, MOD_MIDIPORT);
    EXPECT_STREQ(caps.szPname, "Port");
    // The first identifier past the end is refused, which is how a search can tell that the
    // devices have run out.
    EXPECT_EQ(midiOutGetDevCapsA(2, &caps, sizeof caps), MMSYSERR_BADDEVICEID);

    HMIDIOUT handle = 0;
    ASSERT_EQ(midiOutOpen(&handle, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    HMIDIOUT second = 0;
    // A device can be open only once at a time. The refused second open leaves the first handle
    // working, as the messages below show.
    EXPECT_EQ(midiOutOpen(&second, 0, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    // A short message holds the status in its lowest byte and the data bytes above it, so this
    // value is 0x404590.
    midiOutShortMsg(handle, 0x90 + 256 * 0x45 + 65536 * 0x40);
    midiOutShortMsg(handle, 0xC3 + 256 * 0x7F);
    // The first data byte is zero and must still be written as "00": the number of bytes follows
    // from the status and not from which bytes are zero.
    midiOutShortMsg(handle, 0xE0 + 256 * 0x00 + 65536 * 0x40);
    EXPECT_EQ(midiOutClose(handle), MMSYSERR_NOERROR);
    // Once closed, the handle is refused by both close and send, so the last message must not
    // appear among the lines read below.
    EXPECT_EQ(midiOutClose(handle), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(midiOutShortMsg(handle, 0x90), MMSYSERR_INVALHANDLE);

    const std::string text = ReadText(Path("c:d.txt"));
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line)) {
        const size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos);
        // The first character that is not a digit must be the first space, so nothing but digits
        // can stand before the message.
        EXPECT_EQ(line.find_first_not_of("0123456789"), space) << "millisecond column: " << line;
        got.push_back(line.substr(space + 1));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"90 45 40", "C3 7F", "E0 00 40"}));
}

// Without the sequencer the one device is the built-in synthesizer, which
// stands in for the system synthesizer that is missing.
TEST_F(MidiOutTest, WithoutSequencerOnlyTheBuiltInSynthesizerAndNothingOnStderr) {
    // With a sequencer the machine's own devices could be listed, and the expectations below would
    // depend on the machine.
    if (access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer (/dev/snd/seq)";
    unsetenv("VARNOTEL_MIDI_DEVICES");
    // Capture starts before the first device call, so output from setting up the synthesizer would
    // be caught as well.
    testing::internal::CaptureStderr();
    MIDIOUTCAPSA caps{};
    EXPECT_EQ(midiOutGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(caps.wTechnology, MOD_SYNTH);
    EXPECT_STREQ(caps.szPname, "FluidSynth (built in)");
    EXPECT_TRUE(midiOutIsBuiltIn(0));
    EXPECT_EQ(midiOutGetDevCapsA(1, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
    // The built-in device reports itself as a synthesizer, so a request for FM finds nothing even
    // though a device exists. OpenRequested captures stdout separately while stderr is still being
    // captured.
    const std::string printed = OpenRequested(OS::Fm);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(printed, "Initializing FM synthesis...No FM audio device found !\r\n");
}

} // namespace
