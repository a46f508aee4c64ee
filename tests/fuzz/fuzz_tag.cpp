// Arbitrary bytes as an SPC file's tag: the first 256 bytes are the header,
// the rest the bytes from 0x10200 on (the extended tag). The texts must come
// out terminated and without control characters, and the length the MIDI
// file takes from the tag, its fade steps and the meta events must stay
// within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "capture/id666_tag.h"
#include "common/globals.h"
#include "render/song_length.h"

namespace {

void CheckText(const char* text) {
    const size_t length = strnlen(text, TagTextSize);
    if (length >= TagTextSize) __builtin_trap();
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<uint8_t>(text[i]);
        if (byte < 0x20 || byte == 0x7F) __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t header = size < TagHeaderSize ? size : TagHeaderSize;
    ParseCaptureTag(data, header, data + header, size - header, LoadedTag);
    for (const char* text : {LoadedTag.title, LoadedTag.game, LoadedTag.artist, LoadedTag.dumper, LoadedTag.comment})
        CheckText(text);

    ResetGlobals();
    ResetSongLength();
    ChooseSongLength();
    if (CurrentSongEndRule() == SongEndRule::Length) {
        if (SongEndTime() < SongFadeStart() || SongEndTime() >= 0xFF000000u) __builtin_trap();
        FadeStep step{};
        uint32_t last = 0;
        uint32_t steps = 0;
        while (TakeFadeStep(SongEndTime() + 1, step)) {
            if (step.time < last || step.time > SongEndTime() || ++steps > 5000000) __builtin_trap();
            last = step.time;
        }
    }
    static uint8_t events[TagEventsCapacity];
    if (BuildTagEvents(events, sizeof events) > sizeof events) __builtin_trap();
    return 0;
}
