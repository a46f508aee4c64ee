/*
 * Runs a program as a child with its three standard streams on pipes. One loop in the parent feeds
 * the timed input, sends the optional signal, collects both outputs and watches for exit or
 * timeout. Handling everything in that loop keeps the child from blocking on a full output pipe
 * while the parent waits for something else. The wait status is turned into an exit status only
 * after the loop ends.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#ifndef VARNOTEL_BINARY_PATH
#define VARNOTEL_BINARY_PATH ""
#endif

namespace {
using Clock = std::chrono::steady_clock;

// Makes a single read of at most 4096 bytes. End of file or a real error clears open, while EINTR
// and EAGAIN leave it set so that the caller tries again.
void DrainInto(int fd, std::string& out, bool& open) {
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
}
} // namespace

ProgramRun RunProgramWith(const std::string& program, const std::vector<std::string>& args,
                          const ProgramRunOptions& options) {
    ProgramRun run;
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe(inPipe) != 0 || pipe(outPipe) != 0 || pipe(errPipe) != 0) return run;
    // Writing to a child that has already exited must fail with an error instead of ending the
    // test process by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // The child must not keep its own copy of the input pipe's write end, or it would never
        // see the end of its standard input.
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
        for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
        if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process.
        _exit(127);
    }
    // The parent drops the child's ends; while it held a write end of the output pipes, reading
    // them would never reach end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    // Non-blocking reads let the loop try both pipes on each pass, whichever of them poll found
    // ready.
    fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    fcntl(errPipe[0], F_SETFL, O_NONBLOCK);

    const auto start = Clock::now();
    auto elapsedMs = [&] {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };
    size_t step = 0;
    int nextStepAt = options.input.empty() ? 0 : options.input[0].delayMs;
    bool inputOpen = true, outOpen = true, errOpen = true;
    int status = 0;
    bool exited = false;
    bool signalled = false;
    while (true) {
        // Feed the input steps that are due.
        while (inputOpen && step < options.input.size() && elapsedMs() >= nextStepAt) {
            const std::string& bytes = options.input[step].bytes;
            if (!bytes.empty() && write(inPipe[1], bytes.data(), bytes.size()) < 0) {}
            ++step;
            // A delay counts from the previous step, not from the start: delays of 100 and 50
            // write at about 100 and 150 ms.
            if (step < options.input.size()) nextStepAt = elapsedMs() + options.input[step].delayMs;
        }
        if (inputOpen && step >= options.input.size() && options.closeInput) {
            close(inPipe[1]);
            inputOpen = false;
        }
        if (options.signalNumber != 0 && !signalled && !exited && elapsedMs() >= options.signalAfterMs) {
            kill(pid, options.signalNumber);
            signalled = true;
        }
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        // The 10 ms limit brings the loop back to the input steps, the signal and the timeout even
        // when the child prints nothing.
        poll(fds, 2, 10);
        if (outOpen) DrainInto(outPipe[0], run.output, outOpen);
        if (errOpen) DrainInto(errPipe[0], run.errors, errOpen);
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
        if (exited && !outOpen && !errOpen) break;
        if (exited) {
            // Read whatever is left, then stop.
            while (outOpen) DrainInto(outPipe[0], run.output, outOpen);
            while (errOpen) DrainInto(errPipe[0], run.errors, errOpen);
            break;
        }
        if (elapsedMs() > options.timeoutMs) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            // A blocking wait reaps the killed child and fills status; death by SIGKILL is then
            // reported as 128 + 9 = 137.
            waitpid(pid, &status, 0);
            exited = true;
            break;
        }
    }
    if (inputOpen) close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) run.exitStatus = 128 + WTERMSIG(status);
    return run;
}

ProgramRun RunVarnotel(const std::vector<std::string>& args, const ProgramRunOptions& options) {
    // The environment variable takes precedence over the path compiled in.
    const char* fromEnv = std::getenv("VARNOTEL_TEST_BINARY");
    std::string program = fromEnv != nullptr ? fromEnv : VARNOTEL_BINARY_PATH;
    return RunProgramWith(program, args, options);
}
