// ID666 and xid6 tags. No field says which ID666 layout a file uses, so the
// layout is judged from the bytes: the text layout holds ASCII digits, spaces
// or NUL where the binary layout holds small numbers, and the binary artist
// begins at 0xB0, where the text layout has the last fade digit.
#include "capture/id666_tag.h"

#include <cstring>

CaptureTag LoadedTag;

namespace {

constexpr uint8_t TagPresent = 26; // byte 0x23: 26 with a tag, 27 without
constexpr uint32_t TagFlagOffset = 0x23;

struct TextField {
    uint32_t offset;
    uint32_t length;
    char (CaptureTag::*text)[TagTextSize];
};

// Fields at the same place in both layouts.
constexpr uint32_t TitleOffset = 0x2E, GameOffset = 0x4E, DumperOffset = 0x6E, CommentOffset = 0x7E;
constexpr uint32_t DateOffset = 0x9E;
constexpr uint32_t LengthOffset = 0xA9, FadeOffset = 0xAC;
constexpr uint32_t TextLengthDigits = 3, TextFadeDigits = 5;
constexpr uint32_t BinaryLengthBytes = 3, BinaryFadeBytes = 4;
constexpr uint32_t TextArtistOffset = 0xB1, BinaryArtistOffset = 0xB0;
constexpr uint32_t PlausibleSeconds = 10 * 3600, PlausibleFadeMilliseconds = 600000;

// xid6 sub-chunk IDs and types.
namespace Xid {
constexpr uint8_t SongName = 0x01, Game = 0x02, Artist = 0x03, Dumper = 0x04, Comments = 0x07;
constexpr uint8_t Intro = 0x30, Loop = 0x31, End = 0x32, Fade = 0x33, LoopCount = 0x35;
constexpr uint8_t InHeader = 0, Integer = 4;
} // namespace Xid

bool IsDigit(uint8_t byte) { return byte >= '0' && byte <= '9'; }
bool IsBlank(uint8_t byte) { return byte == 0 || byte == ' '; }

uint32_t LittleEndian(const uint8_t* bytes, uint32_t count) {
    uint32_t value = 0;
    for (uint32_t i = count; i > 0; --i) value = value << 8 | bytes[i - 1];
    return value;
}

// Copies a NUL-padded text: up to the first NUL or the field's end, control
// characters dropped, the bytes otherwise as they are.
void CopyText(const uint8_t* bytes, uint32_t length, char* out) {
    uint32_t used = 0;
    for (uint32_t i = 0; i < length && bytes[i] != 0 && used + 1 < TagTextSize; ++i) {
        if (bytes[i] < 0x20 || bytes[i] == 0x7F) continue;
        out[used++] = static_cast<char>(bytes[i]);
    }
    out[used] = '\0';
}

// A decimal number in a text field: digits with blanks before and after.
// Anything else makes the field malformed, which counts as missing (0).
bool TextNumberValid(const uint8_t* bytes, uint32_t length) {
    uint32_t i = 0;
    while (i < length && IsBlank(bytes[i])) ++i;
    while (i < length && IsDigit(bytes[i])) ++i;
    while (i < length && IsBlank(bytes[i])) ++i;
    return i == length;
}

uint32_t TextNumber(const uint8_t* bytes, uint32_t length) {
    if (!TextNumberValid(bytes, length)) return 0;
    uint32_t value = 0;
    for (uint32_t i = 0; i < length; ++i)
        if (IsDigit(bytes[i])) value = value * 10 + (bytes[i] - '0');
    return value;
}

bool BinaryLayout(const uint8_t* header) {
    // Small numbers in the date, length or fade bytes only occur in binary.
    for (uint32_t i = DateOffset; i < BinaryArtistOffset; ++i)
        if (header[i] != 0 && header[i] < 0x20) return true;
    // A printable character other than a digit or space where the text
    // layout keeps its last fade digit: the binary artist's first letter.
    const uint8_t atArtist = header[BinaryArtistOffset];
    if (atArtist > ' ' && atArtist < 0x7F && !IsDigit(atArtist)) return true;
    if (TextNumberValid(header + LengthOffset, TextLengthDigits) && TextNumberValid(header + FadeOffset, TextFadeDigits))
        return false;
    // Neither reads well: binary when its numbers are plausible (text
    // characters give enormous ones), else text with malformed numbers.
    return LittleEndian(header + LengthOffset, BinaryLengthBytes) <= PlausibleSeconds &&
           LittleEndian(header + FadeOffset, BinaryFadeBytes) <= PlausibleFadeMilliseconds;
}

void ParseId666(const uint8_t* header, CaptureTag& tag) {
    tag.present = true;
    tag.binaryLayout = BinaryLayout(header);
    const TextField texts[] = {
        {TitleOffset, 32, &CaptureTag::title},
        {GameOffset, 32, &CaptureTag::game},
        {DumperOffset, 16, &CaptureTag::dumper},
        {CommentOffset, 32, &CaptureTag::comment},
        {tag.binaryLayout ? BinaryArtistOffset : TextArtistOffset, 32, &CaptureTag::artist},
    };
    for (const TextField& field : texts) CopyText(header + field.offset, field.length, tag.*field.text);
    if (tag.binaryLayout) {
        tag.playSeconds = LittleEndian(header + LengthOffset, BinaryLengthBytes);
        tag.fadeMilliseconds = LittleEndian(header + FadeOffset, BinaryFadeBytes);
    } else {
        tag.playSeconds = TextNumber(header + LengthOffset, TextLengthDigits);
        tag.fadeMilliseconds = TextNumber(header + FadeOffset, TextFadeDigits);
    }
}

void TakeXidText(const uint8_t* data, uint32_t length, char* out) {
    char text[TagTextSize];
    CopyText(data, length, text);
    if (text[0] != '\0') std::memcpy(out, text, TagTextSize);
}

// One item of the extended tag: its id, its data, and its value where it is
// a number (kept in the item's header, or an integer of four bytes).
struct XidItem {
    uint8_t id;
    const uint8_t* data;
    uint32_t dataLength;
    bool isNumber;
    uint32_t number;
};

// The item at `position` (before `end`), and `position` moved past it; false
// when there is none left or it runs past the tag's end.
bool NextXidItem(const uint8_t* bytes, size_t end, size_t& position, XidItem& item) {
    if (position + 4 > end) return false;
    const uint8_t type = bytes[position + 1];
    const auto length = static_cast<uint32_t>(LittleEndian(bytes + position + 2, 2));
    item.id = bytes[position];
    position += 4;
    item.data = bytes + position;
    item.dataLength = 0;
    if (type != Xid::InHeader) {
        if (length > end - position) return false;
        item.dataLength = length;
        position += (static_cast<size_t>(length) + 3) & ~static_cast<size_t>(3);
    }
    item.number = 0;
    item.isNumber = true;
    if (type == Xid::InHeader) item.number = length;
    else if (type == Xid::Integer && item.dataLength >= 4) item.number = LittleEndian(item.data, 4);
    else item.isNumber = false;
    return true;
}

void TakeXidItem(const XidItem& item, CaptureTag& tag) {
    const bool isNumber = item.isNumber;
    const uint32_t number = item.number;
    switch (item.id) {
    case Xid::SongName: TakeXidText(item.data, item.dataLength, tag.title); break;
    case Xid::Game: TakeXidText(item.data, item.dataLength, tag.game); break;
    case Xid::Artist: TakeXidText(item.data, item.dataLength, tag.artist); break;
    case Xid::Dumper: TakeXidText(item.data, item.dataLength, tag.dumper); break;
    case Xid::Comments: TakeXidText(item.data, item.dataLength, tag.comment); break;
    case Xid::Intro: if (isNumber) tag.introTicks = number; break;
    case Xid::Loop: if (isNumber) tag.loopTicks = number; break;
    case Xid::End: if (isNumber) tag.endTicks = number; break;
    case Xid::Fade: if (isNumber) tag.fadeTicks = number; break;
    case Xid::LoopCount: if (isNumber) tag.loopCount = number; break;
    default: break;
    }
}

// The sub-chunks of an xid6 block: ID, type, 16-bit length, then the data
// padded to a multiple of 4 bytes (type 0: the value is the length field and
// no data follows). A chunk that runs past the block ends the walk.
void ParseXid6(const uint8_t* bytes, size_t size, CaptureTag& tag) {
    if (size < 8 || std::memcmp(bytes, "xid6", 4) != 0) return;
    tag.present = true;
    const size_t declared = LittleEndian(bytes + 4, 4);
    const size_t end = declared < size - 8 ? declared + 8 : size;
    size_t position = 8;
    XidItem item{};
    while (NextXidItem(bytes, end, position, item)) TakeXidItem(item, tag);
}

} // namespace

void ParseCaptureTag(const uint8_t* header, size_t headerSize, const uint8_t* extended, size_t extendedSize,
                     CaptureTag& tag) {
    std::memset(&tag, 0, sizeof tag);
    uint8_t padded[TagHeaderSize] = {};
    if (header != nullptr) std::memcpy(padded, header, headerSize < TagHeaderSize ? headerSize : TagHeaderSize);
    if (padded[TagFlagOffset] == TagPresent) ParseId666(padded, tag);
    if (extended != nullptr) ParseXid6(extended, extendedSize, tag);
}

void ReadCaptureTag(FileHandle file) {
    static uint8_t header[TagHeaderSize];
    static uint8_t extended[ExtendedTagCapacity];
    uint32_t headerRead = 0;
    uint32_t extendedRead = 0;
    if (SeekFile(file, 0)) headerRead = ReadFile(file, header, sizeof header);
    if (SeekFile(file, ExtendedTagOffset)) extendedRead = ReadFile(file, extended, sizeof extended);
    ParseCaptureTag(header, headerRead, extended, extendedRead, LoadedTag);
}

void ResetCaptureTag() { std::memset(&LoadedTag, 0, sizeof LoadedTag); }
