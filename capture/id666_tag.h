// The ID666 tag of an SPC capture (header bytes 0x2E-0xFF, in a text or a
// binary layout) and the extended xid6 tag that may follow the memory at
// 0x10200: the song's play length and fade, and its texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"

constexpr uint32_t TagTextSize = 256; // with the terminating zero
constexpr uint32_t TagHeaderSize = 0x100;
constexpr uint32_t ExtendedTagOffset = 0x10200;
constexpr uint32_t ExtendedTagCapacity = 0x4000; // the xid6 bytes read at most

struct CaptureTag {
    bool present;      // an ID666 tag or an xid6 block was found
    bool binaryLayout; // the ID666 tag is in the binary layout
    // ID666: 0 when missing, zero or malformed.
    uint32_t playSeconds;
    uint32_t fadeMilliseconds;
    // xid6, in 1/64,000 s (PlayClock ticks); 0 when absent.
    uint32_t introTicks;
    uint32_t loopTicks;
    uint32_t endTicks;
    uint32_t fadeTicks;
    uint32_t loopCount; // 0 when absent
    // Texts as their bytes stand, up to the first NUL, without control
    // characters; an xid6 text replaces the shorter ID666 one.
    char title[TagTextSize];
    char game[TagTextSize];
    char artist[TagTextSize];
    char dumper[TagTextSize];
    char comment[TagTextSize];
};

// The tag of the loaded capture (all zero for ZST and ZMV captures).
extern CaptureTag LoadedTag;

// Reads a tag from the first bytes of an SPC file (header; fewer than 0x100
// bytes: the rest counts as zero) and the bytes from 0x10200 on (extended).
// Any bytes give a tag; fields that do not parse are left empty.
void ParseCaptureTag(const uint8_t* header, size_t headerSize, const uint8_t* extended, size_t extendedSize,
                     CaptureTag& tag);

// Reads LoadedTag from an open SPC capture.
void ReadCaptureTag(FileHandle file);

void ResetCaptureTag();
