#include "capture/loader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "capture/id666_tag.h"
#include "common/console_output.h"
#include "common/file_names.h"
#include "common/globals.h"
#include "platform/files.h"
#include "spc700/flags.h"

namespace {

constexpr char UnknownType[] =
    "Unrecognized filetype. Varnotel can only load SPC captures and savestates.\r\n"
    "Valid filetypes are SPC, ZST, or ZMV.\r\n";
// "Could not open the given file <name>: <the system's reason>"
char CannotOpenMessage[FileNameSize + 160];

Result CannotOpen(const char* fileName, int error) {
    char reason[128];
    const char* text = strerror_r(error != 0 ? error : EIO, reason, sizeof reason);
    std::snprintf(CannotOpenMessage, sizeof CannotOpenMessage, "Could not open the given file %s: %s\r\n", fileName,
                  text);
    return Result::Failure(CannotOpenMessage);
}
constexpr char NoSoundData[] = "File does not contain SPC data.\r\n";

// A file that is no SPC capture, or only the start of one, is told apart
// before anything runs: "! <name>: <what is wrong>".
char ShapeMessage[FileNameSize + 96];

// One block of the file copied to a destination.
struct FieldRead {
    uint32_t offset;
    uint32_t length;
    uint8_t* destination;
};

// SPC capture: the signature, the register bytes at 0x25-0x2B, then the
// three memory blocks, the last of which ends the capture proper.
uint8_t SpcSignatureRead[SpcSignatureSize];
constexpr uint32_t SpcRegisterOffset = 0x25;
constexpr uint32_t SpcRegisterBytes = 7; // PC low, PC high, A, X, Y, PSW, SP
uint8_t SpcRegisterBytesRead[SpcRegisterBytes];

// ZST savestate and ZMV movie capture.
constexpr uint32_t ZstRegisterBytes = 48; // twelve 32-bit fields
uint8_t ZstStateFlags;
uint8_t ZstRegisterBlock[ZstRegisterBytes];

// How far the reading of a file's fields came: false in `ok` when a read
// failed; `reached` counts the bytes the file held up to the last field's end.
struct FieldsRead {
    bool ok;
    uint32_t reached;
};

// The fields lie in increasing order: they are read front to back, moving
// forward by reading, so that a FIFO or pipe loads as the file does. A file
// that ends early leaves the rest of its fields as they were.
FieldsRead ReadFields(FileHandle file, const FieldRead* fields, uint32_t count) {
    uint32_t position = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const FieldRead& field = fields[i];
        const FileRead skipped = SkipForward(file, field.offset - position);
        if (skipped.error != 0) return {false, position + skipped.bytes};
        if (skipped.bytes < field.offset - position) return {true, position + skipped.bytes}; // the end of the file
        const FileRead read = ReadFully(file, field.destination, field.length);
        if (read.error != 0) return {false, field.offset + read.bytes};
        if (read.bytes < field.length) return {true, field.offset + read.bytes};
        position = field.offset + field.length;
    }
    return {true, position};
}

// Walks back from the last character to the last dot; colons and slashes of
// either kind end the walk without an extension, as does the first character.
const char* FindExtension(const char* name) {
    const size_t length = strnlen(name, FileNameSize);
    for (size_t i = length; i > 1; --i) {
        const char c = name[i - 1];
        if (c == '.') return name + i;
        if (c == ':' || c == '\\' || c == '/') return nullptr;
    }
    return nullptr;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool Matches(const char extension[3], const char* type) {
    return extension[0] == type[0] && extension[1] == type[1] &&
           (extension[2] == type[2] || (extension[2] >= '0' && extension[2] <= '9'));
}

void StoreRegisters(uint16_t pc, uint8_t a, uint8_t x, uint8_t y, uint8_t psw, uint8_t sp) {
    ResetRegisters.pc = pc;
    ResetRegisters.a = a;
    ResetRegisters.y = y;
    ResetRegisters.psw = psw;
    ResetRegisters.x = x;
    ResetRegisters.sp = sp;
}

FieldsRead LoadSpc(FileHandle file) {
    std::memset(SpcSignatureRead, 0, sizeof SpcSignatureRead);
    std::memset(SpcRegisterBytesRead, 0, sizeof SpcRegisterBytesRead);
    const FieldRead fields[] = {
        {0, SpcSignatureSize, SpcSignatureRead},
        {SpcRegisterOffset, SpcRegisterBytes, SpcRegisterBytesRead},
        {0x100, sizeof CaptureImage.ram, CaptureImage.ram},
        {0x10100, sizeof CaptureImage.dspRegisters, CaptureImage.dspRegisters},
        {0x101C0, sizeof CaptureImage.highRam, CaptureImage.highRam},
    };
    return ReadFields(file, fields, sizeof fields / sizeof fields[0]);
}

FieldsRead LoadZst(FileHandle file) {
    std::memset(ZstRegisterBlock, 0, sizeof ZstRegisterBlock);
    const FieldRead fields[] = {
        {0x24, 1, &ZstStateFlags},
        {0x30C13, sizeof CaptureImage.ram, CaptureImage.ram},
        {0x40C23, ZstRegisterBytes, ZstRegisterBlock},
        {0x40C53, sizeof CaptureImage.highRam, CaptureImage.highRam},
        {0x4117F, sizeof CaptureImage.dspRegisters, CaptureImage.dspRegisters},
    };
    return ReadFields(file, fields, sizeof fields / sizeof fields[0]);
}

static_assert(SpcCaptureSize == 0x101C0 + sizeof CaptureImage.highRam);
static_assert(LargestCaptureRead == 0x4117F + sizeof CaptureImage.dspRegisters &&
              LargestCaptureRead >= ExtendedTagOffset + ExtendedTagCapacity);

// "! <name>: <problem>" into ShapeMessage, the name made printable.
const char* ShapeFailure(const char* fileName, const char* problem) {
    char shown[FileNameSize];
    PrintableName(fileName, shown, sizeof shown);
    std::snprintf(ShapeMessage, sizeof ShapeMessage, "! %s: %s\r\n", shown, problem);
    return ShapeMessage;
}

} // namespace

SpcShape ShapeOfSpc(const uint8_t* start, uint32_t size) {
    if (size < SpcSignatureSize || std::memcmp(start, SpcSignature, SpcSignatureSize) != 0) return SpcShape::NoSignature;
    return size < SpcCaptureSize ? SpcShape::CutShort : SpcShape::Whole;
}

const char* SpcShapeProblem(SpcShape shape, uint32_t size, char* out, uint32_t outSize) {
    if (shape == SpcShape::NoSignature) return "not an SPC capture (no signature)";
    if (shape == SpcShape::Whole) return nullptr;
    char held[16];
    char whole[16];
    FormatThousands(size, held, sizeof held);
    FormatThousands(SpcCaptureSize, whole, sizeof whole);
    std::snprintf(out, outSize, "cut short at %s of %s bytes", held, whole);
    return out;
}

CaptureType CaptureTypeOf(const char* fileName) {
    const char* dot = FindExtension(fileName);
    if (dot == nullptr) return CaptureType::None;
    char extension[3];
    for (uint32_t i = 0; i < 3; ++i) {
        if (dot[i] == '\0') return CaptureType::None;
        extension[i] = Upper(dot[i]);
    }
    if (Matches(extension, "SPC")) return CaptureType::Spc;
    if (Matches(extension, "ZST") || Matches(extension, "ZMV")) return CaptureType::Zst;
    return CaptureType::None;
}

Result LoadCaptureFile(const char* fileName) {
    // The name "null" alone stands for no capture (nullset.spc is a file).
    if (std::strcmp(fileName, "null") == 0) return Result::Success();
    if (CaptureTypeOf(fileName) == CaptureType::None) return Result::Failure(UnknownType);
    const FileHandle file = OpenFileForRead(fileName);
    if (file == InvalidFile) return CannotOpen(fileName, errno);
    const Result loaded = LoadCaptureFrom(file, fileName);
    CloseFile(file);
    return loaded;
}

namespace {

// An SPC capture read: only the whole of one is run (a cut one would play its
// driver from memory that is not there); its tag and processor registers.
Result TakeSpcState(FileHandle file, const char* fileName, const FieldsRead& read) {
    const SpcShape shape = ShapeOfSpc(SpcSignatureRead, read.reached);
    if (shape != SpcShape::Whole) {
        ResetCaptureState();
        char problem[64];
        return Result::Failure(ShapeFailure(fileName, SpcShapeProblem(shape, read.reached, problem, sizeof problem)));
    }
    ReadCaptureTag(file);
    const uint8_t* r = SpcRegisterBytesRead;
    StoreRegisters(static_cast<uint16_t>(r[0] | r[1] << 8), r[2], r[3], r[4], SwapFlagOrder[r[5]], r[6]);
    return Result::Success();
}

// A ZST savestate read: one with the sound module's state; the processor's
// flags from the emulator's own, Z and N from its last result.
Result TakeZstState() {
    if ((ZstStateFlags & 1u) == 0) return Result::Failure(NoSoundData);
    const uint8_t* block = ZstRegisterBlock;
    const uint8_t result = block[20];
    uint8_t psw = static_cast<uint8_t>(SwapFlagOrder[block[16]] & 0x3Fu);
    if (result == 0) psw |= PSW::Z;
    psw |= result & PSW::N;
    StoreRegisters(static_cast<uint16_t>(block[0] | block[1] << 8), block[4], block[8], block[12], psw, block[24]);
    return Result::Success();
}

} // namespace

Result LoadCaptureFrom(FileHandle file, const char* fileName) {
    const CaptureType type = CaptureTypeOf(fileName);
    if (type == CaptureType::None) return Result::Failure(UnknownType);
    if (type == CaptureType::Zst) ZstStateFlags = 0;
    struct stat status{};
    // A folder is not a file to load.
    if (fstat(file, &status) != 0) return CannotOpen(fileName, errno);
    if (S_ISDIR(status.st_mode)) return CannotOpen(fileName, EISDIR);
    PrintLine("Loading CPU and DSP state.");
    const FieldsRead read = type == CaptureType::Spc ? LoadSpc(file) : LoadZst(file);
    const int readError = read.ok ? 0 : errno;
    if (!read.ok) { // no partial image is used
        ResetCaptureState();
        return CannotOpen(fileName, readError);
    }
    return type == CaptureType::Spc ? TakeSpcState(file, fileName, read) : TakeZstState();
}

Result LoadCapture() { return LoadCaptureFile(FileName); }
