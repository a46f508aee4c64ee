// The sound DSP's register addresses by name, for every part of the program
// that reads or writes them: the emulated chip, the event log, the render
// pass and the tests. Named as DspRegister::KeyOn and so on; a plain enum in
// its own namespace, so that a name is also the register's number.
#pragma once

#include <cstdint>

// The register addresses. Voice registers are at voice × $10 + the offset
// (VoiceRegister); the FIR coefficients at tap × $10 + FirCoefficient.
namespace DspRegister {
enum Name : uint8_t {
    VoiceVolumeLeft = 0x00,
    VoiceVolumeRight = 0x01,
    VoicePitchLow = 0x02,
    VoicePitchHigh = 0x03,
    VoiceSource = 0x04,
    VoiceAdsr1 = 0x05,
    VoiceAdsr2 = 0x06,
    VoiceGain = 0x07,
    VoiceEnvelope = 0x08, // ENVX: written by the chip
    VoiceOutput = 0x09,   // OUTX: written by the chip
    MainVolumeLeft = 0x0C,
    MainVolumeRight = 0x1C,
    EchoVolumeLeft = 0x2C,
    EchoVolumeRight = 0x3C,
    KeyOn = 0x4C,
    KeyOff = 0x5C,
    Flags = 0x6C,
    VoiceEnd = 0x7C, // ENDX: written by the chip, cleared by any write
    EchoFeedback = 0x0D,
    PitchModulation = 0x2D,
    NoiseEnable = 0x3D,
    EchoEnable = 0x4D,
    SourceDirectory = 0x5D,
    EchoStart = 0x6D,
    EchoDelay = 0x7D,
    FirCoefficient = 0x0F,
};
} // namespace DspRegister

constexpr uint8_t VoiceRegister(int voice, DspRegister::Name offset) { return static_cast<uint8_t>(voice * 0x10 + offset); }
constexpr uint8_t FirCoefficientRegister(int tap) { return static_cast<uint8_t>(tap * 0x10 + DspRegister::FirCoefficient); }
// The other way round: the voice of a voice register (0-127), and which of
// the voice's registers it is.
constexpr int VoiceOfRegister(uint8_t reg) { return reg >> 4; }
constexpr DspRegister::Name VoiceRegisterName(uint8_t reg) { return static_cast<DspRegister::Name>(reg & 0x0F); }

// P(H) holds the pitch's upper six bits.
constexpr uint8_t PitchHighBits = 0x3F;

// Bits of the Flags register.
constexpr uint8_t FlagSoftReset = 0x80;
constexpr uint8_t FlagMute = 0x40;
constexpr uint8_t FlagEchoWriteDisable = 0x20;
constexpr uint8_t FlagNoiseRate = 0x1F;
