// Capture loading over sources that deliver the file in pieces: a FIFO fed
// in small writes, with signals interrupting the reads, loads the same image
// and registers as the plain file; a source whose read fails gives the open
// message and leaves no partial image.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/loader.h"
#include "platform/console.h"
#include "tests/support/capture_builder.h"
#include "tests/support/loading_messages.h"
#include "tests/support/program_state.h"
#include "tests/support/temp_dir.h"

namespace {

std::atomic<int> Interruptions{0};
void CountInterruption(int) { Interruptions.fetch_add(1); }

// Writes bytes into the FIFO at path in pieces of `piece` bytes, signalling
// the reading thread between pieces so that its blocked reads are
// interrupted. Stops early when the reader has closed its end.
void FeedFifo(const std::string& path, const std::vector<uint8_t>& bytes, size_t piece, pthread_t reader) {
    int fd = -1;
    for (int tries = 0; tries < 5000 && fd < 0; ++tries) {
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd < 0) return;
    fcntl(fd, F_SETFL, 0); // blocking writes from here
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t count = std::min(piece, bytes.size() - at);
        if (write(fd, bytes.data() + at, count) < 0) break; // EPIPE: the loader has all it needs
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        pthread_kill(reader, SIGUSR1);
    }
    close(fd);
}

struct Loaded {
    bool ok;
    std::string message;
    std::vector<uint8_t> image;
    ResetRegisterSet registers;
};

Loaded Load(const std::string& path) {
    ResetCaptureState();
    std::string output;
    CaptureConsoleOutput(&output);
    const Result result = LoadCaptureFile(path.c_str());
    CaptureConsoleOutput(nullptr);
    const auto* image = reinterpret_cast<const uint8_t*>(&CaptureImage);
    return {result.ok, result.ok ? output : std::string(result.message),
            std::vector<uint8_t>(image, image + sizeof CaptureImage), ResetRegisters};
}

class CaptureReads : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        ResetProgramState();
        struct sigaction action{};
        action.sa_handler = CountInterruption;
        action.sa_flags = 0; // no SA_RESTART: a blocked read returns EINTR
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &saved_);
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        sigaction(SIGUSR1, &saved_, nullptr);
        ResetProgramState();
    }
    TempDir temp_{"capture_reads_"};
    struct sigaction saved_{};
};

TEST_F(CaptureReads, FifoInSmallPiecesWithInterruptedReadsLoadsAsThePlainFile) {
    CaptureBuilder capture;
    for (uint32_t a = 0; a < 0x10000; ++a) capture.Poke(static_cast<uint16_t>(a), static_cast<uint8_t>(a * 7 + (a >> 8)));
    for (uint8_t r = 0; r < 0x80; ++r) capture.SetDsp(r, static_cast<uint8_t>(r ^ 0x5A));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t piece;
    };
    std::vector<uint8_t> withTail = capture.SpcFile();
    withTail.resize(withTail.size() + 5000, 0xEE); // more than the loader reads: it stops at what it needs
    std::vector<uint8_t> cutShort = capture.SpcFile();
    cutShort.resize(40000);
    const Case cases[] = {
        {"song.spc", capture.SpcFile(), 997},
        {"tail.spc", withTail, 4096},
        {"short.spc", cutShort, 1500},
        {"state.zst", capture.ZstFile(), 8191},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string plain = temp_.File(std::string("plain_") + c.name);
        ASSERT_TRUE(WriteFileBytes(plain, c.bytes));
        Loaded expected = Load(plain);
        // The cut capture fails alike through both, with what is wrong.
        ASSERT_EQ(expected.ok, std::string(c.name) != "short.spc") << expected.message;
        if (!expected.ok) expected.message.replace(expected.message.find(plain), plain.size(), temp_.File(c.name));

        const std::string fifo = temp_.File(c.name);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        Interruptions.store(0);
        std::thread feeder(FeedFifo, fifo, c.bytes, c.piece, pthread_self());
        const Loaded got = Load(fifo);
        feeder.join();
        ASSERT_EQ(got.ok, expected.ok) << got.message;
        EXPECT_EQ(got.message, expected.message);
        EXPECT_TRUE(got.image == expected.image) << "the image differs from the plain file's";
        EXPECT_EQ(std::memcmp(&got.registers, &expected.registers, sizeof got.registers), 0);
        EXPECT_GT(Interruptions.load(), 0);
    }
}

TEST_F(CaptureReads, AFailedReadGivesTheOpenMessageAndNoPartialImage) {
    // Reading /proc/self/mem at offset 0 fails with EIO.
    const std::string path = temp_.File("mem.spc");
    ASSERT_EQ(symlink("/proc/self/mem", path.c_str()), 0);
    const int probe = open(path.c_str(), O_RDONLY);
    char byte;
    if (probe < 0 || read(probe, &byte, 1) >= 0) {
        if (probe >= 0) close(probe);
        GTEST_SKIP() << "/proc/self/mem does not fail a read here";
    }
    close(probe);
    std::memset(&CaptureImage, 0x77, sizeof CaptureImage);
    const Loaded got = Load(path);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.message, loading_messages::CannotOpen(path, "Input/output error"));
    EXPECT_EQ(got.image, std::vector<uint8_t>(sizeof CaptureImage, 0));
}

} // namespace
