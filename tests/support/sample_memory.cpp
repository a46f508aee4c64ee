/*
 * Tests write sample directory entries straight into SPC700 memory here, with console capture
 * lasting from set-up to tear-down.
 */
#include "tests/support/sample_memory.h"

#include "dsp/event_log.h"
#include "platform/console.h"
#include "spc700/memory.h"
#include "tests/support/program_state.h"

void SampleMemoryTest::SetUp() {
    ResetProgramState();
    DspRegisters[DspRegister::SourceDirectory] = DirPage;
    CaptureConsoleOutput(&output_);
}

// Detaches output_ before the fixture that owns it is destroyed.
void SampleMemoryTest::TearDown() { CaptureConsoleOutput(nullptr); }

void SampleMemoryTest::SetEntry(uint32_t source, uint16_t start, uint16_t loop) {
    // Four bytes per source, low bytes first: source 3 lies at $040C, and start $1200 is stored as
    // 00 12.
    uint8_t* entry = SpcRam + DirPage * 256 + 4 * source;
    entry[0] = static_cast<uint8_t>(start);
    entry[1] = static_cast<uint8_t>(start >> 8);
    entry[2] = static_cast<uint8_t>(loop);
    entry[3] = static_cast<uint8_t>(loop >> 8);
}
