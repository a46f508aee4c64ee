// Key events decoded from a byte stream: escape sequences, Backspace, Esc,
// and what the waits do at the end of input or on a stop request.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_input.h"
#include "platform/terminal.h"

namespace {

// Checks how raw terminal bytes become key events, first in DecodeKeyBytes alone and then through
// the console input functions that read a descriptor. DecodeAll walks a complete stream by the
// consumed count of each step, while PipeInput puts a pipe behind the console input so that a test
// decides when bytes arrive and when input ends. Both reduce events to a comparable pair, in which
// a character key has virtual key 0 and an arrow, Home or End has character 0.
struct Key {
    int character;
    int virtualKey;
    bool operator==(const Key&) const = default;
};

// GoogleTest prints keys through this operator when a comparison fails. std::hex sticks to the
// stream, so std::dec has to follow or later numbers would come out in hex.
std::ostream& operator<<(std::ostream& out, const Key& key) {
    return out << "{" << key.character << ", 0x" << std::hex << key.virtualKey << std::dec << "}";
}

constexpr Key Char(int c) { return {c, 0}; }
constexpr Key Virtual(uint8_t vk) { return {0, vk}; }
constexpr Key EscKey = {27, 0};

// Decodes a whole stream that ends there.
std::vector<Key> DecodeAll(const std::string& bytes) {
    std::vector<Key> keys;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    uint32_t at = 0;
    const auto count = static_cast<uint32_t>(bytes.size());
    while (at < count) {
        // The last argument says that no more bytes will come, so an unfinished sequence must be
        // decided now.
        const KeyDecodeStep step = DecodeKeyBytes(data + at, count - at, true);
        // A step that consumes nothing would repeat forever, so it fails the test and ends the
        // loop.
        if (step.outcome == KeyDecode::NeedMore || step.consumed == 0) {
            ADD_FAILURE() << "no progress at " << at;
            break;
        }
        // An unknown sequence is consumed without giving a key, so the position moves on in either
        // case.
        if (step.outcome == KeyDecode::Key) keys.push_back({step.key.character, step.key.virtualKey});
        at += step.consumed;
    }
    return keys;
}

TEST(KeyDecoding, Streams) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Key> keys;
    };
    // The nul byte needs the constructor with a length, as a plain C string would end there. Where
    // char is signed, the high byte is expected as -23, not 233. The overlong sequence has 20
    // digits: Esc, the bracket and 14 digits are dropped, 16 bytes in all, and the last six digits
    // come through as characters.
    const Case cases[] = {
        {"plain characters", "a +", {Char('a'), Char(' '), Char('+')}},
        {"upper case stays", "A", {Char('A')}},
        {"backspace forms", std::string("\x7f\x08", 2), {Char(8), Char(8)}},
        {"nul byte", std::string("\0", 1), {Char(0)}},
        {"high byte", "\xe9", {Char(static_cast<char>(0xE9))}},
        {"CSI arrows", "\x1b[A\x1b[B\x1b[C\x1b[D",
         {Virtual(VK::Up), Virtual(VK::Down), Virtual(VK::Right), Virtual(VK::Left)}},
        {"SS3 arrows", "\x1bOA\x1bOB\x1bOC\x1bOD",
         {Virtual(VK::Up), Virtual(VK::Down), Virtual(VK::Right), Virtual(VK::Left)}},
        {"Home and End letters", "\x1b[H\x1b[F\x1bOH\x1bOF",
         {Virtual(VK::Home), Virtual(VK::End), Virtual(VK::Home), Virtual(VK::End)}},
        {"Home and End tilde forms", "\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
         {Virtual(VK::Home), Virtual(VK::End), Virtual(VK::Home), Virtual(VK::End)}},
        {"modified arrow", "\x1b[1;5C", {Virtual(VK::Right)}},
        {"unknown sequences dropped", "\x1b[15~x\x1b[2~\x1bOP\x1b[Z", {Char('x')}},
        {"Esc before another byte", "\x1bq", {EscKey, Char('q')}},
        {"two Esc", "\x1b\x1b", {EscKey, EscKey}},
        {"Esc at the end", "a\x1b", {Char('a'), EscKey}},
        {"unfinished CSI at the end", "\x1b[1", {EscKey, Char('['), Char('1')}},
        {"unfinished SS3 at the end", "\x1bO", {EscKey, Char('O')}},
        {"control byte breaks a sequence", "\x1b[1\x1b[A", {Virtual(VK::Up)}},
        {"overlong sequence dropped", "\x1b[11111111111111111111~z", {Char('1'), Char('1'), Char('1'), Char('1'), Char('1'), Char('1'), Char('~'), Char('z')}},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeAll(c.bytes), c.keys) << c.name;
}

TEST(KeyDecoding, UnfinishedSequencesWaitUnlessFinal) {
    for (const std::string bytes : {"\x1b", "\x1b[", "\x1b[1", "\x1b[1;", "\x1bO"}) {
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        const auto count = static_cast<uint32_t>(bytes.size());
        EXPECT_EQ(DecodeKeyBytes(data, count, false).outcome, KeyDecode::NeedMore) << bytes.size();
        // With no more input to come, the same bytes give an Esc and use up one byte. What follows
        // is decoded afresh, which is how an unfinished CSI in the table above becomes Esc, [ and
        // 1.
        const KeyDecodeStep final = DecodeKeyBytes(data, count, true);
        EXPECT_EQ(final.outcome, KeyDecode::Key);
        EXPECT_EQ(final.key.character, 27);
        EXPECT_EQ(final.consumed, 1u);
    }
}

// The console input reading a pipe that the test writes.
class PipeInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds), 0);
        ResetConsoleInput(fds[0]);
    }
    void TearDown() override {
        // Comes before the closes, so that the console input is not left on a closed descriptor
        // whose number the next pipe may get.
        ResetConsoleInput();
        CloseWriter();
        close(fds[0]);
    }
    // The strings are far smaller than a pipe's buffer, so the write finishes although nobody is
    // reading yet.
    void Send(const std::string& bytes) { ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void CloseWriter() {
        if (fds[1] >= 0) close(fds[1]);
        // Marks the end as closed. EndOfInput closes it early, and TearDown must not close the
        // same number twice.
        fds[1] = -1;
    }
    // Stops at the first point where no event is reported, so a sequence that is still undecided
    // is not in the list.
    static std::vector<Key> ReadWaiting() {
        std::vector<Key> keys;
        KeyEvent key{};
        while (InputEventWaiting() && ReadKeyEvent(key)) keys.push_back({key.character, key.virtualKey});
        return keys;
    }
    int fds[2] = {-1, -1};
};

TEST_F(PipeInput, NothingWaitingOnAnEmptyOpenPipe) {
    KeyEvent key{};
    EXPECT_FALSE(InputEventWaiting());
    EXPECT_FALSE(ReadKeyEvent(key));
}

TEST_F(PipeInput, EventsInOrder) {
    Send("9\x1b[D ");
    EXPECT_EQ(ReadWaiting(), (std::vector<Key>{Char('9'), Virtual(VK::Left), Char(' ')}));
}

TEST_F(PipeInput, SequenceSplitAcrossWrites) {
    Send("\x1b");
    EXPECT_FALSE(InputEventWaiting()); // the next byte decides
    // The Esc byte sent before was kept, and the two parts together make one arrow.
    Send("[A");
    EXPECT_EQ(ReadWaiting(), std::vector<Key>{Virtual(VK::Up)});
}

TEST_F(PipeInput, LoneEscOnAnOpenPipeBecomesEsc) {
    Send("\x1b");
    WaitForInputEvent(); // decided once no byte follows in time
    EXPECT_EQ(ReadWaiting(), std::vector<Key>{EscKey});
}

TEST_F(PipeInput, EndOfInput) {
    Send("ab");
    // With the write end closed, a reader still gets the two buffered bytes before it sees the end
    // of input.
    CloseWriter();
    EXPECT_EQ(ReadWaiting(), (std::vector<Key>{Char('a'), Char('b')}));
    // No key will come: nothing is reported waiting ...
    EXPECT_FALSE(InputEventWaiting());
    // ... until the blocking wait, which leaves one Esc.
    WaitForInputEvent();
    EXPECT_EQ(ReadWaiting(), std::vector<Key>{EscKey});
    EXPECT_FALSE(InputEventWaiting());
    WaitForKey(); // returns at once
    // WaitForKey left no Esc of its own, so exactly one is found after this wait.
    WaitForInputEvent();
    EXPECT_EQ(ReadWaiting(), std::vector<Key>{EscKey});
}

TEST_F(PipeInput, WaitForKeyTakesOneCharacterKey) {
    Send("\x1b[Ax\x1b[By");
    WaitForKey(); // skips the arrow, takes x
    EXPECT_EQ(ReadWaiting(), (std::vector<Key>{Virtual(VK::Down), Char('y')}));
}

TEST_F(PipeInput, StopRequestEndsTheWait) {
    TerminalSetUp("test");
    // Must come before the signal is sent, because the default action of SIGTERM would end the
    // test process.
    EnterPlaySignalMode();
    std::thread signaller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), SIGTERM);
    });
    // The pipe is open and empty, so no key can end this wait.
    WaitForInputEvent();
    signaller.join();
    EXPECT_TRUE(StopRequested());
    EXPECT_FALSE(InputEventWaiting());
    LeavePlaySignalMode();
    ResetTerminalState();
    TerminalRestore();
    // The stop request must be gone, or waits in later tests of the same process would see it.
    EXPECT_FALSE(StopRequested());
}

} // namespace
