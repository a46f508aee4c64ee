// Archive entries as outside input: the file names they get, the folder an
// archive's outputs go to, and reading entries only up to a limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file_names.h"
#include "platform/archive_reader.h"
#include "shell/batch.h"
#include "tests/support/archive_fixtures.h"

namespace {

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
        EXPECT_STREQ(out, c.name) << c.path;
    }
}

TEST(SafeEntryName, ALongNameIsCutKeepingItsExtension) {
    const std::string longName = "dir/" + std::string(300, 'a') + ".spc";
    char out[20];
    ASSERT_TRUE(SafeEntryName(longName.c_str(), out, sizeof out));
    EXPECT_STREQ(out, "aaaaaaaaaaaaaaa.spc");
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
    const ArchiveRead read = ReadArchiveEntry(reader, out, sizeof out);
    EXPECT_EQ(read.bytes, 1000u);
    EXPECT_TRUE(read.truncated);
    EXPECT_FALSE(read.failed);
    ASSERT_EQ(NextArchiveEntry(reader, entry), ArchiveStep::Entry);
    ASSERT_EQ(NextArchiveEntry(reader, entry), ArchiveStep::Entry);
    EXPECT_STREQ(entry.path, "small.spc");
    const ArchiveRead whole = ReadArchiveEntry(reader, out, sizeof out);
    EXPECT_EQ(whole.bytes, 10u);
    EXPECT_FALSE(whole.truncated);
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
    rar[7 + 13 + 5] ^= 0x40; // the file header's CRC no longer matches
    ASSERT_TRUE(OpenArchiveInMemory(reader, rar.data(), rar.size())) << reader.error;
    ArchiveEntry entry{};
    EXPECT_EQ(NextArchiveEntry(reader, entry), ArchiveStep::Failed);
    EXPECT_STRNE(reader.error, "");
    EXPECT_EQ(NextArchiveEntry(reader, entry), ArchiveStep::Failed); // and it stays so
    CloseArchive(reader);
}

} // namespace
