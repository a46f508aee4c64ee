/*
 * Keeps a sound module's state in memory and lays it out as an SPC file, a ZST savestate or the
 * loader's own globals. The setters change the RAM and DSP arrays, and the outputs only copy from
 * them, so one builder can be written in several forms. The outputs share HighRam, which takes
 * either the separate block or the top of RAM as it stands at that moment.
 */
#include "tests/support/capture_builder.h"

#include <cstdio>
#include <cstring>

#include "capture/loader.h"
#include "common/dsp_registers.h"
#include "spc700/flags.h"

namespace cl = capture_layout;

namespace {
// Little-endian whatever the host's order: 0x0200 becomes 00 02 00 00. The file must already reach
// at + 3.
void Put32(std::vector<uint8_t>& file, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
} // namespace

CaptureBuilder::CaptureBuilder() = default;

void CaptureBuilder::PokeWord(uint16_t address, uint16_t value) {
    ram_[address] = static_cast<uint8_t>(value);
    // The cast wraps the address, so a word at $FFFF has its high byte at $0000.
    ram_[static_cast<uint16_t>(address + 1)] = static_cast<uint8_t>(value >> 8);
}

void CaptureBuilder::Poke(uint16_t address, std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) ram_[address++] = b;
}

void CaptureBuilder::SetHighRam(std::span<const uint8_t, 64> bytes) {
    std::memcpy(highRam_.data(), bytes.data(), 64);
    separateHighRam_ = true;
}

std::array<uint8_t, 64> CaptureBuilder::HighRam() const {
    // Once a separate block is set, later pokes at $FFC0-$FFFF change the RAM but no longer this
    // block.
    if (separateHighRam_) return highRam_;
    std::array<uint8_t, 64> top{};
    std::memcpy(top.data(), ram_.data() + 0xFFC0, 64);
    return top;
}

void CaptureBuilder::SetDirectory(uint8_t page) { dsp_[DspRegister::SourceDirectory] = page; }

void CaptureBuilder::SetDirectoryEntry(uint8_t source, uint16_t start, uint16_t loop) {
    // The address comes from DIR as it is now, so changing the page later does not move entries
    // already written. Page 0x20 and source 3 give $200C for the start and $200E for the loop.
    const uint16_t entry = static_cast<uint16_t>(dsp_[DspRegister::SourceDirectory] * 256 + 4 * source);
    PokeWord(entry, start);
    PokeWord(static_cast<uint16_t>(entry + 2), loop);
}

void CaptureBuilder::PutSample(uint8_t source, uint16_t start, std::span<const uint8_t> brr, uint16_t loop) {
    Poke(start, brr);
    SetDirectoryEntry(source, start, loop);
}

void CaptureBuilder::SetVoice(unsigned voice, int8_t volLeft, int8_t volRight, uint16_t pitch, uint8_t source) {
    // Each voice has 16 register addresses, so voice 2 begins at 0x20; numbers above 7 wrap, 9
    // meaning voice 1.
    const unsigned base = (voice & 7) * 16;
    dsp_[base + 0] = static_cast<uint8_t>(volLeft);
    dsp_[base + 1] = static_cast<uint8_t>(volRight);
    dsp_[base + 2] = static_cast<uint8_t>(pitch);
    // The pitch has 14 bits: 0x1000 is stored as 0x00 and 0x10, and the top two bits of a larger
    // value are dropped.
    dsp_[base + 3] = static_cast<uint8_t>(pitch >> 8 & 0x3F);
    dsp_[base + 4] = source;
}

std::vector<uint8_t> CaptureBuilder::SpcFile() const {
    std::vector<uint8_t> file(cl::SpcFileSize, 0);
    static const char signature[] = "SNES-SPC700 Sound File Data v0.30";
    // The size less one leaves out the terminating zero; the 33 characters end right before the
    // two bytes at 0x21.
    std::memcpy(file.data() + cl::SpcSignature, signature, sizeof signature - 1);
    file[0x21] = 0x1A;
    file[0x22] = 0x1A;
    file[cl::SpcTagFlag] = 0x1B;
    file[cl::SpcVersion] = 30;
    file[cl::SpcPc] = static_cast<uint8_t>(regs.pc);
    file[cl::SpcPc + 1] = static_cast<uint8_t>(regs.pc >> 8);
    file[cl::SpcA] = regs.a;
    file[cl::SpcX] = regs.x;
    file[cl::SpcY] = regs.y;
    file[cl::SpcPsw] = regs.psw;
    file[cl::SpcSp] = regs.sp;
    std::memcpy(file.data() + cl::SpcRam, ram_.data(), ram_.size());
    std::memcpy(file.data() + cl::SpcDsp, dsp_.data(), dsp_.size());
    const auto high = HighRam();
    std::memcpy(file.data() + cl::SpcHighRam, high.data(), high.size());
    return file;
}

std::vector<uint8_t> CaptureBuilder::ZstFile(const ZstOptions& options) const {
    std::vector<uint8_t> file(cl::ZstFileSize, 0);
    static const char signature[] = "ZSNES Save State File V0.6";
    std::memcpy(file.data(), signature, sizeof signature - 1);
    file[sizeof signature - 1] = 0x1A;
    file[cl::ZstStateFlags] = options.soundData ? 0x01 : 0x00;
    std::memcpy(file.data() + cl::ZstRam, ram_.data(), ram_.size());
    // The savestate carries N and Z as a result byte. Z is tested first, because no single byte is
    // both zero and negative: a psw of 0x82 gives 0, and N is lost.
    uint8_t result = 0x01;
    if (options.resultByte >= 0)
        result = static_cast<uint8_t>(options.resultByte);
    else if (regs.psw & 0x02) // Z in the SPC700's order
        result = 0x00;
    else if (regs.psw & 0x80) // N
        result = 0x80;
    // Every register takes a 32-bit field, even the 8-bit ones, whose upper bytes are zero.
    Put32(file, cl::ZstRegisters + cl::ZstRegPc, regs.pc);
    Put32(file, cl::ZstRegisters + cl::ZstRegA, regs.a);
    Put32(file, cl::ZstRegisters + cl::ZstRegX, regs.x);
    Put32(file, cl::ZstRegisters + cl::ZstRegY, regs.y);
    Put32(file, cl::ZstRegisters + cl::ZstRegPsw, regs.psw);
    Put32(file, cl::ZstRegisters + cl::ZstRegResult, result);
    Put32(file, cl::ZstRegisters + cl::ZstRegSp, regs.sp);
    const auto high = HighRam();
    std::memcpy(file.data() + cl::ZstHighRam, high.data(), high.size());
    std::memcpy(file.data() + cl::ZstDsp, dsp_.data(), dsp_.size());
    return file;
}

void CaptureBuilder::LoadIntoCaptureImage() const {
    std::memcpy(CaptureImage.ram, ram_.data(), ram_.size());
    std::memcpy(CaptureImage.dspRegisters, dsp_.data(), dsp_.size());
    const auto high = HighRam();
    std::memcpy(CaptureImage.highRam, high.data(), high.size());
    ResetRegisters.pc = regs.pc;
    ResetRegisters.a = regs.a;
    ResetRegisters.x = regs.x;
    ResetRegisters.y = regs.y;
    ResetRegisters.sp = regs.sp;
    // The files hold psw in the SPC700's order, so only this direct path has to convert it here.
    ResetRegisters.psw = SwapFlagOrder[regs.psw];
    ResetRegisters.savedPlayClock = 0;
}

bool CaptureBuilder::WriteSpc(const std::string& path) const { return WriteFileBytes(path, SpcFile()); }

bool CaptureBuilder::WriteZst(const std::string& path, const ZstOptions& options) const {
    return WriteFileBytes(path, ZstFile(options));
}

bool WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    // Empty input counts as written and leaves an empty file.
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The close comes first in the condition so that it also runs after a short write; buffered
    // bytes may fail to reach the disk only at this point.
    return std::fclose(file) == 0 && ok;
}
