// The ID666 tag reader: text and binary layouts told apart from the bytes,
// missing, zero, malformed and NUL-padded fields, texts without control
// characters, and the extended xid6 tag after the memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/id666_tag.h"
#include "capture/loader.h"
#include "tests/support/capture_builder.h"
#include "tests/support/program_state.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes to place at an offset from the start of the header. Header copies them without a bounds
// check, so offset plus length must stay within TagHeaderSize.
struct Patch {
    uint32_t offset;
    Bytes bytes;
};

// No terminator is added; a text that needs one in the file has to carry it, as the long title of
// the xid6 test does.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A header with the tag flag (26) and the patches applied.
Bytes Header(const std::vector<Patch>& patches, uint8_t tagFlag = 26) {
    // Fields that no patch touches stay zero, which stands for a missing field. Patches are
    // applied in order, so a later one wins where two overlap.
    Bytes header(TagHeaderSize, 0);
    header[0x23] = tagFlag;
    for (const Patch& p : patches) std::memcpy(header.data() + p.offset, p.bytes.data(), p.bytes.size());
    return header;
}

// A header and what the reader must make of it. The layout is expected to be text when nothing in
// the bytes speaks for binary, as with the all-zero tag.
struct TagCase {
    const char* name;
    Bytes header;
    bool present;
    bool binary;
    uint32_t seconds;
    uint32_t fadeMs;
    const char* title;
    const char* artist;
};

// In both layouts the length is at 0xA9 and the fade at 0xAC. The fade is five digits as text but
// four bytes, low byte first, as binary (0x88, 0x13 is 5000), so the artist starts at 0xB1 or at
// 0xB0. A wrong guess at the layout therefore shifts the artist by one byte.
std::vector<TagCase> TagCases() {
    const Patch title{0x2E, Text("Song Title")};
    const Patch textDate{0x9E, Text("12/31/1999")};
    // Day, month, then the year with its low byte first: 0x07CF is 1999.
    const Patch binaryDate{0x9E, {31, 12, 0xCF, 0x07}};
    return {
        {"text layout", Header({title, textDate, {0xA9, Text("030")}, {0xAC, Text("05000")}, {0xB1, Text("Composer")}}),
         true, false, 30, 5000, "Song Title", "Composer"},
        {"text digits with NUL before and after",
         Header({{0xA9, Bytes{0, '3', '0'}}, {0xAC, Bytes{'5', '0', '0', '0', 0}}}), true, false, 30, 5000, "", ""},
        {"text digits padded with spaces", Header({{0xA9, Text(" 30")}, {0xAC, Text("5000 ")}}), true, false, 30, 5000,
         "", ""},
        {"binary layout", Header({title, binaryDate, {0xA9, {30, 0, 0}}, {0xAC, {0x88, 0x13, 0, 0}}, {0xB0, Text("Composer")}}),
         true, true, 30, 5000, "Song Title", "Composer"},
        // 48 s is the byte '0': the artist's letter at 0xB0 tells binary.
        {"binary length that reads as a digit", Header({{0xA9, {48, 0, 0}}, {0xB0, Text("Artist")}}), true, true, 48, 0,
         "", "Artist"},
        // 53 s is '5', nothing at 0xB0: the binary date tells.
        {"binary told by its date", Header({{0x9E, {5, 6, 0xD0, 0x07}}, {0xA9, {53, 0, 0}}}), true, true, 53, 0, "", ""},
        // 120 s is the letter 'x': not a text number, a plausible binary one.
        {"binary length that reads as a letter", Header({{0xA9, {'x', 0, 0}}}), true, true, 120, 0, "", ""},
        {"zero tag", Header({}), true, false, 0, 0, "", ""},
        {"no tag: the flag is 27", Header({title, {0xA9, Text("030")}}, 27), false, false, 0, 0, "", ""},
        {"malformed text numbers", Header({{0xA9, Text("3x0")}, {0xAC, Text("12a45")}}), true, false, 0, 0, "", ""},
        {"control characters dropped, other bytes kept",
         Header({{0x2E, Bytes{'T', 'i', 0x01, 't', 'l', 'e', 0x7F, ' ', 0x83, 0x41}}}), true, false, 0, 0,
         "Title \x83\x41", ""},
        {"a full 32-byte title is not terminated", Header({{0x2E, Text(std::string(32, 'A'))}, {0x4E, Text("Game")}}),
         true, false, 0, 0, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ""},
    };
}

TEST(CaptureTag, ReadsBothLayoutsAndAcceptsMissingZeroAndMalformedFields) {
    for (const TagCase& c : TagCases()) {
        SCOPED_TRACE(c.name);
        CaptureTag tag;
        // No extended block is passed, so each result comes from the 256-byte-style header fields
        // alone.
        ParseCaptureTag(c.header.data(), c.header.size(), nullptr, 0, tag);
        EXPECT_EQ(tag.present, c.present);
        EXPECT_EQ(tag.binaryLayout, c.binary);
        EXPECT_EQ(tag.playSeconds, c.seconds);
        EXPECT_EQ(tag.fadeMilliseconds, c.fadeMs);
        // The comparison needs a terminated string, also for the title that fills all 32 bytes of
        // its field and has no NUL in the header.
        EXPECT_STREQ(tag.title, c.title);
        EXPECT_STREQ(tag.artist, c.artist);
    }
}

// Here the length uses all three digits, and each text sits in its own field, so a reader that ran
// over a field's end or mixed up two offsets would fail.
TEST(CaptureTag, TextFieldsOfTheTextLayout) {
    const Bytes header = Header({{0x2E, Text("Title")}, {0x4E, Text("Game")}, {0x6E, Text("Dumper")},
                                 {0x7E, Text("Comment")}, {0xA9, Text("120")}, {0xB1, Text("Artist")}});
    CaptureTag tag;
    ParseCaptureTag(header.data(), header.size(), nullptr, 0, tag);
    EXPECT_STREQ(tag.title, "Title");
    EXPECT_STREQ(tag.game, "Game");
    EXPECT_STREQ(tag.dumper, "Dumper");
    EXPECT_STREQ(tag.comment, "Comment");
    EXPECT_STREQ(tag.artist, "Artist");
    EXPECT_EQ(tag.playSeconds, 120u);
}

TEST(CaptureTag, ShortHeaderCountsAsZero) {
    const Bytes header = Header({{0x2E, Text("Title that the file cuts")}});
    CaptureTag tag;
    // Only 0x30 bytes are declared, though the buffer goes on. The title starts at 0x2E, so two of
    // its letters count; a reader that ignored the size would return more. The flag at 0x23 is
    // still inside.
    ParseCaptureTag(header.data(), 0x30, nullptr, 0, tag);
    EXPECT_TRUE(tag.present);
    EXPECT_STREQ(tag.title, "Ti");
    EXPECT_EQ(tag.playSeconds, 0u);
}

// xid6 sub-chunks: ID, type, 16-bit length, data padded to 4 bytes.
void Chunk(Bytes& out, uint8_t id, uint8_t type, uint16_t length, const Bytes& data = {}) {
    // The length is written as given and not checked against the data, which lets a test declare
    // more than it supplies. Type 0 has no data: its value sits in the length field itself. The
    // padding goes by the size of the whole output, so chunks must be collected in a vector that
    // starts empty.
    out.insert(out.end(), {id, type, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
    out.insert(out.end(), data.begin(), data.end());
    while (type != 0 && out.size() % 4 != 0) out.push_back(0);
}

// Low byte first: 640 becomes 0x80, 0x02, 0, 0.
Bytes Word(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}

// The declared size is independent of the real one, so that tests can make it too small or too
// large. It counts the chunks only, not the 8 bytes of signature and size.
Bytes Xid6(const Bytes& chunks, uint32_t declaredSize) {
    Bytes out = Text("xid6");
    const Bytes size = Word(declaredSize);
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

TEST(CaptureTag, ExtendedTagGivesLengthsInTicksAndLongerTexts) {
    Bytes chunks;
    const std::string longTitle(40, 'L');
    // The length counts the NUL: 41 bytes, padded to 44. The artist below has a length of 5 and no
    // NUL, so the reader must accept both.
    Chunk(chunks, 0x01, 1, static_cast<uint16_t>(longTitle.size() + 1), Text(longTitle + '\0'));
    Chunk(chunks, 0x03, 1, 5, Text("Compo"));
    // Times are in ticks, 64,000 a second: 3 seconds of intro, 8 of loop and 5 of fade.
    Chunk(chunks, 0x30, 4, 4, Word(3 * 64000));
    Chunk(chunks, 0x31, 4, 4, Word(8 * 64000));
    Chunk(chunks, 0x33, 4, 4, Word(5 * 64000));
    // A type 0 chunk: the loop count 3 is in the length field and no data follows.
    Chunk(chunks, 0x35, 0, 3);
    const Bytes extended = Xid6(chunks, static_cast<uint32_t>(chunks.size()));
    // With flag 27 the short title and the 30 seconds must be ignored, while the extended tag
    // still counts and makes the tag present.
    const Bytes header = Header({{0x2E, Text("Short")}, {0xA9, Text("30")}}, 27);

    CaptureTag tag;
    ParseCaptureTag(header.data(), header.size(), extended.data(), extended.size(), tag);
    EXPECT_TRUE(tag.present);
    EXPECT_STREQ(tag.title, longTitle.c_str());
    EXPECT_STREQ(tag.artist, "Compo");
    EXPECT_EQ(tag.introTicks, 3u * 64000);
    EXPECT_EQ(tag.loopTicks, 8u * 64000);
    EXPECT_EQ(tag.fadeTicks, 5u * 64000);
    EXPECT_EQ(tag.loopCount, 3u);
    EXPECT_EQ(tag.playSeconds, 0u) << "no ID666 tag (flag 27)";
}

// Each damaged block may cost the chunk that is damaged, but not the intro length read before it,
// and must leave the loop length at 0.
TEST(CaptureTag, DamagedExtendedTagKeepsWhatCameBefore) {
    struct Damage {
        const char* name;
        Bytes extended;
        uint32_t intro;
    };
    Bytes good;
    Chunk(good, 0x30, 4, 4, Word(1000));
    Bytes overrun = good;
    // The header announces 0xFFF0 bytes and the block ends right after it.
    Chunk(overrun, 0x31, 4, 0xFFF0); // data runs past the block
    Bytes wrongType = good;
    // A two-byte string under the ID that otherwise carries a four-byte number.
    Chunk(wrongType, 0x31, 1, 2, Text("ab"));
    // The intro chunk takes 8 bytes, 4 of header and 4 of data. A declared size of 6 leaves half
    // of the number, so the intro stays 0; a size beyond the file is limited to the bytes that are
    // there.
    const std::vector<Damage> cases = {
        {"chunk longer than the block", Xid6(overrun, static_cast<uint32_t>(overrun.size())), 1000},
        {"declared size beyond the file", Xid6(good, 0xFFFFFFFF), 1000},
        {"declared size cuts the chunk", Xid6(good, 6), 0},
        {"length of a string for a number", Xid6(wrongType, static_cast<uint32_t>(wrongType.size())), 1000},
        {"no xid6 signature", Text("xidX\x04\0\0\0abcd"), 0},
        {"shorter than its header", Text("xid6"), 0},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        CaptureTag tag;
        // A null header of size 0 shows that the extended block is read without any ID666 header.
        ParseCaptureTag(nullptr, 0, d.extended.data(), d.extended.size(), tag);
        EXPECT_EQ(tag.introTicks, d.intro);
        EXPECT_EQ(tag.loopTicks, 0u);
    }
}

// The loader reads the tag of an SPC capture; a ZST capture has none.
TEST(CaptureTag, LoadingACaptureReadsItsTag) {
    ResetProgramState();
    const TempDir dir("tag_");
    ASSERT_TRUE(dir.ok());
    CaptureBuilder capture;
    Bytes file = capture.SpcFile();
    const Bytes header = Header({{0x2E, Text("Loaded")}, {0xA9, Text("045")}});
    file[0x23] = 26;
    // Copying starts at the title because the file keeps its registers at 0x25 to 0x2B; the flag
    // at 0x23 lies before them and is set on its own.
    std::memcpy(file.data() + 0x2E, header.data() + 0x2E, TagHeaderSize - 0x2E); // the registers stay
    Bytes chunks;
    Chunk(chunks, 0x33, 4, 4, Word(640));
    const Bytes extended = Xid6(chunks, static_cast<uint32_t>(chunks.size()));
    // The extended tag goes right behind the complete SPC file; the fade of 640 ticks below can
    // only come from there.
    file.insert(file.end(), extended.begin(), extended.end());
    ASSERT_TRUE(WriteFileBytes(dir.File("song.spc"), file));
    ASSERT_TRUE(LoadCaptureFile(dir.File("song.spc").c_str()).ok);
    EXPECT_STREQ(LoadedTag.title, "Loaded");
    EXPECT_EQ(LoadedTag.playSeconds, 45u);
    EXPECT_EQ(LoadedTag.fadeTicks, 640u);
    EXPECT_EQ(ResetRegisters.pc, capture.regs.pc) << "the registers still load";

    ResetProgramState();
    ASSERT_TRUE(capture.WriteZst(dir.File("song.zst")));
    ASSERT_TRUE(LoadCaptureFile(dir.File("song.zst").c_str()).ok);
    EXPECT_FALSE(LoadedTag.present);
    // The loader fills global state, which later tests must not inherit.
    ResetProgramState();
}

} // namespace
