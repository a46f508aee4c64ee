#include "platform/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace {

// The terminal sequences: push the title onto the title stack and set it
// (OSC 0), pop it back, hide and show the cursor.
constexpr char TitlePush[] = "\x1b[22;0t\x1b]0;";
constexpr char TitleEnd[] = "\x07";
constexpr char TitlePop[] = "\x1b[23;0t";
constexpr char HideCursor[] = "\x1b[?25l";
constexpr char ShowCursor[] = "\x1b[?25h";

// Ctrl-\ (SIGQUIT) is a stop like Ctrl-C: its default action would end the
// process with the terminal left raw and the cursor hidden.
constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Blocked while any handler or TerminalRestore runs, so that none of them
// changes the terminal halfway through another.
constexpr int TerminalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};

// Read by the signal handlers, so lock-free atomics only.
std::atomic<bool> CursorHidden{false};
std::atomic<bool> TitleSet{false};
std::atomic<bool> InputRaw{false};
std::atomic<bool> PlayMode{false};
std::atomic<bool> PlayModeHeld{false}; // a worker: stops only request, in play or not
std::atomic<bool> Stop{false};
std::atomic<bool> CursorToHide{false}; // put back on SIGCONT after a suspension
std::atomic<bool> InputToRaw{false};
termios SavedInputMode{};
termios RawInputMode{};
int WakePipe[2] = {-1, -1};
bool SetUpDone = false;

static_assert(std::atomic<bool>::is_always_lock_free);

// Async-signal-safe: write(2) only.
void WriteOut(const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = write(STDOUT_FILENO, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Async-signal-safe: write(2) and tcsetattr(3) only.
void RestoreNow() {
    if (CursorHidden.exchange(false)) WriteOut(ShowCursor, sizeof ShowCursor - 1);
    if (TitleSet.exchange(false)) WriteOut(TitlePop, sizeof TitlePop - 1);
    if (InputRaw.exchange(false)) tcsetattr(STDIN_FILENO, TCSAFLUSH, &SavedInputMode);
}

void OnStopSignal(int signalNumber) {
    if (PlayMode.load() || PlayModeHeld.load()) {
        const int savedErrno = errno;
        Stop.store(true);
        if (WakePipe[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t n = write(WakePipe[1], &byte, 1);
        }
        errno = savedErrno;
        return;
    }
    RestoreNow();
    RemoveTemporaryOutputs(); // nothing half-written is left behind
    _exit(signalNumber == SIGINT ? 130 : 128 + signalNumber);
}

void OnSuspend(int);

void InstallHandler(int signalNumber, void (*handler)(int)) {
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int blocked : TerminalSignals) sigaddset(&action.sa_mask, blocked);
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

// Ctrl-Z: the shell gets its terminal back as it was, then the process stops
// by the default action once this handler returns (SIGTSTP is blocked until
// then). Async-signal-safe: write(2), tcsetattr(3), sigaction(2), raise(3).
void OnSuspend(int) {
    const int savedErrno = errno;
    if (CursorHidden.exchange(false)) {
        WriteOut(ShowCursor, sizeof ShowCursor - 1);
        CursorToHide.store(true);
    }
    if (InputRaw.exchange(false)) {
        tcsetattr(STDIN_FILENO, TCSANOW, &SavedInputMode);
        InputToRaw.store(true);
    }
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTSTP, &action, nullptr);
    raise(SIGTSTP);
    errno = savedErrno;
}

// Continued: raw input and the hidden cursor come back once the process is in
// the foreground again (a later SIGCONT, as from fg, does it otherwise), and
// Ctrl-Z is handled again.
void OnContinue(int) {
    const int savedErrno = errno;
    InstallHandler(SIGTSTP, OnSuspend);
    const pid_t group = getpgrp();
    const bool foreground = (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) == group) &&
                            (!isatty(STDOUT_FILENO) || tcgetpgrp(STDOUT_FILENO) == group);
    if (foreground) {
        if (InputToRaw.exchange(false) && tcsetattr(STDIN_FILENO, TCSANOW, &RawInputMode) == 0)
            InputRaw.store(true);
        if (CursorToHide.exchange(false)) {
            WriteOut(HideCursor, sizeof HideCursor - 1);
            CursorHidden.store(true);
        }
    }
    errno = savedErrno;
}

void RestoreAtExit() { TerminalRestore(); }

void OpenWakePipe() {
    if (pipe(WakePipe) == 0) {
        for (int fd : WakePipe) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    } else {
        WakePipe[0] = WakePipe[1] = -1;
    }
}

} // namespace

void TerminalSetUp(const char* title) {
    if (!SetUpDone) {
        SetUpDone = true;
        OpenWakePipe();
        std::atexit(RestoreAtExit);
        for (int signalNumber : StopSignals) InstallHandler(signalNumber, OnStopSignal);
        // Only a terminal has a mode or a cursor to give back while stopped.
        if (isatty(STDIN_FILENO) || isatty(STDOUT_FILENO)) {
            InstallHandler(SIGTSTP, OnSuspend);
            InstallHandler(SIGCONT, OnContinue);
        }
        // A console that went away makes writes fail instead of ending the run.
        signal(SIGPIPE, SIG_IGN);
    }
    if (isatty(STDOUT_FILENO)) {
        if (!TitleSet.exchange(true)) {
            WriteOut(TitlePush, sizeof TitlePush - 1);
            WriteOut(title, std::strlen(title));
            WriteOut(TitleEnd, sizeof TitleEnd - 1);
        }
        if (!CursorHidden.exchange(true)) WriteOut(HideCursor, sizeof HideCursor - 1);
    }
    termios mode{};
    if (!InputRaw.load() && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &mode) == 0) {
        SavedInputMode = mode;
        // No line buffering and no echo; ISIG stays so that Ctrl-C interrupts.
        mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        RawInputMode = mode;
        InputRaw.store(true);
        if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) InputRaw.store(false);
    }
}

void TerminalRestore() {
    // The handlers must not restore halfway through this one.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int signalNumber : TerminalSignals) sigaddset(&blocked, signalNumber);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    // Nothing is put back by a later SIGCONT once the terminal is restored.
    CursorToHide.store(false);
    InputToRaw.store(false);
    RestoreNow();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void TerminalAfterFork() {
    // The title, the cursor and the input mode belong to the parent; the stop
    // wake-up is the child's own, so that a stop of one process wakes no other.
    CursorHidden.store(false);
    TitleSet.store(false);
    InputRaw.store(false);
    CursorToHide.store(false);
    InputToRaw.store(false);
    PlayMode.store(false);
    PlayModeHeld.store(false);
    Stop.store(false);
    WakePipe[0] = WakePipe[1] = -1; // closed with the parent's other descriptors
    if (SetUpDone) OpenWakePipe();
}

void EnterPlaySignalMode() { PlayMode.store(true); }
void HoldPlaySignalMode() { PlayModeHeld.store(true); }
void LeavePlaySignalMode() { PlayMode.store(false); }
bool StopRequested() { return Stop.load(); }
int StopWakeDescriptor() { return WakePipe[0]; }

void ResetTerminalState() {
    PlayMode.store(false);
    PlayModeHeld.store(false);
    Stop.store(false);
    if (WakePipe[0] >= 0) {
        char drain[64];
        while (read(WakePipe[0], drain, sizeof drain) > 0) {
        }
    }
}
