#include "shell/options.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/globals.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "render/render.h"

// The usage text lives with the command line, whose h and ? options return it.
// Every line ends with CR LF; an empty line is a lone LF.
constexpr char UsageText[] =
    "Usage:  Varnotel [-/options] filename.ext\r\n"
    "\n"
    "Options:\r\n"
    "  as    - audio samples (default)       noda  - disable all wave audio\r\n"
    "  fm    - play FM synthesis             nofm  - disable FM initialization\r\n"
    "  mpu   - MIDI through external port    nompu - disable MPU MIDI output\r\n"
    "  gm    - internal MIDI synthesizer     nogm  - disable synthesizer output\r\n"
    "  sine  - sine wave synthesis           dls   - capture's own instruments\r\n"
    "  midi  - export to MIDI file           tune# - constant tone (def 440 Hz)\r\n"
    "\n"
    "  r#    - sound card sampling rate 5000-64000  (32000 Hz)\r\n"
    "  m#    - internal mixing rate 2000-200000 (32000 Hz)\r\n"
    "  dp#   - default GM patch 1-128=instrumental 129-256=percussion (47)\r\n"
    "  df#   - default base frequency 0-12543 (440 Hz)\r\n"
    "  8     - force 8bit on 16bit sound cards (16)\r\n"
    "  16    - force 16bit on cards <= DSP3\r\n"
    "\n"
    "  info  - display sample table info     solo# - solo one or more voices\r\n"
    "  dbrr  - dump BRR buffer               asm   - disassembly trace\r\n"
    "  fast  - play fast as possible\r\n";

// The lines that --help adds after the usage text: one for each option beyond
// the original set.
constexpr char ExtendedUsageLines[] =
    "\n"
    "  len#  - song length in seconds for the MIDI file (0 = no limit; default: the tag, else its loop)\r\n"
    "  auto  - instruments from their samples: real pitch, drums on channel 10, dynamics\r\n"
    "  bend  - pitch changes of sounding notes as pitch bends\r\n"
    "  sf2   - with midi, also write the capture's instruments as a SoundFont (song.sf2)\r\n"
    "  exact - the chip's own timing (1.024 MHz processor, chip timers)\r\n"
    "  j#    - with midi and fast: conversions at once when several captures, folders or archives\r\n"
    "          are given (default: the number of cores)\r\n"
    "  tempo - with midi, the song's own tempo, beat grid and time signature in the file\r\n"
    "  tracks - with midi, a format 1 file: a tempo track, then a named track per channel\r\n"
    "  wav   - the chip's sound into a WAV file beside the capture (song.wav, 32 kHz stereo)\r\n"
    "  flac  - the same as FLAC (song.flac)\r\n";

namespace {
template <size_t First, size_t Second>
constexpr std::array<char, First + Second - 1> JoinTexts(const char (&first)[First], const char (&second)[Second]) {
    std::array<char, First + Second - 1> joined{};
    for (size_t i = 0; i + 1 < First; ++i) joined[i] = first[i];
    for (size_t i = 0; i < Second; ++i) joined[First - 1 + i] = second[i];
    return joined;
}
constexpr auto LongUsage = JoinTexts(UsageText, ExtendedUsageLines);
} // namespace

const char* const LongUsageText = LongUsage.data();

namespace {

constexpr char InvalidParameter[] = "! Invalid parameter\r\n";
constexpr char MissingValue[] = "! Missing parameter value\r\n";
constexpr char SecondFileName[] = "! More than one filename was given\r\n";
constexpr char FileNameTooLong[] = "! Filename too long\r\n";

// Arguments are only started within this many characters after the program path.
constexpr size_t ScanLimit = 1023;
constexpr uint32_t MostDigits = 10;

// SeparatorSet: what may follow a keyword, a value or a file name.
bool IsSeparator(char c) { return c == '\0' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '\\'; }

void SkipSpaces(const char*& position) {
    while (*position == ' ') ++position;
}

// A decimal value of at most ten digits, wrapping in 32 bits.
Result ReadDecimal(const char*& position, uint32_t& value) {
    SkipSpaces(position);
    if (IsSeparator(*position)) return Result::Failure(MissingValue);
    if (*position < '0' || *position > '9') return Result::Failure(InvalidParameter);
    value = 0;
    for (uint32_t digits = 0; digits < MostDigits && *position >= '0' && *position <= '9'; ++digits, ++position)
        value = value * 10u + static_cast<uint32_t>(*position - '0');
    return Result::Success();
}

// Options that only set and clear flag bits.
template <uint32_t SetGlobal, uint8_t SetOutputs_, uint8_t ClearOutputs_ = 0>
Result FlagOption(const char*&) {
    if constexpr (SetGlobal != 0) SetFlags(GlobalFlags, SetGlobal);
    if constexpr (SetOutputs_ != 0) SetOutputs(SetOutputs_);
    if constexpr (ClearOutputs_ != 0) ClearOutputs(ClearOutputs_);
    return Result::Success();
}

// Options that take a decimal value within an inclusive range.
struct ValueRule {
    uint32_t lowest;
    uint32_t highest;
    const char* message; // when the value lies outside the range
    void (*apply)(uint32_t value);
};

template <const ValueRule& Rule>
Result ValueOption(const char*& position) {
    uint32_t value = 0;
    const Result read = ReadDecimal(position, value);
    if (!read.ok) return read;
    if (value < Rule.lowest || value > Rule.highest) return Result::Failure(Rule.message);
    Rule.apply(value);
    return Result::Success();
}

constexpr ValueRule SampleRate{5000, 64000, "! Invalid sample rate (5000-64000)\r\n", [](uint32_t value) {
                                   DeviceRate = value;
                                   MixRate = value;
                               }};
constexpr ValueRule MixingRate{2000, 200000, "! Invalid mixing rate (2000-200000)\r\n",
                               [](uint32_t value) { MixRate = value; }};
constexpr ValueRule TuningFrequency{0, 12543, "! Invalid tuning frequency (<12543)\r\n", [](uint32_t value) {
                                        TuneFrequency = value;
                                        SetFlags(GlobalFlags, GF::Tune);
                                        StartTune();
                                    }};
constexpr ValueRule GmPatch{1, 256, "! Invalid GM patch (1-128/129-256)\r\n",
                            [](uint32_t value) { DefaultPatch = value - 1; }};
constexpr ValueRule BaseVolume{0, 0xFFFFFFFFu, nullptr, [](uint32_t value) { DefaultVolume = value; }};
constexpr ValueRule SongLength{0, 65535, "! Invalid song length (0-65535)\r\n",
                               [](uint32_t value) { SongLengthOption = static_cast<int32_t>(value); }};
constexpr ValueRule Jobs{1, 1024, "! Invalid number of conversions at once (1-1024)\r\n",
                         [](uint32_t value) { BatchJobs = value; }};
constexpr ValueRule BaseFrequency{0, 12543, "! Invalid base frequency (<12543)\r\n",
                                  [](uint32_t value) { DefaultBaseFrequency = value; }};

Result Help(const char*& position) {
    if (!IsSeparator(*position)) return Result::Failure(InvalidParameter);
    return Result::Failure(UsageText);
}

Result LongHelp(const char*& position) {
    if (!IsSeparator(*position)) return Result::Failure(InvalidParameter);
    return Result::Failure(LongUsageText);
}

// solo: digits 1-8 name the voices that keep sounding, 0 is skipped.
Result Solo(const char*& position) {
    SkipSpaces(position);
    if (*position == '\0') return Result::Failure(MissingValue);
    uint8_t mask = 0;
    for (;; ++position) {
        if (*position == '0') continue;
        if (*position < '1' || *position > '8') break;
        mask = static_cast<uint8_t>(mask | 1u << (*position - '1'));
    }
    MuteMask.fetch_and(mask, std::memory_order_acq_rel);
    return Result::Success();
}

// wav: the audio file in WAV (after flac, instead of it).
Result WavFile(const char*&) {
    ClearFlags(GlobalFlags, GF::FlacFile);
    SetFlags(GlobalFlags, GF::AudioFile);
    return Result::Success();
}

Result Pause(const char*&) {
    PlayStep.store(0, std::memory_order_release);
    return Result::Success();
}

std::vector<std::string> FileNames; // every file name of the command line, FileName first

// Several file names are taken only where a batch conversion may follow:
// midi and fast, with standard input not a terminal or nothing to sound.
// Whether it does is known at the end of the line; until then a second name
// is held back.
bool InputIsTerminal = true;
bool SeveralNamesGiven = false;

bool BatchOptionsGiven() {
    return HasFlags(GlobalFlags, GF::Fast) &&
           (HasFlags(GlobalFlags, GF::MidiFile) || HasFlags(GlobalFlags, GF::AudioFile)) &&
           (!InputIsTerminal || SilentConversion());
}

// The outcome of a parse that has taken several names: without the batch's
// options it fails for the second name, as a parse that stopped there would
// have.
Result SettleSeveralNames(Result outcome) {
    if (SeveralNamesGiven && !BatchOptionsGiven()) return Result::Failure(SecondFileName);
    return outcome;
}

// The file name: quoted up to the next quote (which is skipped), otherwise up
// to the next space.
Result TakeFileName(const char*& position) {
    const bool first = !HasFlags(GlobalFlags, GF::HaveFileName);
    SetFlags(GlobalFlags, GF::HaveFileName);
    const bool quoted = *position == '"';
    if (quoted) ++position;
    const char* start = position;
    while (*position != '\0' && *position != (quoted ? '"' : ' ')) ++position;
    const size_t length = static_cast<size_t>(position - start);
    if (quoted && *position == '"') ++position;
    if (length > FileNameLimit) return Result::Failure(FileNameTooLong);
    if (first) {
        std::memcpy(FileName, start, length);
        FileName[length] = '\0';
        FileNames.clear();
    } else {
        SeveralNamesGiven = true;
    }
    FileNames.emplace_back(start, length);
    return Result::Success();
}

// "! Invalid parameter" names the argument it is about: from where the
// argument starts up to the first space at or after the fault (so that a
// value after spaces is shown with its keyword), control characters shown as
// "?".
char NamedInvalidParameter[256];

Result NamingTheArgument(Result outcome, const char* argumentStart, const char* fault) {
    if (outcome.ok || outcome.message != InvalidParameter) return outcome;
    const char* end = fault > argumentStart ? fault : argumentStart;
    while (*end != '\0' && *end != ' ') ++end;
    constexpr char Lead[] = "! Invalid parameter: ";
    constexpr size_t Shown = sizeof NamedInvalidParameter - sizeof Lead - 8;
    size_t used = sizeof Lead - 1;
    std::memcpy(NamedInvalidParameter, Lead, used);
    for (const char* at = argumentStart; at < end && used < sizeof Lead - 1 + Shown; ++at) {
        const auto c = static_cast<unsigned char>(*at);
        NamedInvalidParameter[used++] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    if (end - argumentStart > static_cast<std::ptrdiff_t>(Shown)) {
        std::memcpy(NamedInvalidParameter + used, "...", 3);
        used += 3;
    }
    std::memcpy(NamedInvalidParameter + used, "\r\n", 3);
    return Result::Failure(NamedInvalidParameter);
}

// The first keyword of the table that the text at position begins with.
const OptionEntry* MatchKeyword(const char* position) {
    for (const OptionEntry& entry : OptionTable)
        if (std::strncmp(position, entry.keyword, std::strlen(entry.keyword)) == 0) return &entry;
    return nullptr;
}

} // namespace

const OptionEntry OptionTable[OptionCount] = {
    {"h", Help},
    {"?", Help},
    {"asm", FlagOption<GF::Asm, 0>},
    {"rate", ValueOption<SampleRate>},
    {"r", ValueOption<SampleRate>},
    {"gm", FlagOption<GF::Gm, OS::Gm>},
    {"midi", FlagOption<GF::MidiFile, 0>},
    {"mpu", FlagOption<GF::Mpu, OS::Mpu>},
    {"mix", ValueOption<MixingRate>},
    {"m", ValueOption<MixingRate>},
    {"info", FlagOption<GF::Info, 0>},
    {"dbrr", FlagOption<GF::Dbrr, 0>},
    {"8", FlagOption<0, OS::Force8Bit>},
    {"16", FlagOption<0, OS::Force16Bit>},
    {"fm", FlagOption<GF::Fm, OS::Fm>},
    {"as", FlagOption<GF::Audio, OS::Wave>},
    {"sine", FlagOption<GF::Sine, OS::Wave>},
    {"dls", FlagOption<GF::Dls, OS::Wave>},
    {"tune", ValueOption<TuningFrequency>},
    {"nofm", FlagOption<0, 0, OS::Fm>},
    {"noda", FlagOption<0, 0, OS::Wave>},
    {"nogm", FlagOption<0, 0, OS::Gm>},
    {"nompu", FlagOption<0, 0, OS::Mpu>},
    {"con", FlagOption<GF::Con, 0>},
    {"dp", ValueOption<GmPatch>},
    {"dv", ValueOption<BaseVolume>},
    {"df", ValueOption<BaseFrequency>},
    {"solo", Solo},
    {"pause", Pause},
    {"fast", FlagOption<GF::Fast, 0>},
    {"-help", LongHelp},
    {"len", ValueOption<SongLength>},
    {"auto", FlagOption<GF::AutoInstruments, 0>},
    {"bend", FlagOption<GF::PitchBends, 0>},
    {"sf2", FlagOption<GF::SoundFontFile, 0>},
    {"exact", FlagOption<GF::ExactTiming, 0>},
    {"j", ValueOption<Jobs>},
    {"tempo", FlagOption<GF::SongTempo, 0>},
    {"tracks", FlagOption<GF::ChannelTracks, 0>},
    {"wav", WavFile},
    {"flac", FlagOption<GF::AudioFile | GF::FlacFile, 0>},
};

uint32_t BatchJobs = 0;

const std::vector<std::string>& CommandLineFileNames() { return FileNames; }

bool SilentConversion() {
    constexpr uint8_t Devices = OS::Wave | OS::Fm | OS::Mpu | OS::Gm;
    const bool fileOutput = HasFlags(GlobalFlags, GF::MidiFile) || HasFlags(GlobalFlags, GF::AudioFile);
    return fileOutput && HasFlags(GlobalFlags, GF::Fast) && (OutputSet.load(std::memory_order_acquire) & Devices) == 0;
}

namespace {

// Past the program path: quoted up to the next quote, otherwise up to a space.
const char* SkipProgramPath(const char* position) {
    if (*position == '"') {
        ++position;
        while (*position != '\0' && *position != '"') ++position;
        if (*position == '"') ++position;
    } else {
        while (*position != '\0' && *position != ' ') ++position;
    }
    return position;
}

// One argument at `position`, an option (after '/' or '-') or a file name,
// and `position` moved past it; a failure names the argument.
Result TakeArgument(const char*& position) {
    const char* argument = position;
    Result step = Result::Success();
    if (*position == '/' || *position == '-') {
        ++position;
        const OptionEntry* option = MatchKeyword(position);
        if (option == nullptr) return NamingTheArgument(Result::Failure(InvalidParameter), argument, position);
        position += std::strlen(option->keyword);
        step = option->handler(position);
    } else {
        step = TakeFileName(position);
    }
    if (!step.ok) return NamingTheArgument(step, argument, position);
    if (!IsSeparator(*position)) return NamingTheArgument(Result::Failure(InvalidParameter), argument, position);
    return Result::Success();
}

} // namespace

Result ParseCommandLineText(const char* text, bool inputIsTerminal) {
    InputIsTerminal = inputIsTerminal;
    SeveralNamesGiven = false;
    if (!HasFlags(GlobalFlags, GF::HaveFileName)) FileNames.clear();
    const char* position = SkipProgramPath(text);
    const char* end = position + strnlen(position, ScanLimit);
    while (true) {
        SkipSpaces(position);
        // A batch conversion reads the whole line: its names may run long.
        if (position >= end && BatchOptionsGiven()) end = position + std::strlen(position);
        if (position >= end) return SettleSeveralNames(Result::Success());
        const Result step = TakeArgument(position);
        if (!step.ok) return SettleSeveralNames(step);
    }
}

Result ParseCommandLine() {
    const char* text = GetCommandLineA();
    if (text == nullptr) return Result::Failure(InvalidParameter);
    return ParseCommandLineText(text, ConsoleInputIsTerminal());
}
