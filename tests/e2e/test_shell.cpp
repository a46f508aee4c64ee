// The program's start and its early ends, run as a child process: banner and
// usage, the command-line and loading messages, the wait for a key, the exit
// statuses, and the terminal left as it was found on every way out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/capture_builder.h"
#include "tests/support/loading_messages.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the Varnotel binary as a child process and checks its output, its exit status and what it
// does to a terminal. RunVarnotel, set up through Options, covers the runs that need no terminal,
// while RunInTerminal and RunSuspendedInTerminal fork the program inside a pseudo-terminal and
// time their keys and signals by text appearing in its output. Both of those hand over to
// FinishTerminalRun, which fills a TerminalRun for ExpectTerminalLeftAsFound to judge. The tests
// that play or convert real music need the demo capture and skip themselves, or their play case,
// without it.
constexpr char Banner[] =
    "Varnotel .121 - (incomplete) DSP to MIDI converter\r\n"
    "Windows console version ported to Linux terminals\r\n"
    "\n";

// The usage text as it reads; every line but an empty one ends with CR LF.
std::string Usage() {
    // EarlyEnds compares the whole output with this text byte for byte, so the column spacing and
    // the order of the lines count as much as the words.
    const char* lines[] = {
        "Usage:  Varnotel [-/options] filename.ext",
        "",
        "Options:",
        "  as    - audio samples (default)       noda  - disable all wave audio",
        "  fm    - play FM synthesis             nofm  - disable FM initialization",
        "  mpu   - MIDI through external port    nompu - disable MPU MIDI output",
        "  gm    - internal MIDI synthesizer     nogm  - disable synthesizer output",
        "  sine  - sine wave synthesis           dls   - capture's own instruments",
        "  midi  - export to MIDI file           tune# - constant tone (def 440 Hz)",
        "",
        "  r#    - sound card sampling rate 5000-64000  (32000 Hz)",
        "  m#    - internal mixing rate 2000-200000 (32000 Hz)",
        "  dp#   - default GM patch 1-128=instrumental 129-256=percussion (47)",
        "  df#   - default base frequency 0-12543 (440 Hz)",
        "  8     - force 8bit on 16bit sound cards (16)",
        "  16    - force 16bit on cards <= DSP3",
        "",
        "  info  - display sample table info     solo# - solo one or more voices",
        "  dbrr  - dump BRR buffer               asm   - disassembly trace",
        "  fast  - play fast as possible",
    };
    std::string text;
    // An empty entry becomes a bare LF, as at the end of the banner; an entry such as "Options:"
    // becomes "Options:" with CR LF.
    for (const char* line : lines) text += *line == '\0' ? std::string("\n") : std::string(line) + "\r\n";
    return text;
}

using namespace loading_messages;

// The defaults suit a run that needs no key: standard input is at its end and no input steps are
// sent. Pass closeInput as false to test whether the program waits.
ProgramRunOptions Options(int timeoutMs, bool closeInput = true, std::vector<InputStep> input = {},
                          std::string workDir = {}) {
    ProgramRunOptions options;
    options.timeoutMs = timeoutMs;
    options.closeInput = closeInput;
    options.input = std::move(input);
    options.workDir = std::move(workDir);
    return options;
}

// Gives each test a fresh temporary folder, so files that one test writes can't satisfy another.
class Shell : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with a folder
    // that could not be made.
    void SetUp() override { ASSERT_TRUE(temp_.ok()); }
    TempDir temp_{"varnotel-shell-"};
    // Refers to the path held by temp_, and members are initialised in the order of their
    // declaration, so temp_ must stay above it.
    const std::string& dir = temp_.path();
};

// Early ends with standard input at its end: the wait for a key returns at once.
TEST_F(Shell, EarlyEnds) {
    CaptureBuilder capture;
    // A capture that loads but has its sound data left out: its case expects the loading line
    // first and the complaint after it.
    ZstOptions noSound;
    noSound.soundData = false;
    ASSERT_TRUE(capture.WriteZst(dir + "/silent.zst", noSound));
    // The name has no extension either, yet the expected message is about its length and not about
    // an unknown type, so the length has to be checked first.
    const std::string longName(260, 'n');
    struct Case {
        std::vector<std::string> args;
        std::string output; // after the banner
        int status;
    };
    // The usage text comes with two statuses: 0 when help was asked for, even after a filename,
    // and 1 when no file was given, as with no arguments or with -fm alone. A separate value is
    // quoted together with its option, so -r followed by -5 is reported as "-r -5".
    const Case cases[] = {
        {{}, Usage(), 1},
        {{"-h"}, Usage(), 0},
        {{"-?"}, Usage(), 0},
        {{"-fm", "song.spc", "-h"}, Usage(), 0},
        {{"-x"}, "! Invalid parameter: -x\r\n", 1},
        {{"-brrd", "song.spc"}, "! Invalid parameter: -brrd\r\n", 1},
        {{"-r", "-5", "song.spc"}, "! Invalid parameter: -r -5\r\n", 1},
        {{"-r4999"}, "! Invalid sample rate (5000-64000)\r\n", 1},
        {{"-solo"}, "! Missing parameter value\r\n", 1},
        {{"a.spc", "b.spc"}, "! More than one filename was given\r\n", 1},
        {{"say\"what.spc"}, "! Invalid parameter\r\n", 1},
        {{longName}, "! Filename too long\r\n", 1},
        {{"-fm"}, Usage(), 1},
        {{"song.txt"}, UnknownType, 1},
        {{dir + "/missing.spc"}, CannotOpen(dir + "/missing.spc", "No such file or directory"), 1},
        {{dir + "/silent.zst"}, std::string(LoadingLine) + NoSoundData, 1},
    };
    for (const Case& c : cases) {
        const std::string label = c.args.empty() ? "(no arguments)" : c.args[0];
        const ProgramRun run = RunVarnotel(c.args, Options(10000));
        EXPECT_FALSE(run.timedOut) << label;
        EXPECT_EQ(run.exitStatus, c.status) << label;
        // Equality, not a search: an extra prompt or a stray control byte after the message fails
        // the case too.
        EXPECT_EQ(run.output, Banner + c.output) << label;
    }
}

// Runs the same bad option twice with input left open, so the key is the only difference between a
// run that hangs and one that ends.
TEST_F(Shell, EarlyEndWaitsForOneKey) {
    // With input open and no key the program keeps waiting ...
    const ProgramRun waiting = RunVarnotel({"-x"}, Options(1000, false));
    // Here the timeout is the wanted result: the program was still waiting when its second was up.
    EXPECT_TRUE(waiting.timedOut);
    EXPECT_EQ(waiting.output, std::string(Banner) + "! Invalid parameter: -x\r\n");
    // ... and one key ends it.
    const ProgramRun keyed = RunVarnotel({"-x"}, Options(10000, false, {{100, "q"}}));
    EXPECT_FALSE(keyed.timedOut);
    EXPECT_EQ(keyed.exitStatus, 1);
}

// Input stays open and no key is sent, so a program that waited for one would run into the
// ten-second limit.
TEST_F(Shell, InfoOnTheNullCapture) {
    const ProgramRun run = RunVarnotel({"-info", "null"}, Options(10000, false, {}, dir));
    EXPECT_FALSE(run.timedOut); // no key is awaited
    EXPECT_EQ(run.exitStatus, 0);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(run.output.rfind(Banner, 0), 0u) << run.output;
    EXPECT_EQ(run.output.find(LoadingLine), std::string::npos); // null reads nothing
}

// A run inside a pseudo-terminal, to see what the program does to a terminal.
struct TerminalRun {
    // The exit status, or 128 plus the signal number for a run ended by a signal. It stays -1 when
    // no pseudo-terminal could be opened, which matches no status the tests expect.
    int status = -1;
    bool timedOut = false;
    std::string output;
    bool modeRestored = false; // the line discipline's flags are as before the run
};

// Collects the last output, compares the line discipline with before, closes
// the pseudo-terminal and records the exit status.
void FinishTerminalRun(TerminalRun& run, int master, int slave, const termios& before, int status) {
    // Both callers have made master non-blocking, so reading stops once nothing is pending. A
    // blocking read would hang here, because this process still holds the slave side open.
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<size_t>(n));
    termios after{};
    // The settings are read through the parent's own slave descriptor, which stays open during the
    // run for this purpose; the read has to come before the two closes below.
    tcgetattr(slave, &after);
    // Compares the local and input flags, which hold echo, line mode and key signals, and the two
    // values that govern raw reads. Output and control flags are not part of the comparison.
    run.modeRestored = after.c_lflag == before.c_lflag && after.c_iflag == before.c_iflag &&
                       after.c_cc[VMIN] == before.c_cc[VMIN] && after.c_cc[VTIME] == before.c_cc[VTIME];
    close(master);
    close(slave);
    // A run killed with SIGKILL, signal 9, is recorded as 137, the way shells report it.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts the program in a new pseudo-terminal, waits until its output holds
// ready, then sends keys or a signal and collects the rest.
TerminalRun RunInTerminal(const std::vector<std::string>& args, const std::string& ready, const std::string& keys,
                          int signalNumber, int timeoutMs = 20000) {
    TerminalRun run;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
    termios before{};
    // Taken before the fork, so the program can't have changed anything yet.
    tcgetattr(slave, &before);
    // The environment variable, when set, takes precedence over the path compiled in.
    const char* fromEnv = std::getenv("VARNOTEL_TEST_BINARY");
    const std::string program = fromEnv != nullptr ? fromEnv : VARNOTEL_BINARY;
    const pid_t pid = fork();
    if (pid == 0) {
        close(master);
        // A new session has no controlling terminal, and only a session leader without one can
        // take the slave as its own with TIOCSCTTY. Without this, typed control characters could
        // not raise signals in the program.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        // Closes the spare descriptor, but not when the slave itself already is one of the three
        // standard ones.
        if (slave > 2) close(slave);
        // execv wants pointers to non-const characters and a null pointer at the end. The strings
        // belong to program and args, which live until the exec replaces the process.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and buffered output copied
        // from the test process, which would otherwise run or appear twice; 127 then shows up as
        // the status.
        _exit(127);
    }
    // Lets the read loops below drain what is there and return, so that the exit and the time
    // limit are still checked when the program is silent.
    fcntl(master, F_SETFL, O_NONBLOCK);
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    bool sent = false;
    int status = 0;
    while (true) {
        pollfd fd{master, POLLIN, 0};
        // Waits at most 10 ms for output, so the loop neither spins nor is late to notice the
        // exit.
        poll(&fd, 1, 10);
        char buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<size_t>(n));
        // Searches everything collected so far, since the text may arrive split over several
        // reads. The flag makes sure the keys or the signal go in just once.
        if (!sent && run.output.find(ready) != std::string::npos) {
            sent = true;
            // Bytes written to the master count as typed: the terminal's current mode decides
            // whether Ctrl-C arrives as a signal or as a plain byte.
            if (!keys.empty()) [[maybe_unused]] ssize_t w = write(master, keys.data(), keys.size());
            if (signalNumber != 0) kill(pid, signalNumber);
        }
        // Output written just before the exit may still be unread at this point; FinishTerminalRun
        // collects it.
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (elapsed() > timeoutMs) {
            run.timedOut = true;
            // SIGKILL can't be caught, so the blocking wait that follows is sure to end and leaves
            // no zombie behind.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
    }
    FinishTerminalRun(run, master, slave, before, status);
    return run;
}

// The escape sequence that sets the window title, ended by a BEL byte.
constexpr char Title[] = "\x1b]0;Varnotel .121\x07";
constexpr char HideCursor[] = "\x1b[?25l";
constexpr char ShowCursor[] = "\x1b[?25h";

// Judges a finished run. A failed ASSERT leaves only this helper, so the calling test still checks
// its status and goes on to its next case.
void ExpectTerminalLeftAsFound(const TerminalRun& run, const std::string& label) {
    EXPECT_FALSE(run.timedOut) << label;
    EXPECT_TRUE(run.modeRestored) << label;
    const size_t hidden = run.output.find(HideCursor);
    EXPECT_NE(run.output.find(Title), std::string::npos) << label;
    ASSERT_NE(hidden, std::string::npos) << label;
    // Searches from the first hiding onwards, so a cursor shown only before it was hidden does not
    // count.
    EXPECT_NE(run.output.find(ShowCursor, hidden), std::string::npos) << label;
}

TEST_F(Shell, TerminalIsRestoredOnEveryEarlyEnd) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        // Waiting for this text makes sure the program has got as far as its message before it is
        // disturbed.
        const char* ready; // output after which the key or the signal goes in
        std::string keys;
        int signalNumber;
        int status;
    };
    const Case cases[] = {
        {"key after an error", {"-x"}, "! Invalid parameter", "q", 0, 1},
        {"key after the help", {"-h"}, "play fast as possible", " ", 0, 0},
        {"Ctrl-C as a key", {"-x"}, "! Invalid parameter", "\x03", 0, 130},
        {"SIGINT while waiting", {"-x"}, "! Invalid parameter", "", SIGINT, 130},
        {"SIGTERM while waiting", {"-x"}, "! Invalid parameter", "", SIGTERM, 128 + SIGTERM},
        {"SIGHUP while waiting", {"-x"}, "! Invalid parameter", "", SIGHUP, 128 + SIGHUP},
        {"Ctrl-\\ as a key", {"-x"}, "! Invalid parameter", "\x1c", 0, 128 + SIGQUIT},
        {"SIGQUIT while waiting", {"-x"}, "! Invalid parameter", "", SIGQUIT, 128 + SIGQUIT},
    };
    for (const Case& c : cases) {
        const TerminalRun run = RunInTerminal(c.args, c.ready, c.keys, c.signalNumber);
        ExpectTerminalLeftAsFound(run, c.label);
        EXPECT_EQ(run.status, c.status) << c.label;
    }
}

// Returns an empty string when the demo capture does not exist, which the callers take as the sign
// to skip.
std::string DemoCapture() {
    const std::string path = std::string(VARNOTEL_DEMO_DIR) + "/demo.spc";
    struct stat status{};
    return stat(path.c_str(), &status) == 0 ? path : std::string();
}

// A run suspended with Ctrl-Z and continued: what the terminal showed while
// the program was stopped and after SIGCONT.
struct SuspendedRun {
    // All the flags below start as false, so a step that is never reached fails its expectation.
    TerminalRun run;
    bool stopped = false;
    bool modeRestoredWhileStopped = false;
    bool cursorShownWhileStopped = false;
    bool rawAfterContinue = false;
    bool cursorHiddenAfterContinue = false;
};

// Reads the one-letter state from the process's stat entry, where it follows the name in
// parentheses. The name may hold spaces and parentheses itself, so the last closing one counts:
// "42 (a) b) T 1" gives T. A process that is gone gives a question mark.
char ProcessState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// As a job-control shell runs it: the program in its own foreground process
// group under a session leader that waits for it (a stop needs a group that is
// not orphaned). Ctrl-Z goes in once the output holds ready, SIGCONT once the
// program is stopped, then endKeys.
SuspendedRun RunSuspendedInTerminal(const std::vector<std::string>& args, const std::string& ready,
                                    const std::string& endKeys, int timeoutMs = 20000) {
    SuspendedRun result;
    TerminalRun& run = result.run;
    // The pipe brings back the program's process id, which only the session leader learns from its
    // fork.
    int master = -1, slave = -1, pidPipe[2];
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || pipe(pidPipe) != 0) return result;
    termios before{};
    tcgetattr(slave, &before);
    const char* fromEnv = std::getenv("VARNOTEL_TEST_BINARY");
    const std::string program = fromEnv != nullptr ? fromEnv : VARNOTEL_BINARY;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t leader = fork();
    if (leader == 0) {
        close(master);
        close(pidPipe[0]);
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        const pid_t child = fork();
        if (child == 0) {
            // Puts the program in a group of its own, apart from the leader, so that a stop halts
            // the program and not the process waiting for it.
            setpgid(0, 0);
            // The new group is still in the background, and a background process that calls
            // tcsetpgrp gets SIGTTOU, which would stop it. The default has to be put back before
            // execv, because an ignored signal stays ignored in the new program.
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(slave, getpid());
            signal(SIGTTOU, SIG_DFL);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            if (slave > 2) close(slave);
            close(pidPipe[1]);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        [[maybe_unused]] const ssize_t w = write(pidPipe[1], &child, sizeof child);
        int status = 0;
        // Without WUNTRACED this wait sleeps through the stop and returns only when the program
        // has ended. The leader therefore stays alive as the parent in the same session, which
        // keeps the group from being orphaned.
        waitpid(child, &status, 0);
        // Passes the program's end on as the leader's own exit status; death by SIGTERM becomes an
        // ordinary exit with 143.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    // With this copy closed, the read below meets the end of the pipe if the leader dies before
    // writing, instead of waiting for ever.
    close(pidPipe[1]);
    pid_t child = -1;
    if (read(pidPipe[0], &child, sizeof child) != sizeof child) child = -1;
    close(pidPipe[0]);
    fcntl(master, F_SETFL, O_NONBLOCK);
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    auto drain = [&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<size_t>(n));
    };
    // Each value names what the loop is waiting for: the ready text, the stop, raw input with the
    // cursor hidden again, and finally the exit. A pass of the loop advances by one step at most.
    enum class Step { Ready, Stopped, Continued, Ending } step = Step::Ready;
    // Where in the output the current step began. Searching from here keeps cursor sequences from
    // earlier steps from counting.
    size_t mark = 0;
    int status = 0;
    // The guard matters beyond the missing run: kill with a process id of -1 would signal every
    // process the user may signal.
    while (child > 0) {
        pollfd fd{master, POLLIN, 0};
        poll(&fd, 1, 10);
        drain();
        termios now{};
        tcgetattr(slave, &now);
        if (step == Step::Ready && run.output.find(ready) != std::string::npos) {
            mark = run.output.size();
            [[maybe_unused]] ssize_t w = write(master, "\x1a", 1);
            step = Step::Stopped;
        } else if (step == Step::Stopped && ProcessState(child) == 'T') {
            result.stopped = true;
            // Fetches what the program printed on its way into the stop, after the drain at the
            // top of this pass; the show-cursor sequence is expected there.
            drain();
            result.modeRestoredWhileStopped = now.c_lflag == before.c_lflag && now.c_cc[VMIN] == before.c_cc[VMIN];
            result.cursorShownWhileStopped = run.output.find(ShowCursor, mark) != std::string::npos;
            // Moved before SIGCONT is sent, so only a cursor hidden after the continuation
            // satisfies the next step.
            mark = run.output.size();
            kill(child, SIGCONT);
            step = Step::Continued;
        } else if (step == Step::Continued && (now.c_lflag & ICANON) == 0 &&
                   run.output.find(HideCursor, mark) != std::string::npos) {
            // The branch condition has already established both facts, raw input by the cleared
            // ICANON flag and the hidden cursor by the search.
            result.rawAfterContinue = result.cursorHiddenAfterContinue = true;
            [[maybe_unused]] ssize_t w = write(master, endKeys.data(), endKeys.size());
            step = Step::Ending;
        }
        // Only the leader is this process's child; the program itself can be reaped by the leader
        // alone.
        if (waitpid(leader, &status, WNOHANG) == leader) break;
        if (elapsed() > timeoutMs) {
            run.timedOut = true;
            // SIGKILL also ends a stopped process, so a run stuck in the middle of the suspension
            // is cleared away too.
            kill(child, SIGKILL);
            kill(leader, SIGKILL);
            waitpid(leader, &status, 0);
            break;
        }
    }
    FinishTerminalRun(run, master, slave, before, status);
    return result;
}

TEST_F(Shell, PlayEndsWithEscOrAtTheEndOfInput) {
    const std::string demo = DemoCapture();
    if (demo.empty()) GTEST_SKIP() << "the demo capture " << VARNOTEL_DEMO_DIR << "/demo.spc has not been built";
    struct Case {
        const char* label;
        ProgramRunOptions options;
    };
    // Two ways out of play: a key while input is open, and input that is at its end from the
    // start.
    const Case cases[] = {
        {"Esc", Options(30000, false, {{200, "\x1b"}}, dir)},
        {"end of input", Options(30000, true, {}, dir)},
    };
    for (const Case& c : cases) {
        const ProgramRun run = RunVarnotel({"-noda", demo}, c.options);
        EXPECT_FALSE(run.timedOut) << c.label;
        EXPECT_EQ(run.exitStatus, 0) << c.label;
        EXPECT_EQ(run.output.rfind(std::string(Banner) + LoadingLine, 0), 0u) << c.label << ": " << run.output;
        // The key help names the arrow keys in plain text: no control bytes.
        EXPECT_NE(run.output.find("Up Dn  Change sample"), std::string::npos) << c.label;
        // Looks for either byte; 0x18 and 0x19 are the up and down arrows in the old PC character
        // set, but control codes in a terminal.
        EXPECT_EQ(run.output.find_first_of("\x18\x19"), std::string::npos) << c.label;
    }
}

TEST_F(Shell, TerminalIsRestoredAfterPlay) {
    const std::string demo = DemoCapture();
    if (demo.empty()) GTEST_SKIP() << "the demo capture " << VARNOTEL_DEMO_DIR << "/demo.spc has not been built";
    struct Case {
        const char* label;
        std::string keys;
        int signalNumber;
    };
    // During play a stop signal ends play as Esc does: the normal shut-down.
    const Case cases[] = {
        {"Esc", "\x1b", 0},
        {"SIGINT", "", SIGINT},
        {"SIGTERM", "", SIGTERM},
        {"SIGHUP", "", SIGHUP},
        {"SIGQUIT", "", SIGQUIT},
        {"Ctrl-\\", "\x1c", 0},
    };
    for (const Case& c : cases) {
        const TerminalRun run = RunInTerminal({"-noda", demo}, "Play Control:", c.keys, c.signalNumber);
        ExpectTerminalLeftAsFound(run, c.label);
        // The same signals end with 0 here and with 128 plus their number while waiting for a key:
        // SIGTERM gives 0 in play and 143 there.
        EXPECT_EQ(run.status, 0) << c.label;
        EXPECT_NE(run.output.find("Up Dn  Change sample"), std::string::npos) << c.label;
    }
}

// midi, fast and noda: nothing is left to play once the file is complete, so
// the conversion ends by itself with a terminal as its input too, and a
// folder or several files run as the batch they are.
TEST_F(Shell, AConversionWithNothingToSoundEndsByItselfInATerminal) {
    const std::string demo = DemoCapture();
    if (demo.empty()) GTEST_SKIP() << "the demo capture " << VARNOTEL_DEMO_DIR << "/demo.spc has not been built";
    std::filesystem::create_directory(dir + "/set");
    for (const char* name : {"/song.spc", "/set/a.spc", "/set/b.spc"})
        std::filesystem::copy_file(demo, dir + name);
    const std::vector<std::string> conversion = {"-midi", "-fast", "-noda"};
    struct Case {
        const char* label;
        std::vector<std::string> names;
        const char* expected; // in the output
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"one capture", {dir + "/song.spc"}, "Closing MIDI file", {"/song.mid"}},
        {"a folder", {dir + "/set"}, "2 converted, 0 failed", {"/set/a.mid", "/set/b.mid"}},
        {"two files", {dir + "/song.spc", dir + "/set/a.spc"}, "2 converted, 0 failed", {"/song.mid", "/set/a.mid"}},
    };
    for (const Case& c : cases) {
        // The cases share output names, song.mid in the first and third and set/a.mid in the
        // second and third. Removing them first means that a file found afterwards was written by
        // this run.
        for (const std::string& name : c.written) std::filesystem::remove(dir + name);
        std::vector<std::string> args = conversion;
        args.insert(args.end(), c.names.begin(), c.names.end());
        // Uses the default limit of 20 seconds; a conversion that waited for a key would show up
        // as timed out.
        const TerminalRun run = RunInTerminal(args, "", "", 0);
        ExpectTerminalLeftAsFound(run, c.label);
        EXPECT_EQ(run.status, 0) << c.label << "\n" << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << c.label << "\n" << run.output;
        for (const std::string& name : c.written) EXPECT_TRUE(std::filesystem::exists(dir + name)) << c.label << name;
    }
}

// Ctrl-Z gives the shell a usable terminal while the program is stopped, and
// continuing puts raw input and the hidden cursor back, waiting for a key and
// during play alike.
TEST_F(Shell, TerminalIsHandedBackWhileSuspended) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* ready;
        std::string endKeys;
        int status;
    };
    // The wait for a key needs no capture, so this case runs everywhere; the play case joins only
    // when the demo exists.
    std::vector<Case> cases = {{"waiting for a key", {"-x"}, "! Invalid parameter", "q", 1}};
    const std::string demo = DemoCapture();
    if (!demo.empty()) cases.push_back({"during play", {"-noda", demo}, "Play Control:", "\x1b", 0});
    for (const Case& c : cases) {
        const SuspendedRun suspended = RunSuspendedInTerminal(c.args, c.ready, c.endKeys);
        EXPECT_TRUE(suspended.stopped) << c.label;
        EXPECT_TRUE(suspended.modeRestoredWhileStopped) << c.label;
        EXPECT_TRUE(suspended.cursorShownWhileStopped) << c.label;
        EXPECT_TRUE(suspended.rawAfterContinue && suspended.cursorHiddenAfterContinue) << c.label;
        ExpectTerminalLeftAsFound(suspended.run, c.label);
        EXPECT_EQ(suspended.run.status, c.status) << c.label;
    }
    // Comes last so that the first case has been checked by then. A failure already recorded still
    // counts, as GoogleTest does not report a failed test as skipped.
    if (demo.empty()) GTEST_SKIP() << "the play case needs the demo capture " << VARNOTEL_DEMO_DIR << "/demo.spc";
}

} // namespace
