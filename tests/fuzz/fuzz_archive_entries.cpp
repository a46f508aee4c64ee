// Reads arbitrary bytes as an archive, as the batch reads one: every entry's
// safe file name (which must name a file, never a path), and its data up to
// a limit. The same bytes also go through the MIDI file summary.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/file_names.h"
#include "platform/archive_reader.h"
#include "render/midi/smf_summary.h"

namespace {

void CheckName(const char* name) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) std::abort();
    for (const char* c = name; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte == '/' || byte == '\\' || byte == ':' || byte < 0x20 || byte == 0x7F) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SummariseSmf(data, size);
    ArchiveReader reader;
    if (!OpenArchiveInMemory(reader, data, size)) return 0;
    static uint8_t buffer[4096];
    ArchiveEntry entry{};
    for (int entries = 0; entries < 256 && NextArchiveEntry(reader, entry) == ArchiveStep::Entry; ++entries) {
        char name[64];
        if (SafeEntryName(entry.path, name, sizeof name)) CheckName(name);
        if (entry.regularFile) {
            const ArchiveRead read = ReadArchiveEntry(reader, buffer, sizeof buffer);
            if (read.bytes > sizeof buffer) std::abort();
        }
    }
    CloseArchive(reader);
    return 0;
}
