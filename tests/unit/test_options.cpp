// The command line: keywords in table order, values and their ranges, the
// separator rule, file names, and the command line rebuilt from arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/globals.h"
#include "platform/command_line.h"
#include "shell/options.h"

namespace {

// Feeds command lines to the parser and checks both the message it returns and the global settings
// it leaves behind. Most tests go through RunCases, which resets the globals, parses one line and
// compares a Settings snapshot from Current with the defaults plus the changes a case lists. Tests
// that need other state, such as the song length, the list of names or the job count, run their
// own loop in the same order: reset, parse, compare, reset at the end. The last tests turn an
// argument array back into one line with JoinCommandLine and then parse arguments handed over by
// SetCommandLineArguments. Because the settings are process-wide, a test that skipped its resets
// would change the outcome of the next one.
constexpr char Invalid[] = "! Invalid parameter\r\n";
constexpr char Missing[] = "! Missing parameter value\r\n";
constexpr char TwoNames[] = "! More than one filename was given\r\n";
constexpr char TooLong[] = "! Filename too long\r\n";
constexpr char BadRate[] = "! Invalid sample rate (5000-64000)\r\n";
constexpr char BadMix[] = "! Invalid mixing rate (2000-200000)\r\n";
constexpr char BadTune[] = "! Invalid tuning frequency (<12543)\r\n";
constexpr char BadPatch[] = "! Invalid GM patch (1-128/129-256)\r\n";
constexpr char BadBase[] = "! Invalid base frequency (<12543)\r\n";

// The member initialisers are the expected state after ResetGlobals; the empty command line in the
// first table checks exactly that. Current fills this struct by position, so a new or moved field
// must be changed in both places.
struct Settings {
    uint32_t flags = GF::Initial;
    uint8_t outputs = OS::Initial;
    uint32_t deviceRate = 32000;
    uint32_t mixRate = 32000;
    uint32_t tune = 440;
    // Kept zero-based while the option counts from one: -dp1 stores 0 and -dp256 stores 255, so
    // the default 46 is what -dp47 would give.
    uint32_t patch = 46;
    uint32_t base = 440;
    uint32_t volume = 512;
    // One bit per voice, bit n-1 for digit n of -solo. A set bit marks a chosen voice, so 0xFF
    // equals -solo12345678.
    uint8_t mute = 0xFF;
    int32_t step = NormalTempo;
    int32_t tempo = NormalTempo;
    std::string file;
    // Compares member by member, so an unexpected change to any listed setting fails a case, not
    // just a wrong value in the one under test.
    bool operator==(const Settings&) const = default;
};

// GoogleTest uses this to print both sides of a failed comparison. The bit masks are shown in hex,
// and the uint8_t members are cast to int because a stream would otherwise write them as
// characters.
std::ostream& operator<<(std::ostream& out, const Settings& s) {
    return out << std::hex << "flags " << s.flags << " outputs " << int(s.outputs) << std::dec << " rates "
               << s.deviceRate << "/" << s.mixRate << " tune " << s.tune << " patch " << s.patch << " base "
               << s.base << " volume " << s.volume << " mute " << std::hex << int(s.mute) << std::dec << " step "
               << s.step << " tempo " << s.tempo << " file [" << s.file << "]";
}

// The order of the values must follow the members of Settings. FileName is copied into a
// std::string, so the snapshot does not change when the globals are reset.
Settings Current() {
    return {GlobalFlags.load(), OutputSet.load(), DeviceRate,    MixRate,       TuneFrequency, DefaultPatch,
            DefaultBaseFrequency, DefaultVolume, MuteMask.load(), PlayStep.load(), Tempo.load(), FileName};
}

struct Case {
    std::string arguments;                // after the program path
    const char* message;                  // null: success
    // Also used when an error is expected: it then lists what was already applied before parsing
    // stopped. Left empty, it means the defaults are expected unchanged.
    std::function<void(Settings&)> change; // from the defaults
};

// Runs each case from a fresh reset, so the cases of a table do not depend on one another or on
// their order.
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        ResetGlobals();
        // The parser takes the first token as the program path and skips it, so without this
        // prefix the first option of a case would be lost.
        const std::string line = "varnotel " + c.arguments;
        const Result result = ParseCommandLineText(line.c_str());
        if (c.message == nullptr) {
            EXPECT_TRUE(result.ok) << "[" << c.arguments << "] " << (result.message ? result.message : "");
        } else {
            // EXPECT_STREQ accepts a null pointer, so a parse that unexpectedly gives no message
            // is reported as a mismatch and does not crash.
            EXPECT_STREQ(result.message, c.message) << "[" << c.arguments << "]";
        }
        // The settings are compared after failures too, which pins down what a rejected line has
        // already changed. For example, -fm -x -sine keeps the effect of -fm and never reaches
        // -sine.
        Settings expected;
        // Calling an empty std::function throws, so the cases written with {} have to skip the
        // call.
        if (c.change) c.change(expected);
        EXPECT_EQ(Current(), expected) << "[" << c.arguments << "]";
    }
    ResetGlobals();
}

// Expected result of -r, which sets both rates, while -m sets the mixing rate alone. Order
// therefore matters: -r22050 -m11025 gives 22050 and 11025, but -m11025 -r22050 gives 22050 twice.
void Rates(Settings& s, uint32_t device, uint32_t mix) {
    s.deviceRate = device;
    s.mixRate = mix;
}

// Keywords match as prefixes, and the first match in the table wins: if as were tried before asm,
// -asm would match as and leave a stray m. A keyword takes effect before the character after it is
// tested, so -fmx reports an error and still turns FM on. A space, a slash or the end of the line
// may follow a keyword, but a dash may not, hence -fm/sine passes and -fm-sine fails.
TEST(CommandLine, FlagKeywordsInTableOrder) {
    // The -no keywords clear output bits and leave the global flag set, so -fm -nofm keeps GF::Fm.
    // After -noda has emptied the outputs, -sine or -dls brings them back to the initial set. A
    // control code in the rejected text is shown as a question mark in the message.
    RunCases({
        {"", nullptr, {}},
        {"-asm", nullptr, [](Settings& s) { s.flags |= GF::Asm; }}, // before as
        {"-as", nullptr, [](Settings& s) { s.flags |= GF::Audio; }},
        {"-gm", nullptr, [](Settings& s) { s.flags |= GF::Gm; s.outputs |= OS::Gm; }},
        {"-midi", nullptr, [](Settings& s) { s.flags |= GF::MidiFile; }},
        {"-mpu", nullptr, [](Settings& s) { s.flags |= GF::Mpu; s.outputs |= OS::Mpu; }},
        {"-info -dbrr", nullptr, [](Settings& s) { s.flags |= GF::Info | GF::Dbrr; }},
        {"-8 -16", nullptr, [](Settings& s) { s.outputs |= OS::Force8Bit | OS::Force16Bit; }},
        {"-fm", nullptr, [](Settings& s) { s.flags |= GF::Fm; s.outputs |= OS::Fm; }},
        {"-noda -sine", nullptr, [](Settings& s) { s.flags |= GF::Sine; }},
        {"-noda -dls", nullptr, [](Settings& s) { s.flags |= GF::Dls; }},
        {"-noda", nullptr, [](Settings& s) { s.outputs = 0; }},
        {"-gm -mpu -nogm -nompu", nullptr, [](Settings& s) { s.flags |= GF::Gm | GF::Mpu; }},
        {"-fm -nofm", nullptr, [](Settings& s) { s.flags |= GF::Fm; }},
        {"-nofm -fm", nullptr, [](Settings& s) { s.flags |= GF::Fm; s.outputs |= OS::Fm; }},
        {"-con", nullptr, {}},
        {"-pause", nullptr, [](Settings& s) { s.step = 0; }},
        {"-fast", nullptr, [](Settings& s) { s.flags |= GF::Fast; }},
        {"-fm/sine", nullptr, [](Settings& s) { s.flags |= GF::Fm | GF::Sine; s.outputs |= OS::Fm; }},
        {"-fm-sine", "! Invalid parameter: -fm-sine\r\n", [](Settings& s) { s.flags |= GF::Fm; s.outputs |= OS::Fm; }},
        {"-fmx", "! Invalid parameter: -fmx\r\n", [](Settings& s) { s.flags |= GF::Fm; s.outputs |= OS::Fm; }},
        {"-FM", "! Invalid parameter: -FM\r\n", {}},
        {"-brrd", "! Invalid parameter: -brrd\r\n", {}},
        {"-x", "! Invalid parameter: -x\r\n", {}},
        {"-", "! Invalid parameter: -\r\n", {}},
        {"/fm", nullptr, [](Settings& s) { s.flags |= GF::Fm; s.outputs |= OS::Fm; }},
        // Parsing stops at the first error.
        {"-fm -x -sine", "! Invalid parameter: -x\r\n", [](Settings& s) { s.flags |= GF::Fm; s.outputs |= OS::Fm; }},
        {"-fm\t", "! Invalid parameter: -fm?\r\n", [](Settings& s) { s.flags |= GF::Fm; s.outputs |= OS::Fm; }},
    });
}

// Numbers are gathered in 32 bits before the range test. 4294967296 wraps to 0, which -r rejects
// as below 5000, while -dv has no range and stores the 0. A value out of range leaves the setting
// as it was, but a good value followed by a bad character, as in -r22050x, is stored before the
// error is returned.
TEST(CommandLine, Values) {
    RunCases({
        {"-r 22050", nullptr, [](Settings& s) { Rates(s, 22050, 22050); }},
        {"-r22050", nullptr, [](Settings& s) { Rates(s, 22050, 22050); }},
        {"-rate11025", nullptr, [](Settings& s) { Rates(s, 11025, 11025); }},
        {"-r22050 -m11025", nullptr, [](Settings& s) { Rates(s, 22050, 11025); }},
        {"-m11025 -r22050", nullptr, [](Settings& s) { Rates(s, 22050, 22050); }},
        {"-mix2000", nullptr, [](Settings& s) { s.mixRate = 2000; }},
        {"-m200000", nullptr, [](Settings& s) { s.mixRate = 200000; }},
        {"-r5000", nullptr, [](Settings& s) { Rates(s, 5000, 5000); }},
        {"-r64000", nullptr, [](Settings& s) { Rates(s, 64000, 64000); }},
        {"-r4999", BadRate, {}},
        {"-r64001", BadRate, {}},
        {"-r4294967296", BadRate, {}}, // wraps to 0
        {"-m1999", BadMix, {}},
        {"-m200001", BadMix, {}},
        {"-r   ", Missing, {}},
        {"-r", Missing, {}},
        {"-r/fm", Missing, {}},
        {"-r -5", "! Invalid parameter: -r -5\r\n", {}},
        {"-rx", "! Invalid parameter: -rx\r\n", {}},
        {"-r22050x", "! Invalid parameter: -r22050x\r\n", [](Settings& s) { Rates(s, 22050, 22050); }},
        {"-r22050\t", "! Invalid parameter: -r22050?\r\n", [](Settings& s) { Rates(s, 22050, 22050); }},
        {"-dp0", BadPatch, {}},
        {"-dp1", nullptr, [](Settings& s) { s.patch = 0; }},
        {"-dp256", nullptr, [](Settings& s) { s.patch = 255; }},
        {"-dp257", BadPatch, {}},
        {"-df0", nullptr, [](Settings& s) { s.base = 0; }},
        {"-df12543", nullptr, [](Settings& s) { s.base = 12543; }},
        {"-df12544", BadBase, {}},
        {"-dv0", nullptr, [](Settings& s) { s.volume = 0; }},
        {"-dv4294967295", nullptr, [](Settings& s) { s.volume = 4294967295u; }},
        {"-dv4294967296", nullptr, [](Settings& s) { s.volume = 0; }},
        {"-tune12543", nullptr, [](Settings& s) { s.tune = 12543; s.flags |= GF::Tune; }},
        {"-tune0", nullptr, [](Settings& s) { s.tune = 0; s.flags |= GF::Tune; }},
        {"-tune12544", BadTune, {}},
    });
}

// At most ten digits are read. From 12345678901 the parser takes 1234567890, and the last 1 stands
// where a separator is required. The volume has been stored by then, so the error and the new
// value appear together.
TEST(CommandLine, ElevenDigitsFailTheSeparatorTest) {
    ResetGlobals();
    const Result result = ParseCommandLineText("varnotel -dv12345678901");
    EXPECT_STREQ(result.message, "! Invalid parameter: -dv12345678901\r\n");
    EXPECT_EQ(DefaultVolume, 1234567890u);
    ResetGlobals();
}

// Each digit from 1 to 8 sets one bit: 13 gives 0x01 + 0x04 = 0x05, and 28 gives 0x02 + 0x80 =
// 0x82. A 0 is accepted and chooses nothing, so 103 is the same as 13, while a 9 ends the digits
// and fails as a separator. A later -solo replaces the earlier mask instead of adding to it. With
// another option after the space the mask becomes 0; at the end of the line the value counts as
// missing.
TEST(CommandLine, Solo) {
    RunCases({
        {"-solo13", nullptr, [](Settings& s) { s.mute = 0x05; }},
        {"-solo 28", nullptr, [](Settings& s) { s.mute = 0x82; }},
        {"-solo12345678", nullptr, {}},
        {"-solo0", nullptr, [](Settings& s) { s.mute = 0; }},
        {"-solo103", nullptr, [](Settings& s) { s.mute = 0x05; }},
        {"-solo13 -solo3", nullptr, [](Settings& s) { s.mute = 0x04; }},
        {"-solo /fm", nullptr, [](Settings& s) { s.mute = 0; s.flags |= GF::Fm; s.outputs |= OS::Fm; }},
        {"-solo09", "! Invalid parameter: -solo09\r\n", [](Settings& s) { s.mute = 0; }},
        {"-solo", Missing, {}},
        {"-solo  ", Missing, {}},
    });
}

// Quotes allow spaces in a name, and an unclosed quote runs to the end of the line. After a
// closing quote the separator rule applies again, so a stray x fails and /fm is read as an option.
// A backslash may directly follow a keyword and becomes the first character of the name.
TEST(CommandLine, FileNames) {
    // Exactly at the limit, so this name is accepted and one more character is refused, quoted or
    // not. The refused name leaves FileName empty although HaveFileName is already set.
    const std::string longest(FileNameLimit, 'n');
    RunCases({
        {"song.spc", nullptr, [](Settings& s) { s.file = "song.spc"; s.flags |= GF::HaveFileName; }},
        {"-fm song.spc -sine", nullptr,
         [](Settings& s) { s.file = "song.spc"; s.flags |= GF::HaveFileName | GF::Fm | GF::Sine; s.outputs |= OS::Fm; }},
        {"\"my song.spc\"", nullptr, [](Settings& s) { s.file = "my song.spc"; s.flags |= GF::HaveFileName; }},
        {"\"open ended.spc", nullptr, [](Settings& s) { s.file = "open ended.spc"; s.flags |= GF::HaveFileName; }},
        {"\"a b\"x", "! Invalid parameter: \"a b\"x\r\n",
         [](Settings& s) { s.file = "a b"; s.flags |= GF::HaveFileName; }},
        {"\"a b\"/fm", nullptr,
         [](Settings& s) { s.file = "a b"; s.flags |= GF::HaveFileName | GF::Fm; s.outputs |= OS::Fm; }},
        {"a.spc b.spc", TwoNames, [](Settings& s) { s.file = "a.spc"; s.flags |= GF::HaveFileName; }},
        {"song\t.spc", nullptr, [](Settings& s) { s.file = "song\t.spc"; s.flags |= GF::HaveFileName; }},
        {"-fm\\x.spc", nullptr,
         [](Settings& s) { s.file = "\\x.spc"; s.flags |= GF::HaveFileName | GF::Fm; s.outputs |= OS::Fm; }},
        {longest, nullptr, [&](Settings& s) { s.file = longest; s.flags |= GF::HaveFileName; }},
        {longest + "n", TooLong, [](Settings& s) { s.flags |= GF::HaveFileName; }},
        {"\"" + longest + "n\"", TooLong, [](Settings& s) { s.flags |= GF::HaveFileName; }},
    });
}

// Help comes back through the message, like an error, and ends the parse: what stood before it
// stays applied, and what follows is not read. In -h/fm the FM flag therefore stays clear. An
// earlier error wins over a later -h.
TEST(CommandLine, HelpKeywords) {
    RunCases({
        {"-h", UsageText, {}},
        {"-?", UsageText, {}},
        {"-fm -h song.spc", UsageText, [](Settings& s) { s.flags |= GF::Fm; s.outputs |= OS::Fm; }},
        {"song.spc -?", UsageText, [](Settings& s) { s.file = "song.spc"; s.flags |= GF::HaveFileName; }},
        {"-x -h", "! Invalid parameter: -x\r\n", {}},
        {"-hx", "! Invalid parameter: -hx\r\n", {}},
        {"-helpme", "! Invalid parameter: -helpme\r\n", {}},
        {"-h/fm", UsageText, {}},
    });
}

// --help: the usage text, then one line for each later option; -h stays as it was.
TEST(CommandLine, LongHelpAddsTheLaterOptions) {
    RunCases({
        {"--help", LongUsageText, {}},
        {"--help song.spc", LongUsageText, {}},
        {"--helpme", "! Invalid parameter: --helpme\r\n", {}},
    });
    const std::string text = LongUsageText;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It is an assertion because the search below counts its offset from the length of the usage
    // text.
    ASSERT_EQ(text.rfind(UsageText, 0), 0u) << "the usage text comes first, unchanged";
    // The search begins two characters before the end of the usage text. A line break that closes
    // that text can then serve as the leading newline of the first added line, while matches
    // further back do not count.
    for (const char* keyword : {"\n  len#  - ", "\n  auto  - ", "\n  bend  - ", "\n  sf2   - ", "\n  exact - ",
                                "\n  tempo - ", "\n  tracks - "})
        EXPECT_NE(text.find(keyword, std::strlen(UsageText) - 2), std::string::npos) << keyword;
}

// The later options: flags, and the song length with its range.
TEST(CommandLine, LaterOptions) {
    struct LaterCase {
        const char* line;
        const char* message;
        uint32_t flags;
        // NoSongLength must differ from 0, because -len0 is a valid length of its own.
        int32_t songLength;
    };
    const LaterCase cases[] = {
        {"-auto", nullptr, GF::AutoInstruments, NoSongLength},
        {"-bend/sf2", nullptr, GF::PitchBends | GF::SoundFontFile, NoSongLength},
        {"-exact", nullptr, GF::ExactTiming, NoSongLength},
        {"-tempo -tracks", nullptr, GF::SongTempo | GF::ChannelTracks, NoSongLength},
        {"-tracks/tempo", nullptr, GF::SongTempo | GF::ChannelTracks, NoSongLength},
        {"-len0", nullptr, 0, 0},
        {"-len 95", nullptr, 0, 95},
        {"-len65535", nullptr, 0, 65535},
        {"-len65536", "! Invalid song length (0-65535)\r\n", 0, NoSongLength},
        {"-len", "! Missing parameter value\r\n", 0, NoSongLength},
        {"-lenx", "! Invalid parameter: -lenx\r\n", 0, NoSongLength},
    };
    for (const LaterCase& c : cases) {
        ResetGlobals();
        const Result result = ParseCommandLineText((std::string("varnotel ") + c.line).c_str());
        EXPECT_EQ(result.ok, c.message == nullptr) << c.line;
        if (c.message != nullptr && result.message != nullptr) {
            EXPECT_STREQ(result.message, c.message) << c.line;
        }
        // The initial flags are masked out so that the table needs to name only the bits an option
        // adds.
        EXPECT_EQ(GlobalFlags.load() & ~GF::Initial, c.flags) << c.line;
        EXPECT_EQ(SongLengthOption, c.songLength) << c.line;
    }
    ResetGlobals();
}

// The first token is dropped whatever it holds. A quoted path ends at its closing quote, so -fm
// may follow without a space, while an unclosed quote takes in the rest of the line and no option
// is seen. An empty line parses successfully as well.
TEST(CommandLine, ProgramPathToken) {
    struct PathCase {
        std::string line;
        bool fm; // -fm was seen as an option
    };
    const PathCase cases[] = {
        {"varnotel -fm", true},
        {"\"/opt/my tools/varnotel\" -fm", true},
        {"\"/opt/varnotel\"-fm", true},
        {"\"unterminated -fm", false},
        {"varnotel", false},
        {"", false},
    };
    for (const PathCase& c : cases) {
        ResetGlobals();
        EXPECT_TRUE(ParseCommandLineText(c.line.c_str()).ok) << c.line;
        EXPECT_EQ(HasFlags(GlobalFlags, GF::Fm), c.fm) << c.line;
    }
    ResetGlobals();
}

// The position is counted from the end of the program path, not from the start of the line. Only
// the start of an argument is limited: with 1020 spaces, -r stands at 1020 and its value begins at
// 1023, yet the value is still read.
TEST(CommandLine, ArgumentsStartOnlyWithinTheFirst1023Characters) {
    struct LimitCase {
        size_t spaces; // before the argument
        const char* argument;
        uint32_t rate; // 0: not applied
    };
    const LimitCase cases[] = {
        {1022, "-r22050", 22050}, // starts at 1022 and is read in full
        {1020, "-r 22050", 22050},
        {1023, "-r22050", 0},     // starts at the end: ignored
        {2000, "-r22050", 0},
    };
    for (const LimitCase& c : cases) {
        ResetGlobals();
        const std::string line = "varnotel" + std::string(c.spaces, ' ') + c.argument;
        // An argument beyond the limit is dropped without an error, so the rate below is what
        // shows whether it was applied.
        EXPECT_TRUE(ParseCommandLineText(line.c_str()).ok) << c.spaces;
        EXPECT_EQ(DeviceRate, c.rate == 0 ? 32000u : c.rate) << c.spaces;
    }
    ResetGlobals();
}

// Several file names: only for a batch conversion (midi and fast, standard
// input not a terminal or nothing to sound); otherwise the second name fails
// as it always has.
TEST(CommandLine, SeveralFileNamesOnlyForABatchConversion) {
    struct NamesCase {
        std::string arguments;
        bool terminal;
        const char* message;
        std::vector<std::string> names;
    };
    // The leading spaces alone exceed the limit, so c.spc is seen only when the limit does not
    // apply. A batch picks it up as a third name, while a line with one name before it stays a
    // single run and ignores it.
    const std::string far = std::string(1100, ' ') + "c.spc"; // beyond the 1023 characters
    // Whether several names are allowed depends on the state after the whole line, so -midi and
    // -fast may come after the names, and a -sine after -noda rules out the batch from a terminal
    // again. If a bad option stops the parse, the flags set so far decide: -x before -midi -fast
    // reports the two names, and -x after them reports itself.
    const NamesCase cases[] = {
        {"-midi -fast a.spc b.spc", true, TwoNames, {"a.spc", "b.spc"}},
        // With nothing to sound the conversion reads no keys: a batch from a terminal too.
        {"-midi -fast -noda a.spc b.spc", true, nullptr, {"a.spc", "b.spc"}},
        {"a.spc -midi b.spc -noda -fast", true, nullptr, {"a.spc", "b.spc"}},
        {"-midi -fast -noda -gm a.spc b.spc", true, TwoNames, {"a.spc", "b.spc"}},
        {"-midi -fast -noda a.spc b.spc -sine", true, TwoNames, {"a.spc", "b.spc"}},
        {"-midi -fast a.spc \"b c.spc\" dir", false, nullptr, {"a.spc", "b c.spc", "dir"}},
        {"a.spc b.spc -midi/fast", false, nullptr, {"a.spc", "b.spc"}},
        {"-midi a.spc b.spc", false, TwoNames, {"a.spc", "b.spc"}},
        {"a.spc b.spc -fm", false, TwoNames, {"a.spc", "b.spc"}},
        {"a.spc b.spc -x -midi -fast", false, TwoNames, {"a.spc", "b.spc"}}, // stopped before midi and fast
        {"-midi -fast a.spc b.spc -x", false, "! Invalid parameter: -x\r\n", {"a.spc", "b.spc"}},
        {"-midi -fast a.spc b.spc" + far, false, nullptr, {"a.spc", "b.spc", "c.spc"}},
        {"-midi -fast a.spc" + far, true, nullptr, {"a.spc"}}, // the single run keeps the limit
    };
    for (const NamesCase& c : cases) {
        ResetGlobals();
        const Result result = ParseCommandLineText(("varnotel " + c.arguments).c_str(), c.terminal);
        if (c.message == nullptr) {
            EXPECT_TRUE(result.ok) << c.arguments << ": " << (result.message ? result.message : "");
        } else {
            EXPECT_STREQ(result.message, c.message) << c.arguments;
        }
        // The names are collected even when the line is refused, so a failed case still lists
        // both.
        EXPECT_EQ(CommandLineFileNames(), c.names) << c.arguments;
        // Holds the first name in a batch as well; later names do not overwrite it.
        EXPECT_STREQ(FileName, "a.spc") << c.arguments;
    }
    ResetGlobals();
}

TEST(CommandLine, ConversionsAtOnce) {
    struct JobsCase {
        const char* line;
        const char* message;
        uint32_t jobs;
    };
    constexpr char BadJobs[] = "! Invalid number of conversions at once (1-1024)\r\n";
    const JobsCase cases[] = {
        {"-j4", nullptr, 4}, {"-j 1024", nullptr, 1024}, {"-j1", nullptr, 1},
        {"-j0", BadJobs, 0}, {"-j1025", BadJobs, 0},     {"-j", Missing, 0},
    };
    for (const JobsCase& c : cases) {
        ResetGlobals();
        // The lowest accepted value is 1, so 0 can stand for nothing stored. Setting it here keeps
        // a count from an earlier case out of the failing ones.
        BatchJobs = 0;
        const Result result = ParseCommandLineText((std::string("varnotel ") + c.line).c_str());
        if (c.message == nullptr) {
            EXPECT_TRUE(result.ok) << c.line;
        } else {
            EXPECT_STREQ(result.message, c.message) << c.line;
        }
        EXPECT_EQ(BatchJobs, c.jobs) << c.line;
    }
    BatchJobs = 0;
    ResetGlobals();
}

// An argument is quoted when it contains a space or a tab or begins with a slash, since an
// unquoted /fm would be read as an option; ./varnotel needs no quotes. An argument containing a
// quote character cannot be expressed and makes the join fail, even in the program path. An empty
// argument adds only its separating space, which gives the two spaces in the -fm case.
TEST(RebuiltCommandLine, JoinsAndQuotes) {
    struct JoinCase {
        std::vector<const char*> argv;
        const char* line; // null: cannot be expressed
    };
    const JoinCase cases[] = {
        {{"varnotel"}, "varnotel"},
        {{"./varnotel", "-fm", "song.spc"}, "./varnotel -fm song.spc"},
        {{"/usr/bin/varnotel", "-info", "/home/me/song.spc"}, "\"/usr/bin/varnotel\" -info \"/home/me/song.spc\""},
        {{"varnotel", "my song.spc"}, "varnotel \"my song.spc\""},
        {{"varnotel", "a\tb"}, "varnotel \"a\tb\""},
        {{"varnotel", "", "-fm"}, "varnotel  -fm"},
        {{"varnotel", "say\"what"}, nullptr},
        {{"var\"notel"}, nullptr},
        {{}, ""},
    };
    for (const JoinCase& c : cases) {
        char out[256];
        // Filling the buffer with a visible character means the comparison passes only if the join
        // writes its own terminator, the empty argument list included.
        std::memset(out, '#', sizeof out);
        const bool ok = JoinCommandLine(static_cast<int>(c.argv.size()), c.argv.data(), out, sizeof out);
        EXPECT_EQ(ok, c.line != nullptr) << (c.line ? c.line : "(none)");
        if (ok) {
            EXPECT_STREQ(out, c.line);
        }
    }
}

// The full line needs 8 + 1 + 300 characters and a terminator, 310 bytes, which is more than the
// buffer has.
TEST(RebuiltCommandLine, TooLongDoesNotFit) {
    const std::string argument(300, 'a');
    const char* argv[] = {"varnotel", argument.c_str()};
    char out[300];
    EXPECT_FALSE(JoinCommandLine(2, argv, out, sizeof out));
    // A failed join leaves an empty string, not the part that would have fitted.
    EXPECT_STREQ(out, "");
    char room[302];
    // With a count of 1 the long argument is not looked at, and the program name fits easily.
    EXPECT_TRUE(JoinCommandLine(1, argv, room, sizeof room));
}

// Checks joining and parsing together: arguments the shell has already split must keep their
// meaning. /fm stays a file name because it is quoted on the way, and -r with a separate 22050 is
// read as an option and its value. An argument that cannot be joined gives the general message
// without the offending text and leaves no file name.
TEST(RebuiltCommandLine, ParsesAsTheArgumentsSay) {
    struct ParseCase {
        std::vector<const char*> argv;
        const char* message;
        const char* file;
    };
    const ParseCase cases[] = {
        {{"/usr/bin/varnotel", "-fm", "/home/me/song.spc"}, nullptr, "/home/me/song.spc"},
        {{"varnotel", "/fm"}, nullptr, "/fm"}, // a file name, not an option
        {{"varnotel", "my song.spc", "-info"}, nullptr, "my song.spc"},
        {{"varnotel", "-r", "22050", "x.spc"}, nullptr, "x.spc"},
        {{"varnotel", "say\"what.spc"}, Invalid, ""},
        {{"varnotel", "a.spc", "b.spc"}, TwoNames, "a.spc"},
    };
    for (const ParseCase& c : cases) {
        ResetGlobals();
        // Must come before ParseCommandLine, which takes no line of its own and works from the
        // arguments stored here.
        SetCommandLineArguments(static_cast<int>(c.argv.size()), c.argv.data());
        const Result result = ParseCommandLine();
        if (c.message == nullptr) {
            // The first argument labels a failure, so each case needs at least one argument after
            // the program name.
            EXPECT_TRUE(result.ok) << c.argv[1];
        } else {
            EXPECT_STREQ(result.message, c.message) << c.argv[1];
        }
        EXPECT_STREQ(FileName, c.file) << c.argv[1];
    }
    // Replaces the last case's arguments with an empty list, so that nothing from this local table
    // is left for a later parse.
    SetCommandLineArguments(0, nullptr);
    ResetGlobals();
}

} // namespace
