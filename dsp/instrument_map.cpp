// The user's instrument map: reading and parsing it, and finding a sample's line.
#include "dsp/instrument_map.h"

#include <cstring>

#include "common/console_output.h"
#include "common/file_names.h"
#include "common/globals.h"
#include "dsp/instrument_settings.h"
#include "platform/files.h"

// Lets a text file override what the analysis found for a sample, matched by length, loop length
// and checksum. LoadInstrumentMap reads the file, ParseInstrumentMap cuts it into lines, and
// ParseLine appends each good line here; a bad line is reported and changes nothing.
// ApplyInstrumentMap overwrites just those instrument fields whose bits the entry's settings
// carry, so the map has to be loaded before it runs. WriteInstrumentMap goes the other way and
// lists the instruments in the same format. The text buffers are shared by these functions, so
// calls must not overlap.
MapEntry InstrumentMap[MapCapacity];
uint32_t InstrumentMapCount = 0;

namespace {

constexpr uint32_t ListedDigits = 100000; // the listing's five-column fields
constexpr char MapExtension[] = ".instruments";

// Not terminated: the size travels with it. The words of a line point into this text, so it must
// not change during parsing.
char MapText[MapFileLimit];
// One message at a time: each Text built here overwrites the last, so a message is printed before
// the next is begun.
char MessageText[MapNameSize + MapLineLimit + 96];

// A bounded text builder over MessageText.
struct Text {
    char* out;
    uint32_t capacity;
    uint32_t size = 0;
    void Add(const char* text, uint32_t count) {
        for (uint32_t i = 0; i < count && size + 1 < capacity; ++i) out[size++] = text[i];
        out[size] = '\0';
    }
    void Add(const char* text) { Add(text, static_cast<uint32_t>(std::strlen(text))); }
    void Add(char c) { Add(&c, 1); }
    void Number(uint32_t value, uint32_t width = 0) {
        char digits[10];
        const uint32_t first = FormatDecimal(value, digits, sizeof digits);
        for (uint32_t i = sizeof digits - first; i < width; ++i) Add(' ');
        Add(digits + first, sizeof digits - first);
    }
    void Signed(int32_t value) {
        Add(value < 0 ? '-' : '+');
        Number(value < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(value)) : static_cast<uint32_t>(value));
    }
};

// One word of a line.
struct Word {
    const char* at;
    uint32_t size;
    // Comparing the sizes first keeps memcmp inside the word and stops a mere prefix from
    // matching.
    bool Is(const char* text) const { return std::strlen(text) == size && std::memcmp(at, text, size) == 0; }
};

// A carriage return counts as a space, so lines ending in CR LF parse like those ending in LF.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits line[0..size) at spaces; a '#' starts a comment. Returns the word
// count, at most capacity (further words make the count capacity + 1).
uint32_t SplitWords(const char* line, uint32_t size, Word* words, uint32_t capacity) {
    uint32_t count = 0;
    uint32_t i = 0;
    while (i < size && line[i] != '#') {
        if (IsSpace(line[i])) {
            ++i;
            continue;
        }
        const uint32_t start = i;
        while (i < size && !IsSpace(line[i]) && line[i] != '#') ++i;
        // The test comes only once another word is found, so exactly capacity words still pass and
        // the array is never written past its end.
        if (count == capacity) return capacity + 1;
        words[count++] = {line + start, i - start};
    }
    return count;
}

bool ParseUnsigned(Word word, uint32_t limit, uint32_t& value) {
    // Ten digits hold every 32-bit number and cannot overflow the 64-bit sum. On failure value is
    // left as it was.
    if (word.size == 0 || word.size > 10) return false;
    uint64_t v = 0;
    for (uint32_t i = 0; i < word.size; ++i) {
        if (word.at[i] < '0' || word.at[i] > '9') return false;
        v = v * 10 + static_cast<uint32_t>(word.at[i] - '0');
    }
    if (v > limit) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool ParseSigned(Word word, int32_t lowest, int32_t highest, int32_t& value) {
    bool negative = false;
    if (word.size > 0 && (word.at[0] == '+' || word.at[0] == '-')) {
        negative = word.at[0] == '-';
        // The word is a copy, so stepping over the sign does not disturb the caller's. A lone sign
        // leaves an empty word, which ParseUnsigned refuses.
        ++word.at;
        --word.size;
    }
    uint32_t magnitude = 0;
    if (!ParseUnsigned(word, 0x7FFFFFFF, magnitude)) return false;
    const int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (v < lowest || v > highest) return false;
    value = static_cast<int32_t>(v);
    return true;
}

bool ParseHex(Word word, uint32_t& value) {
    // Eight digits fill the 32 bits exactly. Fewer are accepted, in either case, but a 0x prefix
    // is not.
    if (word.size == 0 || word.size > 8) return false;
    uint32_t v = 0;
    for (uint32_t i = 0; i < word.size; ++i) {
        const char c = word.at[i];
        const uint32_t digit = c >= '0' && c <= '9'   ? static_cast<uint32_t>(c - '0')
                               : c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                               : c >= 'a' && c <= 'f' ? static_cast<uint32_t>(c - 'a' + 10)
                                                      : 16u;
        if (digit == 16) return false;
        v = v << 4 | digit;
    }
    value = v;
    return true;
}

// A decimal number with at most `places` decimals, as an integer scaled by
// 10^places, at most limit.
bool ParseDecimal(Word word, uint32_t places, uint64_t limit, uint64_t& value) {
    uint64_t v = 0;
    uint32_t digits = 0;
    uint32_t decimals = 0;
    bool point = false;
    for (uint32_t i = 0; i < word.size; ++i) {
        const char c = word.at[i];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return false;
        if (point && ++decimals > places) return false;
        // The cap on digits, leading zeros included, keeps v far from overflowing, also after the
        // scaling below for the two places used here.
        if (++digits > 12) return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (digits == 0) return false;
    // Missing decimals are made up with zeros: with two places, "1.5" arrives as 15 and becomes
    // 150. Both "5." and ".5" are accepted, a point alone is not.
    for (; decimals < places; ++decimals) v *= 10;
    if (v > limit) return false;
    value = v;
    return true;
}

constexpr uint64_t HighestFrequency100 = 6553599; // 65,535.99 Hz: what 16.16 holds
constexpr uint64_t HighestVelocity100 = 400;      // a velocity scale of 4.00
constexpr int32_t TransposeSemitones = 127;
constexpr int32_t TransposeCents = 1200;

// The settings' values, each into its field of the entry: nullptr when
// fine, else the problem.
const char* TakeProgram(Word value, MapEntry& entry) {
    uint32_t number = 0;
    if (!ParseUnsigned(value, 128, number) || number == 0) return "program must be 1-128";
    entry.program = static_cast<uint8_t>(number - 1);
    return nullptr;
}

const char* TakeDrum(Word value, MapEntry& entry) {
    uint32_t number = 0;
    if (!ParseUnsigned(value, 127, number) || number == 0) return "drum key must be 1-127";
    entry.drumKey = static_cast<uint8_t>(number);
    return nullptr;
}

const char* TakeFrequency(Word value, MapEntry& entry) {
    uint64_t fixed = 0;
    if (!ParseDecimal(value, 2, HighestFrequency100, fixed) || fixed == 0) return "frequency must be 0.01-65535.99 Hz";
    entry.frequency16 = static_cast<uint32_t>((fixed * 65536 + 50) / 100);
    return nullptr;
}

// transpose and cents add up to one offset.
const char* TakeSemitones(Word value, MapEntry& entry) {
    int32_t offset = 0;
    if (!ParseSigned(value, -TransposeSemitones, TransposeSemitones, offset)) return "transpose must be -127 to +127 semitones";
    entry.transposeCents += offset * 100;
    return nullptr;
}

const char* TakeCents(Word value, MapEntry& entry) {
    int32_t offset = 0;
    if (!ParseSigned(value, -TransposeCents, TransposeCents, offset)) return "cents must be -1200 to +1200";
    entry.transposeCents += offset;
    return nullptr;
}

const char* TakeVelocity(Word value, MapEntry& entry) {
    uint64_t fixed = 0;
    if (!ParseDecimal(value, 2, HighestVelocity100, fixed)) return "velocity scale must be 0.00-4.00";
    entry.velocityScale = static_cast<uint16_t>((fixed * UnitVelocityScale + 50) / 100);
    return nullptr;
}

const char* TakeChannel(Word value, MapEntry& entry) {
    if (value.Is("auto")) {
        entry.channel = NoChannelOverride;
        return nullptr;
    }
    uint32_t number = 0;
    if (!ParseUnsigned(value, 16, number) || number == 0) return "channel must be 1-16 or auto";
    entry.channel = static_cast<uint8_t>(number - 1);
    return nullptr;
}

struct Setting {
    const char* key;
    uint8_t bit;
    const char* (*take)(Word value, MapEntry& entry);
};
constexpr Setting Settings[] = {
    {"program", MapSetting::Program, TakeProgram},       {"drum", MapSetting::Drum, TakeDrum},
    {"freq", MapSetting::Frequency, TakeFrequency},      {"transpose", MapSetting::Transpose, TakeSemitones},
    {"cents", MapSetting::Transpose, TakeCents},         {"velocity", MapSetting::Velocity, TakeVelocity},
    {"channel", MapSetting::Channel, TakeChannel},
};

// Applies one key=value word to entry; nullptr when fine, else the problem.
// A setting may be given once (transpose and cents once each).
const char* ParseSetting(Word word, MapEntry& entry, bool& sawCents, bool& sawSemitones) {
    uint32_t equals = 0;
    while (equals < word.size && word.at[equals] != '=') ++equals;
    if (equals == word.size) return "expected a setting such as program=1";
    const Word key{word.at, equals};
    const Word value{word.at + equals + 1, word.size - equals - 1};
    const Setting* setting = nullptr;
    for (const Setting& s : Settings)
        if (key.Is(s.key)) setting = &s;
    if (setting == nullptr) return "unknown setting";
    const bool cents = setting->take == TakeCents;
    const bool semitones = setting->take == TakeSemitones;
    if (cents ? sawCents : semitones ? sawSemitones : (entry.settings & setting->bit) != 0) return "setting given twice";
    if (const char* problem = setting->take(value, entry)) return problem;
    sawCents |= cents;
    sawSemitones |= semitones;
    entry.settings = static_cast<uint8_t>(entry.settings | setting->bit);
    return nullptr;
}

// Lines reported by the parse under way: a file that is no map at all (a
// binary given the name) would otherwise fill the console with one line for
// each of its lines.
constexpr uint32_t ReportedLineLimit = 5;
uint32_t BadLines = 0;

void ReportLine(const char* name, uint32_t line, const char* problem, Word word) {
    if (++BadLines > ReportedLineLimit) return;
    Text text{MessageText, sizeof MessageText};
    text.Add(name);
    text.Add(" line ");
    text.Number(line);
    text.Add(": ");
    text.Add(problem);
    if (word.size != 0) {
        text.Add(" \"");
        // Printable characters only: any bytes may be in the file.
        for (uint32_t i = 0; i < word.size && i < 64; ++i)
            text.Add(static_cast<unsigned char>(word.at[i]) >= 0x20 && word.at[i] != 0x7F ? word.at[i] : '?');
        text.Add('"');
    }
    text.Add("; line ignored");
    PrintLine(MessageText);
}

// Three words name the sample, which leaves room for thirteen settings.
constexpr uint32_t WordLimit = 16;

// The entry of a line's words: the sample's length, loop length and
// checksum, then its settings. nullptr when fine, else the problem (and in
// `at` the word it lies in, where it lies in one).
const char* ParseEntry(const Word* words, uint32_t count, MapEntry& entry, Word& at) {
    if (count < 3 || !ParseUnsigned(words[0], ListedDigits - 1, entry.length) ||
        !ParseUnsigned(words[1], ListedDigits - 1, entry.loopLength) || !ParseHex(words[2], entry.checksum))
        return "expected the sample's length, loop length and checksum";
    bool sawCents = false;
    bool sawSemitones = false;
    for (uint32_t w = 3; w < count; ++w) {
        const char* problem = ParseSetting(words[w], entry, sawCents, sawSemitones);
        if (problem != nullptr) {
            at = words[w];
            return problem;
        }
    }
    if ((entry.settings & MapSetting::Program) != 0 && (entry.settings & MapSetting::Drum) != 0)
        return "program and drum both set";
    return nullptr;
}

// Adds the entry of a line to the map, unless its sample was given before or
// the map is full.
void AddEntry(const MapEntry& entry, uint32_t line, const char* name) {
    if (const MapEntry* earlier = FindMapEntry(entry.length, entry.loopLength, entry.checksum)) {
        char problem[48];
        Text problemText{problem, sizeof problem};
        problemText.Add("sample already given on line ");
        problemText.Number(earlier->line);
        ReportLine(name, line, problem, {});
        return;
    }
    if (InstrumentMapCount == MapCapacity) {
        ReportLine(name, line, "more than 512 samples", {});
        return;
    }
    InstrumentMap[InstrumentMapCount++] = entry;
}

// Parses one line (without its line end); reports and drops a bad one.
void ParseLine(const char* text, uint32_t size, uint32_t line, const char* name) {
    if (size > MapLineLimit) {
        ReportLine(name, line, "line longer than 255 characters", {});
        return;
    }
    Word words[WordLimit];
    const uint32_t count = SplitWords(text, size, words, WordLimit);
    if (count == 0) return;
    if (count > WordLimit) {
        ReportLine(name, line, "too many settings", {});
        return;
    }
    MapEntry entry{};
    entry.line = line;
    entry.channel = NoChannelOverride;
    entry.velocityScale = UnitVelocityScale;
    Word at{nullptr, 0};
    if (const char* problem = ParseEntry(words, count, entry, at)) {
        ReportLine(name, line, problem, at);
        return;
    }
    AddEntry(entry, line, name);
}

} // namespace

uint32_t ListedNumber(uint32_t value) { return value % ListedDigits; }

void ResetInstrumentMap() {
    InstrumentMapCount = 0;
    std::memset(InstrumentMap, 0, sizeof InstrumentMap);
}

bool InstrumentMapName(const char* capturePath, char* out, uint32_t outSize) {
    return NameBesideCapture(capturePath, MapExtension, out, outSize);
}

uint32_t ParseInstrumentMap(const char* text, uint32_t size, const char* name) {
    const uint32_t before = InstrumentMapCount;
    BadLines = 0;
    uint32_t line = 1;
    uint32_t start = 0;
    while (start < size) {
        uint32_t end = start;
        while (end < size && text[end] != '\n') ++end;
        ParseLine(text + start, end - start, line, name);
        ++line;
        start = end + 1;
    }
    if (BadLines > ReportedLineLimit) {
        Text summary{MessageText, sizeof MessageText};
        summary.Add(name);
        summary.Add(": ");
        summary.Number(BadLines);
        summary.Add(" lines ignored in all (the first ");
        summary.Number(ReportedLineLimit);
        summary.Add(" shown)");
        PrintLine(MessageText);
    }
    return InstrumentMapCount - before;
}

namespace {

// The map beside the capture, opened and announced under its printable name;
// InvalidFile when there is none (a FIFO or a device by that name is not
// waited on).
FileHandle OpenInstrumentMap(const char* path, const char* name) {
    bool notRegular = false;
    const FileHandle file = OpenRegularFileForRead(path, notRegular);
    if (notRegular) {
        Text text{MessageText, sizeof MessageText};
        text.Add(name);
        text.Add(": not a regular file; not read");
        PrintLine(MessageText);
    }
    if (file == InvalidFile) return InvalidFile;
    Text heading{MessageText, sizeof MessageText};
    heading.Add("Reading instrument map ");
    heading.Add(name);
    PrintLine(MessageText);
    return file;
}

// The map's text into MapText, and the file closed; of a map longer than
// MapFileLimit only the whole lines within it. Returns its size.
uint32_t ReadMapText(FileHandle file, const char* name) {
    uint32_t size = ReadFile(file, MapText, MapFileLimit);
    char probe = 0;
    const bool longer = size == MapFileLimit && ReadFile(file, &probe, 1) == 1;
    CloseFile(file);
    if (longer) {
        // Only whole lines are read.
        while (size > 0 && MapText[size - 1] != '\n') --size;
        Text text{MessageText, sizeof MessageText};
        text.Add(name);
        text.Add(": longer than 131072 bytes; the rest is ignored");
        PrintLine(MessageText);
    }
    return size;
}

} // namespace

void LoadInstrumentMap() {
    char path[MapNameSize];
    if (!InstrumentMapName(FileName, path, sizeof path)) return;
    // The path is an outside name: printed without control codes.
    char name[MapNameSize];
    PrintableName(path, name, sizeof name);
    const FileHandle file = OpenInstrumentMap(path, name);
    if (file == InvalidFile) return;
    const uint32_t size = ReadMapText(file, name);
    ParseInstrumentMap(MapText, size, name);
}

const MapEntry* FindMapEntry(uint32_t length, uint32_t loopLength, uint32_t checksum) {
    for (uint32_t i = 0; i < InstrumentMapCount; ++i) {
        const MapEntry& entry = InstrumentMap[i];
        if (entry.length == ListedNumber(length) && entry.loopLength == ListedNumber(loopLength) &&
            entry.checksum == checksum)
            return &entry;
    }
    return nullptr;
}
