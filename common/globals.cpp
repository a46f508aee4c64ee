/*
 * Defines the shared state with its starting values. ResetGlobals repeats those values one by one,
 * so a changed default must be changed in both places. Its stores are separate, so a thread
 * running meanwhile can see old and new values mixed.
 */
#include "common/globals.h"

#include <cstring>

// 0x31000 is Con, Emulating and Paused, so the program starts with play paused.
std::atomic<uint32_t> GlobalFlags{GF::Initial};
std::atomic<uint8_t> OutputSet{OS::Initial};
std::atomic<uint32_t> ReplayFlags{RF::Initial};

uint32_t DeviceRate = 32000;
uint32_t MixRate = 32000;
uint32_t TuneFrequency = 440;
uint32_t DefaultPatch = 46;
uint32_t DefaultBaseFrequency = 440;
uint32_t DefaultVolume = 512;
std::atomic<uint8_t> MuteMask{0xFF};
std::atomic<int32_t> PlayStep{NormalTempo};
std::atomic<int32_t> Tempo{NormalTempo};
char FileName[FileNameSize] = {};
int32_t SongLengthOption = NoSongLength;

std::atomic<uint32_t> PlayClock{0};
std::atomic<uint32_t> PlayPosition{0};
std::atomic<uint32_t> RenderedPosition{0};

void ResetGlobals() {
    GlobalFlags.store(GF::Initial);
    OutputSet.store(OS::Initial);
    ReplayFlags.store(RF::Initial);
    DeviceRate = 32000;
    MixRate = 32000;
    TuneFrequency = 440;
    DefaultPatch = 46;
    DefaultBaseFrequency = 440;
    DefaultVolume = 512;
    MuteMask.store(0xFF);
    PlayStep.store(NormalTempo);
    Tempo.store(NormalTempo);
    std::memset(FileName, 0, sizeof FileName);
    SongLengthOption = NoSongLength;
    PlayClock.store(0);
    PlayPosition.store(0);
    RenderedPosition.store(0);
}
