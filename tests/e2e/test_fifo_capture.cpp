// End to end: the demo capture read through a FIFO, written into it in small
// pieces, gives the same loading lines and sample table (varnotel -info) as
// the plain file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string DemoCapture = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";

// Opens the FIFO for writing once the program has opened it for reading, and
// writes the bytes in pieces with pauses between them.
void Feed(const std::string& fifo, const std::vector<char>& bytes) {
    int fd = -1;
    for (int tries = 0; tries < 10000 && fd < 0; ++tries) {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd < 0) return;
    fcntl(fd, F_SETFL, 0);
    constexpr size_t Piece = 1000;
    for (size_t at = 0; at < bytes.size(); at += Piece) {
        if (write(fd, bytes.data() + at, std::min(Piece, bytes.size() - at)) < 0) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    close(fd);
}

TEST(FifoCapture, LoadsTheSameSampleTableAsThePlainFile) {
    if (!std::filesystem::exists(DemoCapture))
        GTEST_SKIP() << "the demo capture is missing: " << DemoCapture << " (built by the demo_capture target)";
    signal(SIGPIPE, SIG_IGN);
    const TempDir dir("fifo_capture_");
    ASSERT_TRUE(dir.ok());
    std::ifstream in(DemoCapture, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GE(bytes.size(), 0x10200u);
    std::filesystem::copy_file(DemoCapture, dir.File("demo.spc"));
    const std::string fifo = dir.File("fifo.spc");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);

    ProgramRunOptions options;
    options.workDir = dir.path();
    options.timeoutMs = 30000;
    const ProgramRun plain = RunVarnotel({"-info", "demo.spc"}, options);
    ASSERT_EQ(plain.exitStatus, 0) << plain.output;
    std::thread feeder(Feed, fifo, bytes);
    const ProgramRun piped = RunVarnotel({"-info", "fifo.spc"}, options);
    feeder.join();
    ASSERT_FALSE(piped.timedOut);
    EXPECT_EQ(piped.exitStatus, 0) << piped.output;
    ASSERT_NE(plain.output.find("Sample    Offset"), std::string::npos) << plain.output;
    EXPECT_EQ(piped.output, plain.output);
}

} // namespace
