// The user's instrument map: its lines, its messages for bad lines, its file
// beside the capture, and the instruments it and the analysis make.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "common/globals.h"
#include "dsp/event_log.h"
#include "dsp/instrument_map.h"
#include "dsp/instruments.h"
#include "dsp/listing.h"
#include "dsp/samples.h"
#include "spc700/memory.h"
#include "tests/support/brr_encoder.h"
#include "tests/support/sample_memory.h"
#include "tests/support/temp_dir.h"

namespace {

// Tests of the instrument map write lines as text, parse them, and compare the global map and the
// captured output with what the lines should give. Tests of the analysis encode sines into the
// emulated memory, scan them, and then read the instruments that IdentifyNewSamples makes, or the
// printed table. The map, the sample tables and output_ are shared state, so a test that runs
// several cases in one body resets or clears them between cases. The fixture derived from this one
// adds a capture name in a temporary directory, for the tests that read or write the map's file.
class InstrumentMapTest : public SampleMemoryTest {
protected:
    // A looped sine at `hz` (whole periods in a loop of 16 * blocks samples)
    // encoded at address with directory entry source.
    static void PutSine(uint32_t source, uint16_t address, uint32_t periods, uint32_t blocks) {
        // The pitch follows from the arguments at the DSP's 32,000 samples a second: periods *
        // 32000 / (16 * blocks) Hz. With 4 periods in 16 blocks that is 4 * 32000 / 256 = 500 Hz.
        // Periods must be whole, or the wave would jump where the loop closes.
        std::vector<int16_t> pcm;
        for (uint32_t n = 0; n < 16 * blocks; ++n)
            pcm.push_back(static_cast<int16_t>(
                std::lround(10000.0 * std::sin(2.0 * std::numbers::pi * periods * n / (16.0 * blocks)))));
        // The loop begins at block 0, so the whole sample repeats; this is why the directory entry
        // below gets the same address twice.
        const BrrEncoding brr = EncodeBrr(pcm, {.loop = true, .loopBlock = 0});
        // A BRR block is 9 bytes for 16 samples, so callers must space their addresses: 58 blocks
        // take 522 bytes, more than the 0x200 between some of the sources used here.
        std::memcpy(SpcRam + address, brr.bytes.data(), brr.bytes.size());
        SetEntry(source, address, address);
    }
};

// The expected values are in stored form, not as typed: program and channel count from 0
// (program=128 is 127), frequency is in 1/65536 Hz, and velocity is in 1/256 (0.5 is 128).
struct ValidLine {
    const char* text;
    MapEntry expected; // line is checked separately
};

// Frequencies round to the nearest 1/65536 Hz: 261.63 * 65536 = 17146183.68 is stored as 17146184.
// Transpose and cents add up in one field under one flag: -12 semitones and +35 cents give -1200 +
// 35 = -1165. The values 99999, 65535.99, 0.01, +127 and velocity 4 are accepted.
TEST_F(InstrumentMapTest, ValidLinesSetWhatTheySay) {
    const ValidLine lines[] = {
        {"832 800 795007D7", {832, 800, 0x795007D7, 0, 0, 0, 0, NoChannelOverride, 0, 0, UnitVelocityScale}},
        {"  832   800  795007d7  program=1  # lower-case hex, comment",
         {832, 800, 0x795007D7, 0, MapSetting::Program, 0, 0, NoChannelOverride, 0, 0, UnitVelocityScale}},
        {"384 0 D2EB193F drum=38 velocity=0.5 channel=16",
         {384, 0, 0xD2EB193F, 0, MapSetting::Drum | MapSetting::Velocity | MapSetting::Channel, 0, 38, 15, 0, 0, 128}},
        {"\t16\t16\t1\tprogram=128 freq=261.63 transpose=-12 cents=+35 channel=auto\r",
         {16, 16, 1, 0,
          MapSetting::Program | MapSetting::Frequency | MapSetting::Transpose | MapSetting::Channel, 127, 0,
          NoChannelOverride, 17146184, -1165, UnitVelocityScale}},
        {"48 0 FFFFFFFF cents=-1200 freq=65535.99 velocity=4",
         {48, 0, 0xFFFFFFFF, 0, MapSetting::Transpose | MapSetting::Frequency | MapSetting::Velocity, 0, 0,
          NoChannelOverride, 0xFFFFFD71, -1200, 1024}},
        {"99999 12000 0 transpose=+127 freq=0.01",
         {99999, 12000, 0, 0, MapSetting::Transpose | MapSetting::Frequency, 0, 0, NoChannelOverride, 655, 12700,
          UnitVelocityScale}},
    };
    for (const ValidLine& line : lines) {
        SCOPED_TRACE(line.text);
        // The map is global and entries add up, so without this reset the count of 1 and the use
        // of entry 0 below would hold for the first case only.
        ResetInstrumentMap();
        output_.clear();
        // The text has no newline at its end, so this also checks that a last line without one is
        // still taken. The result is the number of entries accepted.
        EXPECT_EQ(ParseInstrumentMap(line.text, static_cast<uint32_t>(std::strlen(line.text)), "m"), 1u);
        EXPECT_EQ(output_, "");
        ASSERT_EQ(InstrumentMapCount, 1u);
        const MapEntry& got = InstrumentMap[0];
        const MapEntry& want = line.expected;
        EXPECT_EQ(got.length, want.length);
        EXPECT_EQ(got.loopLength, want.loopLength);
        EXPECT_EQ(got.checksum, want.checksum);
        EXPECT_EQ(got.line, 1u);
        EXPECT_EQ(got.settings, want.settings);
        // Program, drum key and frequency are compared only when their flag is set; without it
        // their stored value is not part of what this test promises.
        if (want.settings & MapSetting::Program) {
            EXPECT_EQ(got.program, want.program);
        }
        if (want.settings & MapSetting::Drum) {
            EXPECT_EQ(got.drumKey, want.drumKey);
        }
        // Compared without looking at the flag: a line with no channel setting and one with
        // channel=auto must both give NoChannelOverride, though only the second sets
        // MapSetting::Channel.
        EXPECT_EQ(got.channel, want.channel);
        if (want.settings & MapSetting::Frequency) {
            EXPECT_EQ(got.frequency16, want.frequency16);
        }
        EXPECT_EQ(got.transposeCents, want.transposeCents);
        EXPECT_EQ(got.velocityScale, want.velocityScale);
    }
}

// The text is one line without its newline; the test adds that, and puts the line third in a small
// map.
struct BadLine {
    const char* text;
    const char* message; // after "song.instruments line 3: "
};

// Several cases sit one step beyond a limit: length 100000, program 129, velocity 4.01, cents
// 1201. The nine-digit checksum does not fit 32 bits. The line with 14 settings must be reported
// for their number, not for its first unknown name, and control characters are echoed as question
// marks.
TEST_F(InstrumentMapTest, MalformedLinesAreReportedWithTheirNumberAndLeftOut) {
    const BadLine lines[] = {
        {"832 800", "expected the sample's length, loop length and checksum"},
        {"832 eight 795007D7", "expected the sample's length, loop length and checksum"},
        {"832 800 7950G7D7", "expected the sample's length, loop length and checksum"},
        {"832 800 1795007D7", "expected the sample's length, loop length and checksum"},
        {"100000 800 1", "expected the sample's length, loop length and checksum"},
        {"-5 0 1", "expected the sample's length, loop length and checksum"},
        {"832 800 1 patch=3", "unknown setting \"patch=3\""},
        {"832 800 1 program", "expected a setting such as program=1 \"program\""},
        {"832 800 1 program=0", "program must be 1-128 \"program=0\""},
        {"832 800 1 program=129", "program must be 1-128 \"program=129\""},
        {"832 800 1 program=1x", "program must be 1-128 \"program=1x\""},
        {"832 800 1 drum=128", "drum key must be 1-127 \"drum=128\""},
        {"832 800 1 drum=", "drum key must be 1-127 \"drum=\""},
        {"832 800 1 freq=0", "frequency must be 0.01-65535.99 Hz \"freq=0\""},
        {"832 800 1 freq=440.123", "frequency must be 0.01-65535.99 Hz \"freq=440.123\""},
        {"832 800 1 freq=65536", "frequency must be 0.01-65535.99 Hz \"freq=65536\""},
        {"832 800 1 freq=4.4.0", "frequency must be 0.01-65535.99 Hz \"freq=4.4.0\""},
        {"832 800 1 transpose=+128", "transpose must be -127 to +127 semitones \"transpose=+128\""},
        {"832 800 1 transpose=1.5", "transpose must be -127 to +127 semitones \"transpose=1.5\""},
        {"832 800 1 cents=1201", "cents must be -1200 to +1200 \"cents=1201\""},
        {"832 800 1 velocity=4.01", "velocity scale must be 0.00-4.00 \"velocity=4.01\""},
        {"832 800 1 velocity=-1", "velocity scale must be 0.00-4.00 \"velocity=-1\""},
        {"832 800 1 channel=0", "channel must be 1-16 or auto \"channel=0\""},
        {"832 800 1 channel=17", "channel must be 1-16 or auto \"channel=17\""},
        {"832 800 1 program=3 program=4", "setting given twice \"program=4\""},
        {"832 800 1 cents=3 cents=4", "setting given twice \"cents=4\""},
        {"832 800 1 program=3 drum=36", "program and drum both set"},
        {"832 800 1 a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9 j=10 k=11 l=12 m=13 n=14", "too many settings"},
        {"832 800 1 drum=\x01\x7F", "drum key must be 1-127 \"drum=??\""},
    };
    for (const BadLine& line : lines) {
        SCOPED_TRACE(line.text);
        ResetInstrumentMap();
        output_.clear();
        // A good line before and after: only the bad third line is left out.
        const std::string text = "48 0 AB program=5\n# a comment\n" + std::string(line.text) + "\n64 16 CD drum=42\n";
        EXPECT_EQ(ParseInstrumentMap(text.data(), static_cast<uint32_t>(text.size()), "song.instruments"), 2u);
        EXPECT_EQ(output_, std::string("song.instruments line 3: ") + line.message + "; line ignored\r\n");
        ASSERT_EQ(InstrumentMapCount, 2u);
        EXPECT_EQ(InstrumentMap[0].checksum, 0xABu);
        EXPECT_EQ(InstrumentMap[1].checksum, 0xCDu);
        EXPECT_EQ(InstrumentMap[1].line, 4u);
    }
}

TEST_F(InstrumentMapTest, LongLinesRepeatedSamplesAndAFullMap) {
    const std::string longLine = "48 0 1 " + std::string(260, ' ') + "\n";
    std::string text = longLine + "48 0 1 program=2\n48 0 1 program=3\n";
    for (uint32_t i = 0; i < MapCapacity; ++i) text += std::to_string(100 + i) + " 0 0\n";
    ParseInstrumentMap(text.data(), static_cast<uint32_t>(text.size()), "m");
    EXPECT_EQ(InstrumentMapCount, MapCapacity);
    EXPECT_EQ(output_, "m line 1: line longer than 255 characters; line ignored\r\n"
                       "m line 3: sample already given on line 2; line ignored\r\n"
                       "m line 515: more than 512 samples; line ignored\r\n");
    EXPECT_EQ(FindMapEntry(48, 0, 1)->program, 1);
}

// A file that is no map (a binary given the name) reports its first few bad
// lines and how many there were, not one line for each.
TEST_F(InstrumentMapTest, AGarbageFileReportsItsFirstBadLinesAndACount) {
    std::string text = "48 0 AB program=5\n";
    // The hex escape \xFF ends only because g is no hex digit; a word beginning with a to f would
    // be drawn into the escape.
    for (int i = 0; i < 600; ++i) text += std::string("\x01\xFFgarbage ") + std::to_string(i) + "\n";
    text += "64 16 CD drum=42\n";
    // The good line after the 600 bad ones is still read: the limit applies to the messages, not
    // to the parsing.
    EXPECT_EQ(ParseInstrumentMap(text.data(), static_cast<uint32_t>(text.size()), "m"), 2u);
    std::string expected;
    // The bad lines are 2 to 601, so the five reported singly are 2 to 6.
    for (int line = 2; line <= 6; ++line)
        expected += "m line " + std::to_string(line) + ": expected the sample's length, loop length and checksum; "
                    "line ignored\r\n";
    expected += "m: 600 lines ignored in all (the first 5 shown)\r\n";
    EXPECT_EQ(output_, expected);
    // Each parse counts its own lines: five bad ones are all shown.
    output_.clear();
    const std::string five = "x\nx\nx\nx\nx\n";
    ParseInstrumentMap(five.data(), static_cast<uint32_t>(five.size()), "m");
    EXPECT_EQ(output_.find("in all"), std::string::npos) << output_;
    EXPECT_NE(output_.find("m line 5: "), std::string::npos) << output_;
}

TEST_F(InstrumentMapTest, NameBesideTheCapture) {
    struct NameCase {
        const char* capture;
        const char* map;
    };
    // The name is cut at the first dot after the last slash: song.v2.spc becomes song, while the
    // dot in dir.d stays.
    const NameCase cases[] = {
        {"song.spc", "song.instruments"},
        {"dir.d/song.v2.spc", "dir.d/song.instruments"},
        {"/music/song", "/music/song.instruments"},
        {".spc", "spc.instruments"}, // named as the MIDI file would be, never hidden
    };
    for (const NameCase& c : cases) {
        char out[MapNameSize];
        ASSERT_TRUE(InstrumentMapName(c.capture, out, sizeof out)) << c.capture;
        EXPECT_STREQ(out, c.map);
    }
    // song.instruments needs 17 bytes with its terminator; a buffer too small must give false
    // rather than a shortened name, which would be another file.
    char small[8];
    EXPECT_FALSE(InstrumentMapName("song.spc", small, sizeof small));
}

// The distance from hz in cents, 1,200 to the octave, with frequency16 taken as 1/65536 Hz. 750 Hz
// against 500 Hz gives about 702, so a tolerance of 1 cent tells the test pitches apart easily.
double Cents(uint64_t frequency16, double hz) { return 1200.0 * std::log2(static_cast<double>(frequency16) / 65536.0 / hz); }

TEST_F(InstrumentMapTest, AutoAnalysesTheSampleAsMemoryHoldsItAtIdentification) {
    PutSine(0, 0x1000, 4, 16); // 500 Hz at start-up
    ScanSamples();
    SetFlags(GlobalFlags, GF::AutoInstruments);
    AnalyseKnownSamples();
    EXPECT_NEAR(Cents(StartupAnalysis[0].frequency16, 500.0), 0.0, 1.0);
    // The driver writes another waveform there before the first key-on.
    PutSine(0, 0x1000, 6, 16); // 750 Hz
    // Marking the source as known stands in for its first key-on. The samples are not scanned or
    // analysed afresh by the test after the rewrite, so a result of 750 Hz has to come from memory
    // as IdentifyNewSamples finds it.
    SourceKnown.Add(0);
    IdentifyNewSamples();
    const Instrument& made = InstrumentTable[SourceToInstrument[0].load()];
    EXPECT_NEAR(Cents(InstrumentFrequency16(made), 750.0), 0.0, 1.0);
    EXPECT_EQ(made.baseFrequency, 750u);
    EXPECT_EQ(made.loudness, 1024u) << "as loud as the loudest at start-up";
}

TEST_F(InstrumentMapTest, MapWinsOverTheAnalysisAndWorksWithoutAuto) {
    PutSine(0, 0x1000, 4, 16);
    PutSine(1, 0x1200, 2, 16);
    ScanSamples();
    char line[128];
    // The samples are named by the scanned length, loop length and checksum, so the lines match
    // whatever bytes the encoder produced.
    std::snprintf(line, sizeof line, "%u %u %X drum=49 velocity=1.5 channel=3\n%u %u %X transpose=-2 cents=-5\n",
                  SampleTable[0].length, SampleTable[0].loopLength, SampleTable[0].checksum, SampleTable[1].length,
                  SampleTable[1].loopLength, SampleTable[1].checksum);
    ASSERT_EQ(ParseInstrumentMap(line, static_cast<uint32_t>(std::strlen(line)), "m"), 2u);

    // The round without auto must come first: the flag set in the second round is not cleared
    // again.
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "auto" : "no auto");
        // Cleared so that the second round cannot pass on the instrument numbers left by the
        // first.
        for (auto& mapping : SourceToInstrument) mapping.store(0);
        if (automatic) {
            SetFlags(GlobalFlags, GF::AutoInstruments);
            AnalyseKnownSamples();
        }
        SourceKnown.Add(0);
        SourceKnown.Add(1);
        IdentifyNewSamples();
        const Instrument& drum = InstrumentTable[SourceToInstrument[0].load()];
        EXPECT_EQ(drum.drumKey, 49);
        // A drum's patch is 128 plus its key, here 177, which keeps it apart from the 128 melodic
        // programs.
        EXPECT_EQ(drum.patch.load(), 128u + 49);
        EXPECT_EQ(drum.velocityScale, 384);
        EXPECT_EQ(drum.channel, 2);
        const Instrument& tone = InstrumentTable[SourceToInstrument[1].load()];
        // -2 semitones and -5 cents: -2 * 100 - 5 = -205.
        EXPECT_EQ(tone.transposeCents, -205);
        EXPECT_EQ(tone.drumKey, 0);
        EXPECT_EQ(tone.patch.load(), DefaultPatch);
        EXPECT_EQ(tone.channel, NoChannelOverride);
        if (automatic) {
            // The map line gives no frequency, so the analysis supplies it: 2 periods in 256
            // samples are 250 Hz. The transposition stays in its own field and is not worked into
            // this value.
            EXPECT_NEAR(Cents(InstrumentFrequency16(tone), 250.0), 0.0, 1.0);
        } else {
            EXPECT_EQ(tone.frequency16, 0u);
        }
    }
}

// The root is the nearest note, so cents stay within half a semitone: 428.57 Hz is 46 below A4
// rather than 54 above G#4.
TEST_F(InstrumentMapTest, AnalysisTableRowsNameTheRootNoteWithCents) {
    PutSine(0, 0x1000, 5, 36);  // 277.78 Hz: C#4 +4c
    PutSine(1, 0x1200, 13, 58); // 448.28 Hz: A4 +32c
    PutSine(2, 0x1600, 3, 14);  // 428.57 Hz: A4 -46c
    PutSine(3, 0x1000, 5, 36);  // the same sample as source 0: no row of its own
    ScanSamples();
    AnalyseKnownSamples();
    output_.clear();
    ListSampleAnalysis();
    // Confidence and loudness depend a little on the encoding: the columns up to the patch.
    const char* rows[] = {"Source  Frequency  Root      Kind   Drum  Patch  Confidence  Loudness  Program",
                          "     0     277.78  C#4 +4c   tonal     -     47  ",
                          "     1     448.28  A4 +32c   tonal     -     47  ",
                          "     2     428.57  A4 -46c   tonal     -     47  "};
    size_t at = 0;
    for (const char* row : rows) {
        const size_t end = output_.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << output_;
        EXPECT_EQ(output_.substr(at, std::strlen(row)), row);
        // The columns as wide as the heading's, then the program's name (the default patch: nothing has played).
        if (at != 0) {
            // 69 is the width of the heading up to the end of Loudness; the program's name follows
            // after two spaces.
            EXPECT_EQ(output_.substr(at + 69, end - at - 69), "  Orchestral Harp");
        }
        at = end + 2;
    }
    // Nothing may follow the rows walked above, which is what proves that source 3 got no row.
    EXPECT_EQ(at, output_.size()) << output_;
}

class InstrumentMapFile : public InstrumentMapTest {
protected:
    // The map's path is derived from FileName, so pointing that into the temporary directory keeps
    // the reads and writes there. A failed ASSERT here keeps the test body from running with no
    // directory.
    void SetUp() override {
        InstrumentMapTest::SetUp();
        ASSERT_TRUE(dir_.ok());
        const std::string capture = dir_.File("song.spc");
        std::snprintf(FileName, FileNameSize, "%s", capture.c_str());
    }
    // Binary mode returns the bytes unchanged; a file that cannot be opened reads as an empty
    // string.
    std::string Read(const std::string& name) const {
        std::ifstream in(dir_.File(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    TempDir dir_{"varnotel-map-"};
};

TEST_F(InstrumentMapFile, WrittenWithTheDetectedValuesReadBackAndNeverOverwritten) {
    PutSine(0, 0x1000, 11, 50); // 440 Hz
    ScanSamples();
    SourceKnown.Add(0);
    AnalyseKnownSamples();
    output_.clear();
    WriteInstrumentMap();
    const std::string path = dir_.File("song.instruments");
    EXPECT_EQ(output_, "Writing instrument map " + path + "\r\n");
    const std::string written = Read("song.instruments");
    char row[160];
    // The program is written counting from 1, as the parser expects it, hence DefaultPatch + 1.
    std::snprintf(row, sizeof row,
                  "%5u %5u  %08X  program=%u freq=440.00 transpose=0 cents=0 velocity=1.00 channel=auto  # source 0\n",
                  SampleTable[0].length, SampleTable[0].loopLength, SampleTable[0].checksum, DefaultPatch + 1);
    EXPECT_NE(written.find(row), std::string::npos) << written;

    // Read back: it parses without a message and names the sample.
    output_.clear();
    LoadInstrumentMap();
    EXPECT_EQ(output_, "Reading instrument map " + path + "\r\n");
    const MapEntry* entry = FindMapEntry(SampleTable[0].length, SampleTable[0].loopLength, SampleTable[0].checksum);
    ASSERT_NE(entry, nullptr);
    // The value comes from the two decimals in the file. 11 periods in 800 samples are exactly 440
    // Hz, so nothing is lost on the way through the text.
    EXPECT_EQ(entry->frequency16, 440u << 16);

    // A second write leaves the file as the user may have edited it.
    std::ofstream(path, std::ios::app) << "# edited\n";
    output_.clear();
    WriteInstrumentMap();
    EXPECT_EQ(output_, "Instrument map " + path + " exists or cannot be created: not written\r\n");
    // The appended line must survive and nothing may be added after it, so the whole content is
    // compared.
    EXPECT_EQ(Read("song.instruments"), written + "# edited\n");
}

// A FIFO by the map's name has no writer to wait for: it is not read.
TEST_F(InstrumentMapFile, AFifoByTheMapsNameIsNotWaitedOn) {
    const std::string path = dir_.File("song.instruments");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer opens it, so a regression here
    // would show as a test that hangs, not as a failed check.
    LoadInstrumentMap();
    EXPECT_EQ(output_, path + ": not a regular file; not read\r\n");
    EXPECT_EQ(InstrumentMapCount, 0u);
}

// Having no map is the ordinary case and stays silent, unlike a file that is present but cannot be
// used.
TEST_F(InstrumentMapFile, NoFileNoMessage) {
    LoadInstrumentMap();
    EXPECT_EQ(output_, "");
    EXPECT_EQ(InstrumentMapCount, 0u);
}

} // namespace
