// Number fields, the print operations and their 2047-character cap, and the
// code page 437 characters as a terminal shows them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/console.h"
#include "common/console_output.h"

namespace {

// The expected fill is the number of padding spaces left of the digits: width minus digit count,
// or 0 once the number fills or overflows the field.
struct FieldCase {
    uint32_t value;
    uint32_t width;
    const char* field; // what the field holds afterwards
    uint32_t fill;     // the returned fill count
};

TEST(FormatDecimal, FillsFromTheRightAndKeepsTheLowestDigits) {
    const FieldCase cases[] = {
        {7, 3, "  7", 2},
        {0, 5, "    0", 4},
        {0, 1, "0", 0},
        {123, 3, "123", 0},
        {63990, 3, "990", 0},
        {4294967295u, 10, "4294967295", 0},
        {4294967295u, 12, "  4294967295", 2},
        {1000000000u, 4, "0000", 0},
    };
    for (const FieldCase& c : cases) {
        // The field sits between markers that must stay untouched.
        char line[16];
        std::memset(line, '#', sizeof line);
        EXPECT_EQ(FormatDecimal(c.value, line + 1, c.width), c.fill) << c.value << " in " << c.width;
        // The field has no terminating zero, so the comparison takes exactly c.width characters.
        // The widest case, 12, ends at index 12 and leaves its right marker at 13, within the 16
        // bytes.
        EXPECT_EQ(std::string(line + 1, c.width), c.field) << c.value << " in " << c.width;
        EXPECT_EQ(line[0], '#');
        EXPECT_EQ(line[1 + c.width], '#');
    }
}

// Captured output accumulates in the string, so tests that print more than once clear it in
// between. TearDown ends the capture before the string is destroyed.
class Printing : public ::testing::Test {
protected:
    void SetUp() override { CaptureConsoleOutput(&output); }
    void TearDown() override { CaptureConsoleOutput(nullptr); }
    std::string output;
};

TEST_F(Printing, LineAddsCrLf) {
    PrintLine("");
    EXPECT_EQ(output, "\r\n");
    output.clear();
    PrintLine("Starting play");
    EXPECT_EQ(output, "Starting play\r\n");
}

TEST_F(Printing, TextIsWrittenUnchanged) {
    // The arrow and box bytes arrive as raw code page 437 bytes, and the lone \n gains no \r.
    const char text[] = "a\tb\x18\x19\xB3\r\n\n";
    PrintText(text);
    EXPECT_EQ(output, text);
}

TEST_F(Printing, LongTextsAreCutAt2047Characters) {
    const std::string exact(2047, 'x');
    const std::string longer(5000, 'y');
    PrintText(exact.c_str());
    EXPECT_EQ(output, exact);
    output.clear();
    PrintText(longer.c_str());
    EXPECT_EQ(output, std::string(2047, 'y'));
    output.clear();
    // The cap applies to the text alone: CR LF follows the 2047 characters, 2049 in all.
    PrintLine(longer.c_str());
    EXPECT_EQ(output, std::string(2047, 'y') + "\r\n");
}

TEST_F(Printing, UnterminatedTextIsWrittenAs2047Characters) {
    // No zero occurs in the 2048 bytes, so only the cap can end the text; a search for the
    // terminator without a bound would run off the array.
    static char unterminated[2048];
    std::memset(unterminated, 'z', sizeof unterminated);
    PrintText(unterminated);
    EXPECT_EQ(output, std::string(2047, 'z'));
}

TEST_F(Printing, WriteBytesWritesExactlyTheCount) {
    const char bytes[] = {'a', '\0', 'b'};
    WriteBytes(bytes, 3);
    EXPECT_EQ(output, std::string(bytes, 3));
}

TEST(HexDigitsTable, IsUpperCase) { EXPECT_STREQ(HexDigits, "0123456789ABCDEF"); }

TEST(Cp437, TerminalCharacters) {
    struct Case {
        uint8_t byte;
        const char* utf8;
    };
    const Case cases[] = {
        {'A', "A"},          {'\r', "\r"},        {0x1B, "\x1b"},
        {0x18, "\u2191"},    {0x19, "\u2193"},    // the arrows of the key help
        {0x80, "\u00C7"},    {0x9E, "\u20A7"},    {0xB3, "\u2502"},
        {0xC4, "\u2500"},    {0xDB, "\u2588"},    {0xE1, "\u00DF"},
        {0xFE, "\u25A0"},    {0xFF, "\u00A0"},
    };
    for (const Case& c : cases) {
        char out[3];
        const uint32_t length = Cp437ToUtf8(c.byte, out);
        EXPECT_EQ(std::string(out, length), c.utf8) << std::hex << int(c.byte);
    }
}

TEST(Cp437, EveryHighByteIsOneValidCharacter) {
    // A uint8_t counter would wrap from 0xFF to 0 and never end the loop.
    for (uint32_t byte = 0x80; byte <= 0xFF; ++byte) {
        char out[3];
        const uint32_t length = Cp437ToUtf8(static_cast<uint8_t>(byte), out);
        ASSERT_GE(length, 2u) << byte;
        // A lead byte of the form 110xxxxx announces two bytes: 0xB3 becomes E2 94 82, and 0xE2 >>
        // 5 is 7, so three are expected; 0x80 becomes C3 87, and 0xC3 >> 5 is 6, so two.
        EXPECT_EQ(static_cast<uint8_t>(out[0]) >> 5 == 0x6 ? 2u : 3u, length) << byte;
        for (uint32_t i = 1; i < length; ++i) EXPECT_EQ(static_cast<uint8_t>(out[i]) & 0xC0, 0x80) << byte;
    }
}

} // namespace
