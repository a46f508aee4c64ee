// Capture loading: the extension rules, the field offsets of SPC and ZST/ZMV
// files, the flag conversion, short files and the three messages.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/loader.h"
#include "common/dsp_registers.h"
#include "common/globals.h"
#include "platform/console.h"
#include "tests/support/capture_builder.h"
#include "tests/support/loading_messages.h"
#include "tests/support/program_state.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace loading_messages;

// The cases fix these rules: case does not matter, the three characters after the last dot decide,
// and further ones are ignored. The third may be a digit in place of the usual letter. A name that
// is nothing but an extension has no type, and slash, backslash and colon all end the search for
// the dot.
TEST(CaptureType, FromTheExtension) {
    struct Case {
        const char* name;
        CaptureType type;
    };
    const Case cases[] = {
        {"song.spc", CaptureType::Spc},      {"SONG.SPC", CaptureType::Spc},
        {"song.Sp7", CaptureType::Spc},      {"song.spcx", CaptureType::Spc},
        {"song.zs1", CaptureType::Zst},      {"song.ZM9", CaptureType::Zst},
        {"song.zst", CaptureType::Zst},      {"song.zmv", CaptureType::Zst},
        {"a.b.spc", CaptureType::Spc},       {"/home/me/song.spc", CaptureType::Spc},
        {"song.sp", CaptureType::None},      {"song.s", CaptureType::None},
        {"song", CaptureType::None},         {".spc", CaptureType::None},
        {"song.", CaptureType::None},        {"song.spa", CaptureType::None},
        {"song.zsv", CaptureType::None},     {"song.smc", CaptureType::None},
        {"song.txt", CaptureType::None},     {"", CaptureType::None},
        // The last dot lies in a folder name: no extension.
        {"music.spc\\song", CaptureType::None}, {"music.spc/song", CaptureType::None},
        {"c:song", CaptureType::None},       {"x.spc:stream", CaptureType::None},
        {"x:y.spc", CaptureType::Spc},
    };
    for (const Case& c : cases) EXPECT_EQ(CaptureTypeOf(c.name), c.type) << c.name;
}

TEST(CaptureType, LooksAtNoMoreThan260Characters) {
    // The dot lies beyond the first 260 characters, so it is never seen.
    const std::string name = std::string(300, 'a') + ".spc";
    // The dot is at index 300, past the part that is looked at, so the name counts as having no
    // extension.
    EXPECT_EQ(CaptureTypeOf(name.c_str()), CaptureType::None);
    // 255 + 4 = 259 characters, so the whole extension lies within the limit.
    const std::string fits = std::string(255, 'a') + ".spc";
    EXPECT_EQ(CaptureTypeOf(fits.c_str()), CaptureType::Spc);
}

// Gives each test fresh program state, a temporary folder and the captured console text. The two
// static checks tell whether a load has left the image and registers untouched.
class Loading : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProgramState();
        ASSERT_TRUE(temp_.ok());
        CaptureConsoleOutput(&output);
    }
    // The console must let go of output before the fixture is destroyed.
    void TearDown() override { CaptureConsoleOutput(nullptr); }
    // Creates or replaces a file below the temporary folder and returns its full path. The name
    // may contain a subfolder, which must exist already. The checks are EXPECT because gtest's
    // fatal assertions work only in functions that return void.
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = dir + "/" + name;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr) << path;
        if (file != nullptr) {
            // data() of an empty vector may be null, so fwrite is skipped and an empty file
            // remains.
            const size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), file);
            EXPECT_EQ(written, bytes.size());
            std::fclose(file);
        }
        return path;
    }
    static bool ImageIsZero() {
        // Static, so that a block holding the full 64 KB of RAM is built once and stays off the
        // stack.
        static const SpcMemoryBlock zero{};
        return std::memcmp(&CaptureImage, &zero, sizeof zero) == 0;
    }
    // The start values are not all zero: pc is 0xFFC0 and sp is 0xFF. A failed load must leave
    // exactly these.
    static bool RegistersAreStartValues() {
        const ResetRegisterSet& r = ResetRegisters;
        return r.pc == 0xFFC0 && r.a == 0 && r.x == 0 && r.y == 0 && r.psw == 0 && r.sp == 0xFF &&
               r.savedPlayClock == 0;
    }

    TempDir temp_{"varnotel-loader-"};
    // Initialised from temp_, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    const std::string& dir = temp_.path();
    std::string output;
};

// A whole SPC capture: the signature, then zeros.
std::vector<uint8_t> BlankSpcFile() {
    std::vector<uint8_t> file(SpcCaptureSize, 0);
    std::memcpy(file.data(), SpcSignature, SpcSignatureSize);
    return file;
}

// Marker bytes at the first and last byte of each field and just outside them.
std::vector<uint8_t> MarkedSpcFile() {
    std::vector<uint8_t> file = BlankSpcFile();
    // Seven bytes at 0x25 to 0x2B. The PC is stored low byte first, so 34 12 must load as 0x1234,
    // and the PSW lands at 0x2A.
    const uint8_t header[] = {0x34, 0x12, 0xA1, 0xB2, 0xC3, 0x02, 0xEF}; // PC, A, X, Y, PSW (Z), SP
    std::memcpy(file.data() + 0x25, header, sizeof header);
    // 0x99 is not the expected value of any field, so a field read one byte too early or too late
    // at a marked border shows up as a wrong value.
    file[0x24] = 0x99; // outside every field
    file[0x2C] = 0x99;
    file[0xFF] = 0x99;
    file[0x100] = 0x11;   // RAM $0000
    file[0x100 + 0xFFFF] = 0x22; // RAM $FFFF
    file[0x10100] = 0x33; // DSP register $00
    file[0x1017F] = 0x44; // DSP register $7F
    file[0x10180] = 0x99; // between the DSP registers and the high RAM
    file[0x101C0] = 0x55; // high RAM $FFC0
    file[0x101FF] = 0x66; // high RAM $FFFF
    return file;
}

TEST_F(Loading, SpcFieldsAtTheirOffsets) {
    const std::string path = Write("song.spc", MarkedSpcFile());
    const Result result = LoadCaptureFile(path.c_str());
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(output, LoadingLine);
    EXPECT_EQ(ResetRegisters.pc, 0x1234);
    EXPECT_EQ(ResetRegisters.a, 0xA1);
    EXPECT_EQ(ResetRegisters.x, 0xB2);
    EXPECT_EQ(ResetRegisters.y, 0xC3);
    EXPECT_EQ(ResetRegisters.psw, 0x40); // Z moves from bit 1 to bit 6
    EXPECT_EQ(ResetRegisters.sp, 0xEF);
    EXPECT_EQ(ResetRegisters.savedPlayClock, 0u);
    EXPECT_EQ(CaptureImage.ram[0x0000], 0x11);
    EXPECT_EQ(CaptureImage.ram[0xFFFF], 0x22);
    EXPECT_EQ(CaptureImage.dspRegisters[0x00], 0x33);
    EXPECT_EQ(CaptureImage.dspRegisters[0x7F], 0x44);
    EXPECT_EQ(CaptureImage.highRam[0], 0x55);
    EXPECT_EQ(CaptureImage.highRam[63], 0x66);
    // The byte just before the RAM, at 0xFF, is 0x99. A copy that began one byte early would bring
    // it into the image, where this count finds it.
    uint32_t markers = 0;
    for (uint8_t byte : CaptureImage.ram) markers += byte == 0x99;
    EXPECT_EQ(markers, 0u);
}

TEST_F(Loading, SpcFlagOrderIsConverted) {
    struct Case {
        uint8_t stored; // SPC700 order: N V P B H I Z C
        uint8_t internal; // N Z P H B I V C
    };
    const Case cases[] = {{0x00, 0x00}, {0x02, 0x40}, {0x40, 0x02}, {0x10, 0x08}, {0x08, 0x10}, {0xA5, 0xA5}, {0xFF, 0xFF}};
    for (const Case& c : cases) {
        std::vector<uint8_t> file = BlankSpcFile();
        // 0x2A is the PSW's place in the SPC header.
        file[0x2A] = c.stored;
        const std::string path = Write("flags.spc", file);
        ASSERT_TRUE(LoadCaptureFile(path.c_str()).ok);
        EXPECT_EQ(ResetRegisters.psw, c.internal) << std::hex << int(c.stored);
    }
}

// A file that is no SPC capture, or only the start of one, fails with what
// is wrong and leaves nothing loaded: its driver is never run.
TEST_F(Loading, SpcWithoutSignatureOrCutShortFails) {
    // Shorter than a whole capture as well, yet the expected message is the missing signature: the
    // signature is judged before the length.
    std::vector<uint8_t> text(5000, 'x');
    std::vector<uint8_t> wrongSignature = MarkedSpcFile();
    // Changes one byte within the signature and leaves the rest of the capture whole, so the
    // signature alone must cause the failure.
    wrongSignature[4] = '_';
    const std::vector<uint8_t> whole = MarkedSpcFile();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* problem;
    };
    // The signature cases stop one byte short of it or spoil it. The cut cases keep it and end
    // after the header, within the RAM, and one byte before the end, so even a single missing byte
    // is refused.
    const Case cases[] = {
        {"empty.spc", {}, "not an SPC capture (no signature)"},
        {"text.spc", text, "not an SPC capture (no signature)"},
        {"renamed.sp1", wrongSignature, "not an SPC capture (no signature)"},
        {"signature.spc", {whole.begin(), whole.begin() + SpcSignatureSize - 1}, "not an SPC capture (no signature)"},
        {"header.spc", {whole.begin(), whole.begin() + 256}, "cut short at 256 of 66,048 bytes"},
        {"cut.spc", {whole.begin(), whole.begin() + 40000}, "cut short at 40,000 of 66,048 bytes"},
        {"nohighram.spc", {whole.begin(), whole.end() - 1}, "cut short at 66,047 of 66,048 bytes"},
    };
    for (const Case& c : cases) {
        output.clear();
        const std::string path = Write(c.name, c.bytes);
        const Result result = LoadCaptureFile(path.c_str());
        EXPECT_FALSE(result.ok) << c.name;
        // A null message becomes an empty string here, because building a std::string from a null
        // pointer is undefined.
        EXPECT_EQ(std::string(result.message != nullptr ? result.message : ""),
                  "! " + path + ": " + c.problem + "\r\n") << c.name;
        // There is no reset between the cases, so each failed load has to leave the start state as
        // it found it.
        EXPECT_TRUE(ImageIsZero()) << c.name;
        EXPECT_TRUE(RegistersAreStartValues()) << c.name;
    }
    // The whole capture loads, and so does one with more after it (a tag).
    std::vector<uint8_t> tagged = whole;
    tagged.resize(tagged.size() + 100, 0);
    for (const auto& bytes : {whole, tagged}) {
        // Without this reset the second file could pass on the PC that the first one loaded.
        ResetCaptureState();
        ASSERT_TRUE(LoadCaptureFile(Write("whole.spc", bytes).c_str()).ok);
        EXPECT_EQ(ResetRegisters.pc, 0x1234);
    }
}

// Outside names reach the console without control codes.
TEST_F(Loading, TheFailingNameIsPrintedWithoutControlCodes) {
    // ESC and the newline must each come out as "_". ESC followed by [2J is the terminal sequence
    // that clears the screen. The file exists and is empty, so loading gets past the open and
    // fails at the signature.
    const std::string path = Write("\x1b[2Jodd\nname.spc", {});
    const Result result = LoadCaptureFile(path.c_str());
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(std::string(result.message), "! " + dir + "/_[2Jodd_name.spc: not an SPC capture (no signature)\r\n");
}

// Marker bytes at the ZST field boundaries and a register block.
std::vector<uint8_t> MarkedZstFile(uint8_t psw, uint8_t result) {
    // The size ends exactly with the last DSP register: 0x4117F + 0x7F is 0x411FE, the file's last
    // byte.
    std::vector<uint8_t> file(0x411FF, 0);
    // Bit 0 of this byte says that the file contains sound data. Without it the load is refused.
    file[0x24] = 0x01;
    // Stands directly before the RAM, as 0x4117E does before the DSP registers, to catch a copy
    // that starts one byte early.
    file[0x30C12] = 0x99;
    file[0x30C13] = 0x11;           // RAM $0000
    file[0x30C13 + 0xFFFF] = 0x22;  // RAM $FFFF
    // Seven little-endian fields of four bytes: PC, A, X, Y, PSW, the result byte and SP. The PC
    // uses two bytes of its field and the others one. The 0xEE filler must not turn up in any
    // register.
    const uint8_t block[28] = {0x78, 0x56, 0xEE, 0xEE, 0xA1, 0xEE, 0xEE, 0xEE, 0xB2, 0xEE, 0xEE, 0xEE, 0xC3, 0xEE,
                               0xEE, 0xEE, psw,  0xEE, 0xEE, 0xEE, result, 0xEE, 0xEE, 0xEE, 0xD4, 0xEE, 0xEE, 0xEE};
    std::memcpy(file.data() + 0x40C23, block, sizeof block);
    file[0x40C53] = 0x55;           // high RAM $FFC0
    file[0x40C53 + 63] = 0x66;      // high RAM $FFFF
    file[0x4117E] = 0x99;
    file[0x4117F] = 0x33;           // DSP register $00
    file[0x4117F + 0x7F] = 0x44;    // DSP register $7F
    return file;
}

TEST_F(Loading, ZstAndZmvFieldsAtTheirOffsets) {
    // One name for each accepted form: zst, zmv and a digit as the last character.
    for (const char* name : {"state.zst", "movie.zmv", "state.zs3"}) {
        // All three files hold the same values, so the state is cleared to keep one load from
        // vouching for the next.
        ResetCaptureState();
        output.clear();
        // A result of 1 is neither negative nor zero, so with an empty PSW the loaded flags must
        // be 0x00.
        const std::string path = Write(name, MarkedZstFile(0x00, 0x01));
        const Result result = LoadCaptureFile(path.c_str());
        ASSERT_TRUE(result.ok) << name << ": " << result.message;
        EXPECT_EQ(output, LoadingLine);
        EXPECT_EQ(ResetRegisters.pc, 0x5678) << name;
        EXPECT_EQ(ResetRegisters.a, 0xA1);
        EXPECT_EQ(ResetRegisters.x, 0xB2);
        EXPECT_EQ(ResetRegisters.y, 0xC3);
        EXPECT_EQ(ResetRegisters.sp, 0xD4);
        EXPECT_EQ(ResetRegisters.psw, 0x00);
        EXPECT_EQ(CaptureImage.ram[0x0000], 0x11);
        EXPECT_EQ(CaptureImage.ram[0xFFFF], 0x22);
        EXPECT_EQ(CaptureImage.highRam[0], 0x55);
        EXPECT_EQ(CaptureImage.highRam[63], 0x66);
        EXPECT_EQ(CaptureImage.dspRegisters[0x00], 0x33);
        EXPECT_EQ(CaptureImage.dspRegisters[0x7F], 0x44);
    }
}

// In this format N and Z are taken from bit 7 of the result byte and from its being zero, while
// the other six flags come from the PSW field through the same conversion as for SPC files.
TEST_F(Loading, ZstNegativeAndZeroComeFromTheResultByte) {
    struct Case {
        uint8_t psw; // SPC700 order
        uint8_t result;
        uint8_t internal;
    };
    const Case cases[] = {
        {0x00, 0x80, 0x80}, // N from the result byte
        {0x00, 0x00, 0x40}, // Z for a zero result
        {0x82, 0x01, 0x00}, // the field's own N and Z are ignored
        {0x80, 0x00, 0x40},
        {0x7D, 0x80, 0xBF}, // V P B H I C converted, N added
        {0xFF, 0x7F, 0x3F},
    };
    for (const Case& c : cases) {
        const std::string path = Write("flags.zst", MarkedZstFile(c.psw, c.result));
        ASSERT_TRUE(LoadCaptureFile(path.c_str()).ok);
        EXPECT_EQ(ResetRegisters.psw, c.internal) << std::hex << int(c.psw) << " " << int(c.result);
    }
}

TEST_F(Loading, ZstWithoutSoundData) {
    std::vector<uint8_t> file = MarkedZstFile(0, 1);
    // The file is complete in all other respects, so only the cleared bit 0 can cause the failure.
    file[0x24] = 0xFE; // every flag but bit 0
    const std::string path = Write("nosound.zst", file);
    const Result result = LoadCaptureFile(path.c_str());
    EXPECT_FALSE(result.ok);
    EXPECT_STREQ(result.message, NoSoundData);
    // The loading line is already printed when the missing sound data is noticed, unlike a failure
    // to open the file, which prints nothing.
    EXPECT_EQ(output, LoadingLine);
    EXPECT_TRUE(RegistersAreStartValues());
}

TEST_F(Loading, ShortZstHasNoSoundData) {
    // The 36 bytes are offsets 0 to 0x23, and the flags would be at 0x24. The 0xFF fill has bit 0
    // set, so taking any of the existing bytes for the flags would wrongly pass.
    const std::string path = Write("tiny.zmv", std::vector<uint8_t>(36, 0xFF)); // ends just before the flags
    const Result result = LoadCaptureFile(path.c_str());
    EXPECT_FALSE(result.ok);
    EXPECT_STREQ(result.message, NoSoundData);
}

// Writes one state in both formats and expects the same registers and memory from each.
TEST_F(Loading, BuiltCaptureRoundTrips) {
    CaptureBuilder capture;
    // The values are PC, A, X, Y, SP and PSW. N has the same bit in both flag orders. In the ZST
    // file it can come back only through the result byte.
    capture.regs = {0x0400, 1, 2, 3, 0xCF, 0x80}; // psw: N
    capture.Poke(0x1234, 0x5A);
    capture.SetDsp(DspRegister::SourceDirectory, 0x04);
    const std::string spc = dir + "/built.spc", zst = dir + "/built.zst";
    ASSERT_TRUE(capture.WriteSpc(spc));
    ASSERT_TRUE(capture.WriteZst(zst));
    for (const std::string& path : {spc, zst}) {
        // Clears what the SPC file loaded, so that the ZST file has to supply the values itself.
        ResetCaptureState();
        ASSERT_TRUE(LoadCaptureFile(path.c_str()).ok) << path;
        EXPECT_EQ(ResetRegisters.pc, 0x0400);
        EXPECT_EQ(ResetRegisters.a, 1);
        EXPECT_EQ(ResetRegisters.x, 2);
        EXPECT_EQ(ResetRegisters.y, 3);
        EXPECT_EQ(ResetRegisters.sp, 0xCF);
        EXPECT_EQ(ResetRegisters.psw, 0x80) << path;
        EXPECT_EQ(CaptureImage.ram[0x1234], 0x5A);
        EXPECT_EQ(CaptureImage.dspRegisters[DspRegister::SourceDirectory], 0x04);
    }
}

TEST_F(Loading, Failures) {
    // Linux lets a folder be opened for reading and refuses only the read itself. The loader must
    // still report it like a file that cannot be opened.
    mkdir((dir + "/folder.spc").c_str(), 0755);
    struct Case {
        std::string name;
        std::string message;
    };
    const Case cases[] = {
        {dir + "/missing.spc", CannotOpen(dir + "/missing.spc", "No such file or directory")},
        {dir + "/missing.txt", UnknownType}, // the type is judged before the file is opened
        {dir + "/missing", UnknownType},
        {dir + "/folder.spc", CannotOpen(dir + "/folder.spc", "Is a directory")},
    };
    for (const Case& c : cases) {
        output.clear();
        const Result result = LoadCaptureFile(c.name.c_str());
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_STREQ(result.message, c.message.c_str()) << c.name;
        // The loading line appears only once a file has been opened, so these failures leave the
        // console empty.
        EXPECT_EQ(output, "") << c.name;
    }
    // Removed by hand, as Write() did not create it. The checks after it cover all four failures
    // together.
    rmdir((dir + "/folder.spc").c_str());
    EXPECT_TRUE(ImageIsZero());
    EXPECT_TRUE(RegistersAreStartValues());
}

// The exact name "null" succeeds without touching a file, the console or the loaded state. The
// comparison respects case, so "NULL" is an ordinary name and fails for want of an extension.
TEST_F(Loading, TheNameNullLoadsNothing) {
    output.clear();
    EXPECT_TRUE(LoadCaptureFile("null").ok);
    EXPECT_EQ(output, "");
    EXPECT_TRUE(ImageIsZero());
    EXPECT_TRUE(RegistersAreStartValues());
    // Only the name itself: files and folders whose names begin with it are
    // files like any other.
    EXPECT_STREQ(LoadCaptureFile("NULL").message, UnknownType);
    EXPECT_STREQ(LoadCaptureFile("null.txt").message, UnknownType);
    // The prefix alone does not count: this name has a valid type and is looked up in the working
    // directory, where it does not exist.
    EXPECT_STREQ(LoadCaptureFile("nullsong.spc").message, CannotOpen("nullsong.spc", "No such file or directory").c_str());
    const std::string inFolder = dir + "/nullsoft";
    ASSERT_EQ(mkdir(inFolder.c_str(), 0700), 0);
    const std::vector<uint8_t> marked = MarkedSpcFile();
    const std::string song = Write("nullsoft/nullset.spc", marked);
    // The names passed below are relative, so the working directory decides what they begin with:
    // first a folder called nullsoft, then, from inside it, the file nullset.spc.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_TRUE(LoadCaptureFile("nullsoft/nullset.spc").ok);
    EXPECT_EQ(ResetRegisters.pc, 0x1234);
    // Clears the PC of the first load, so the second check cannot pass on the old value.
    ResetCaptureState();
    ASSERT_EQ(chdir(inFolder.c_str()), 0);
    EXPECT_TRUE(LoadCaptureFile("nullset.spc").ok);
    EXPECT_EQ(ResetRegisters.pc, 0x1234);
    // Leaves the folder before it is deleted. The process stays in the root directory afterwards.
    ASSERT_EQ(chdir("/"), 0);
    unlink(song.c_str());
    rmdir(inFolder.c_str());
}

// LoadCapture takes no argument and reads the path from the global FileName, which must be filled
// in first.
TEST_F(Loading, LoadCaptureUsesFileName) {
    const std::string path = Write("named.spc", MarkedSpcFile());
    std::strcpy(FileName, path.c_str());
    ASSERT_TRUE(LoadCapture().ok);
    EXPECT_EQ(ResetRegisters.pc, 0x1234);
}

} // namespace
