// The base of tests that put BRR blocks and a sample directory into SPC700
// memory: the whole program state reset, the directory at DirPage and the
// console output captured into output_.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

class SampleMemoryTest : public ::testing::Test {
protected:
    static constexpr uint8_t DirPage = 0x04; // directory at $0400

    void SetUp() override;
    void TearDown() override;
    // The directory entry of source: its start and loop addresses.
    static void SetEntry(uint32_t source, uint16_t start, uint16_t loop);

    std::string output_;
};
