// Archive entries as outside input: the file names they get, the folder an
// archive's outputs go to, and reading entries only up to a limit; and telling
// an archive by its name or first bytes without the library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/file_names.h"
#include "platform/archive_reader.h"
#include "shell/batch.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/capture_builder.h"
#include "tests/support/temp_dir.h"

namespace {

// Both kinds of slash separate path steps, and only the last step counts. In that step each
// control character or reserved character becomes one underscore, while UTF-8 letters stay as they
// are.
TEST(SafeEntryName, TakesTheEntrysOwnFileNameMadeSafe) {
    struct NameCase {
        const char* path;
        const char* name; // empty: no usable name
    };
    const NameCase cases[] = {
        {"01 Title.spc", "01 Title.spc"},
        {"Game/Disc 1/01 Title.spc", "01 Title.spc"},
        {"../x.spc", "x.spc"},
        {"/tmp/x.spc", "x.spc"},
        {"a/../../x.spc", "x.spc"},
        {"..\\..\\x.spc", "x.spc"},
        {"C:\\Music\\x.spc", "x.spc"},
        {"con:aux?.spc", "con_aux_.spc"},
        {"a\x01\x1b[2Jb.spc", "a__[2Jb.spc"},
        {"tab\there|<>*\".spc", "tab_here_____.spc"},
        {"..spc", "..spc"}, // a file name, not a path step
        {"日本.spc", "日本.spc"},
        {"", ""},
        {"dir/", ""},
        {".", ""},
        {"..", ""},
        {"a/..", ""},
    };
    for (const NameCase& c : cases) {
        char out[64];
        const bool usable = SafeEntryName(c.path, out, sizeof out);
        EXPECT_EQ(usable, c.name[0] != '\0') << c.path;
        // This holds for refused paths too, so out must be a terminated empty string when the
        // function returns false.
        EXPECT_STREQ(out, c.name) << c.path;
    }
}

TEST(SafeEntryName, ALongNameIsCutKeepingItsExtension) {
    const std::string longName = "dir/" + std::string(300, 'a') + ".spc";
    // Twenty bytes leave 19 characters beside the terminator: four for ".spc" and 15 for the a's.
    char out[20];
    ASSERT_TRUE(SafeEntryName(longName.c_str(), out, sizeof out));
    EXPECT_STREQ(out, "aaaaaaaaaaaaaaa.spc");
    // One byte has room for the terminator alone, so no name fits and the call must fail.
    char tiny[1];
    EXPECT_FALSE(SafeEntryName("x.spc", tiny, sizeof tiny));
}

TEST(ArchiveOutputFolder, IsNamedAfterTheArchiveBesideIt) {
    struct FolderCase {
        const char* archive;
        const char* folder;
    };
    const FolderCase cases[] = {
        {"Game.rsn", "Game"},
        {"music/Game (v1.1).rsn", "music/Game (v1.1)"},
        {"/data/Set.tar.gz", "/data/Set"},
        {"Set.tgz", "Set"},
        {"a.b/Game", "a.b/Game_files"},
        {".hidden", ".hidden_files"},
        {"x.tar", "x"},
        // A name that leaves only dots would be the parent or the folder itself.
        {"...tar", "...tar_files"},
        {"dir/..tar.gz", "dir/..tar.gz_files"},
        {"dir/...zip", "dir/...zip_files"},
    };
    for (const FolderCase& c : cases) {
        char out[256];
        ArchiveOutputFolder(c.archive, out, sizeof out);
        EXPECT_STREQ(out, c.folder) << c.archive;
    }
}

TEST(ArchiveReader, ReadsAnEntryOnlyUpToTheLimitAndGoesOnToTheNext) {
    const std::vector<uint8_t> big(100000, 0x11), small(10, 0x22);
    const std::vector<uint8_t> rar =
        Rar4StoredArchive({{"big.spc", big, {}}, {"empty.txt", {}, {}}, {"small.spc", small, {}}});
    ArchiveReader reader;
    ASSERT_TRUE(OpenArchiveInMemory(reader, rar.data(), rar.size())) << reader.error;
    ArchiveEntry entry{};
    ASSERT_EQ(NextArchiveEntry(reader, entry), ArchiveStep::Entry);
    EXPECT_STREQ(entry.path, "big.spc");
    EXPECT_TRUE(entry.regularFile);
    EXPECT_EQ(entry.size, 100000);
    uint8_t out[1000];
    // The buffer size is the limit: 1000 of the 100000 bytes arrive, and the cut is reported as
    // truncated, not as failed.
    const ArchiveRead read = ReadArchiveEntry(reader, out, sizeof out);
    EXPECT_EQ(read.bytes, 1000u);
    EXPECT_TRUE(read.truncated);
    EXPECT_FALSE(read.failed);
    // The rest of big.spc is still unread here, so this step has to skip it. It lands on
    // empty.txt, which is passed over without a read.
    ASSERT_EQ(NextArchiveEntry(reader, entry), ArchiveStep::Entry);
    ASSERT_EQ(NextArchiveEntry(reader, entry), ArchiveStep::Entry);
    EXPECT_STREQ(entry.path, "small.spc");
    const ArchiveRead whole = ReadArchiveEntry(reader, out, sizeof out);
    EXPECT_EQ(whole.bytes, 10u);
    EXPECT_FALSE(whole.truncated);
    // The buffer still held 0x11 from the first read, so 0x22 in the tenth byte shows that the
    // second read filled its full length.
    EXPECT_EQ(out[9], 0x22);
    EXPECT_EQ(NextArchiveEntry(reader, entry), ArchiveStep::End);
    CloseArchive(reader);
}

TEST(ArchiveReader, BytesThatAreNoArchiveOrADamagedOneFailWithAReason) {
    ArchiveReader reader;
    const std::vector<uint8_t> text(300, 'a');
    EXPECT_FALSE(OpenArchiveInMemory(reader, text.data(), text.size()));
    EXPECT_STRNE(reader.error, "");
    std::vector<uint8_t> rar = Rar4StoredArchive({{"a.spc", {1, 2, 3}, {}}});
    // The offset passes the 7-byte marker and the 13-byte archive header, so the start still
    // identifies a RAR file. Opening therefore succeeds, and the damage shows only at the first
    // entry.
    rar[7 + 13 + 5] ^= 0x40; // the file header's CRC no longer matches
    ASSERT_TRUE(OpenArchiveInMemory(reader, rar.data(), rar.size())) << reader.error;
    ArchiveEntry entry{};
    EXPECT_EQ(NextArchiveEntry(reader, entry), ArchiveStep::Failed);
    EXPECT_STRNE(reader.error, "");
    EXPECT_EQ(NextArchiveEntry(reader, entry), ArchiveStep::Failed); // and it stays so
    CloseArchive(reader);
}

// Every kind of archive written here, under a name that says nothing, is told
// by its first bytes; a capture or a text is not, whatever its size.
TEST(LooksLikeArchive, TellsAnArchiveByItsContentOrItsExtension) {
    const TempDir dir("looks_like_archive_");
    ASSERT_TRUE(dir.ok());
    const std::vector<ArchiveFixtureEntry> entries = {{"a.spc", std::vector<uint8_t>(3000, 7), {}}};
    for (const ArchiveKind kind : {ArchiveKind::Zip, ArchiveKind::SevenZip, ArchiveKind::TarGzip, ArchiveKind::TarZstd})
        ASSERT_TRUE(WriteArchive(dir.File("kind" + std::to_string(static_cast<int>(kind))), kind, entries));
    ASSERT_TRUE(WriteFileBytes(dir.File("rar"), Rar4StoredArchive(entries)));
    std::vector<uint8_t> iso(40000, 0);
    // ISO 9660 volume descriptors start at sector 16, and the identifier follows a type byte: 16 *
    // 2048 + 1 = 32769.
    std::memcpy(iso.data() + 32769, "CD001", 5); // the first volume descriptor, past what is read at once
    ASSERT_TRUE(WriteFileBytes(dir.File("iso"), iso));
    CaptureBuilder builder;
    ASSERT_TRUE(WriteFileBytes(dir.File("capture"), builder.SpcFile()));
    // Long enough to reach the place where an ISO image has its identifier, so the answer has to
    // come from the bytes there and not from the size.
    ASSERT_TRUE(WriteFileBytes(dir.File("text"), std::vector<uint8_t>(40000, 'x')));
    ASSERT_TRUE(WriteFileBytes(dir.File("empty"), {}));

    struct Case {
        std::string path;
        bool archive;
    };
    // The "missing" names have no file behind them, so only the extension can decide, whatever its
    // case. ".zip" is a bare dot name without a stem and does not count as an extension.
    const Case cases[] = {
        {dir.File("kind0"), true}, {dir.File("kind1"), true}, {dir.File("kind2"), true}, {dir.File("kind3"), true},
        {dir.File("rar"), true},   {dir.File("iso"), true},   {dir.File("capture"), false},
        {dir.File("text"), false}, {dir.File("empty"), false}, {dir.File("missing"), false},
        {dir.File("missing.Tar.GZ"), true}, // by the extension alone, for the library to tell
        {dir.File("missing.7z"), true},     {dir.File("notes.txt"), false}, {dir.File(".zip"), false},
        {"/dev/null", false},
    };
    for (const Case& c : cases) EXPECT_EQ(LooksLikeArchive(c.path.c_str()), c.archive) << c.path;
}

// Where the library is missing, an archive fails with a line naming it.
TEST(ArchiveReader, AMissingLibraryIsNamed) {
    const std::vector<uint8_t> rar = Rar4StoredArchive({{"a.spc", {1, 2, 3}, {}}});
    // This replaces the library for the calls that follow, not just for one reader, so the test
    // has to undo it before it ends.
    UseArchiveLibrary("libarchive-missing.so.13");
    ArchiveReader reader;
    EXPECT_FALSE(ArchiveLibraryAvailable());
    EXPECT_FALSE(OpenArchiveInMemory(reader, rar.data(), rar.size()));
    EXPECT_STREQ(reader.error, "Archive library not found: libarchive-missing.so.13");
    // The same text must be available without a reader, for callers that only ask whether the
    // library is there.
    EXPECT_STREQ(ArchiveLibraryFailure(), reader.error);
    // Goes back to the default library, as the successful open below confirms. The checks above
    // are EXPECT and not ASSERT, so a failing one does not leave the test before this line.
    UseArchiveLibrary(nullptr);
    EXPECT_TRUE(OpenArchiveInMemory(reader, rar.data(), rar.size())) << reader.error;
    CloseArchive(reader);
}

} // namespace
