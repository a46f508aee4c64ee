// Builds sound-module captures for tests: 64 KB of RAM, the 128 DSP
// registers, the SPC700 registers, and optionally a separate high-RAM block,
// written out as an SPC capture or a ZST savestate at the loader's offsets.
//
//   CaptureBuilder capture;
//   SpcEmitter code(capture.Ram(), 0x0200);
//   code.movAImm(1); ...
//   capture.regs.pc = 0x0200;
//   capture.SetDirectory(0x04);
//   capture.PutSample(0, 0x1000, brrBytes, 0x1000);
//   capture.WriteSpc(path);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace capture_layout {
// SPC capture.
constexpr size_t SpcSignature = 0x00;  // "SNES-SPC700 Sound File Data v0.30", 0x1A, 0x1A
constexpr size_t SpcTagFlag = 0x23;    // 0x1B: no ID666 tag
constexpr size_t SpcVersion = 0x24;    // 30
constexpr size_t SpcPc = 0x25;
constexpr size_t SpcA = 0x27;
constexpr size_t SpcX = 0x28;
constexpr size_t SpcY = 0x29;
constexpr size_t SpcPsw = 0x2A;
constexpr size_t SpcSp = 0x2B;
constexpr size_t SpcRam = 0x100;
constexpr size_t SpcDsp = 0x10100;
constexpr size_t SpcHighRam = 0x101C0;
constexpr size_t SpcFileSize = 0x10200;
// ZST savestate (a ZMV movie capture has the same layout).
constexpr size_t ZstStateFlags = 0x24;     // bit 0: the state holds sound-module data
constexpr size_t ZstRam = 0x30C13;
constexpr size_t ZstRegisters = 0x40C23;   // twelve 32-bit little-endian fields
constexpr size_t ZstRegPc = 0, ZstRegA = 4, ZstRegX = 8, ZstRegY = 12, ZstRegPsw = 16, ZstRegResult = 20,
                 ZstRegSp = 24;
constexpr size_t ZstHighRam = 0x40C53;
constexpr size_t ZstDsp = 0x4117F;
constexpr size_t ZstFileSize = 0x411FF;
} // namespace capture_layout

struct CaptureRegisters {
    uint16_t pc = 0x0200;
    uint8_t a = 0;
    uint8_t x = 0;
    uint8_t y = 0;
    uint8_t sp = 0xFF;
    uint8_t psw = 0; // in the SPC700's own order: N V P B H I Z C from bit 7 down
};

struct ZstOptions {
    bool soundData = true; // bit 0 of the state flags at offset 0x24
    // The result byte from which the loader takes N and Z. -1: derived from
    // psw (0 when Z is set, 0x80 when N is set, 1 otherwise).
    int resultByte = -1;
};

class CaptureBuilder {
public:
    CaptureBuilder();

    CaptureRegisters regs;

    uint8_t* Ram() { return ram_.data(); }
    const uint8_t* Ram() const { return ram_.data(); }
    uint8_t* Dsp() { return dsp_.data(); }
    const uint8_t* Dsp() const { return dsp_.data(); }

    void Poke(uint16_t address, uint8_t value) { ram_[address] = value; }
    void PokeWord(uint16_t address, uint16_t value);
    void Poke(uint16_t address, std::span<const uint8_t> bytes); // wraps at 64 KB
    uint8_t Peek(uint16_t address) const { return ram_[address]; }
    void SetDsp(uint8_t reg, uint8_t value) { dsp_[reg & 0x7F] = value; }
    uint8_t GetDsp(uint8_t reg) const { return dsp_[reg & 0x7F]; }

    // The high-RAM block written to the file. By default it is the RAM at
    // $FFC0-$FFFF; SetHighRam gives it contents of its own.
    void SetHighRam(std::span<const uint8_t, 64> bytes);
    std::array<uint8_t, 64> HighRam() const;

    // Sample directory: DSP DIR := page; entry s at page * 256 + 4s.
    void SetDirectory(uint8_t page);
    void SetDirectoryEntry(uint8_t source, uint16_t start, uint16_t loop);
    // Puts brr at start and makes it source's directory entry (DIR must be
    // set first). loop is the loop address (start for a one-shot).
    void PutSample(uint8_t source, uint16_t start, std::span<const uint8_t> brr, uint16_t loop);

    // Voice v's VOL(L), VOL(R), P(L), P(H) and SRCN.
    void SetVoice(unsigned voice, int8_t volLeft, int8_t volRight, uint16_t pitch, uint8_t source);

    std::vector<uint8_t> SpcFile() const;
    std::vector<uint8_t> ZstFile(const ZstOptions& options = {}) const;
    // Fills CaptureImage and ResetRegisters directly, as loading the SPC file
    // would (PSW converted to the internal order), for tests that need no file.
    void LoadIntoCaptureImage() const;

    // Write the file; false when it cannot be written.
    bool WriteSpc(const std::string& path) const;
    bool WriteZst(const std::string& path, const ZstOptions& options = {}) const;

private:
    std::array<uint8_t, 0x10000> ram_{};
    std::array<uint8_t, 128> dsp_{};
    std::array<uint8_t, 64> highRam_{};
    bool separateHighRam_ = false;
};

// Writes bytes to path; false on failure.
bool WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes);
