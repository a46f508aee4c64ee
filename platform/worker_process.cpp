/*
 * Runs jobs in forked children and gives the parent one pipe for their console output and one for
 * their report. StartWorker makes both pipes and forks; RunChild sets up the child's descriptors,
 * runs the job and exits there. The parent alternates WaitForWorkers and ReadWorkerPipe until both
 * descriptors are -1 and only then calls ReapWorker, which blocks and would hang on a worker stuck
 * writing to a full pipe.
 */
#include "platform/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/terminal.h"

namespace {

// Descriptors are first moved above every target, so that no dup2 onto a
// target replaces a source still to be moved.
constexpr int MovedFloor = 16;

// The batch has gone: the worker ends at once, with what it had not finished
// removed (its outputs' temporaries), so that nothing half-written is left.
constexpr int ParentGoneSignal = SIGUSR1;

void OnParentGone(int) {
    RemoveTemporaryOutputs();
    _exit(128 + ParentGoneSignal);
}

[[noreturn]] void RunChild(pid_t parent, int consoleWrite, int reportWrite, int input, int (*run)(void*),
                           void* context) {
    // The worker lives no longer than the batch: it ends with the parent
    // (which may have gone already, before this was set).
    struct sigaction action{};
    action.sa_handler = OnParentGone;
    // Other signals are held back while the handler removes files.
    sigfillset(&action.sa_mask);
    sigaction(ParentGoneSignal, &action, nullptr);
    // The handler must be in place by now, as the default action of SIGUSR1 would end the worker
    // without the cleanup.
    if (prctl(PR_SET_PDEATHSIG, ParentGoneSignal) != 0 || getppid() != parent) _exit(127);
    const int null = open("/dev/null", O_RDONLY);
    // An input that arrived as descriptor 3, for instance, would be overwritten by the report pipe
    // before it could be copied to 4.
    const int moved[4] = {fcntl(null, F_DUPFD, MovedFloor), fcntl(consoleWrite, F_DUPFD, MovedFloor),
                          fcntl(reportWrite, F_DUPFD, MovedFloor), input >= 0 ? fcntl(input, F_DUPFD, MovedFloor) : -1};
    if (moved[0] < 0 || moved[1] < 0 || moved[2] < 0 || (input >= 0 && moved[3] < 0)) _exit(127);
    if (dup2(moved[0], STDIN_FILENO) < 0 || dup2(moved[1], STDOUT_FILENO) < 0 || dup2(moved[1], STDERR_FILENO) < 0 ||
        dup2(moved[2], WorkerReportFd) < 0 || (input >= 0 && dup2(moved[3], WorkerInputFd) < 0))
        _exit(127);
    // 5 with an input, 4 without, so the copies from 16 up are closed too.
    const int firstFree = input >= 0 ? WorkerInputFd + 1 : WorkerReportFd + 1;
    // Every other inherited descriptor goes: the other workers' pipes must end
    // when those workers end.
    if (close_range(static_cast<unsigned>(firstFree), ~0u, 0) != 0)
        for (int fd = firstFree; fd < 1024; ++fd) close(fd);
    TerminalAfterFork();
    ConsoleAfterFork();
    signal(SIGPIPE, SIG_IGN);
    // Skips exit handlers and stdio flushing, so text the parent had buffered at the fork is not
    // written twice; run must flush its own.
    _exit(run(context));
}

} // namespace

bool StartWorker(WorkerProcess& worker, int input, int (*run)(void* context), void* context) {
    int console[2], report[2];
    if (pipe2(console, O_CLOEXEC) != 0) return false;
    if (pipe2(report, O_CLOEXEC) != 0) {
        close(console[0]);
        close(console[1]);
        return false;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) RunChild(parent, console[1], report[1], input, run, context);
    // While the parent held a write end, the pipe would never report its end.
    close(console[1]);
    close(report[1]);
    if (pid < 0) {
        close(console[0]);
        close(report[0]);
        return false;
    }
    // Only the read ends stop blocking; the worker's writes still wait when a pipe is full.
    fcntl(console[0], F_SETFL, O_NONBLOCK);
    fcntl(report[0], F_SETFL, O_NONBLOCK);
    worker.pid = pid;
    worker.console = console[0];
    worker.report = report[0];
    return true;
}

void WaitForWorkers(const WorkerProcess* workers, uint32_t count, int extraFd, int timeoutMs) {
    std::vector<pollfd> fds;
    for (uint32_t i = 0; i < count; ++i)
        for (int fd : {workers[i].console, workers[i].report})
            if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    if (extraFd >= 0) fds.push_back({extraFd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) return;
}

// A return of 0 with fd still open means nothing yet. Size must not be 0, since the empty read
// would pass for the end.
uint32_t ReadWorkerPipe(int& fd, void* out, uint32_t size) {
    if (fd < 0) return 0;
    for (;;) {
        const ssize_t n = read(fd, out, size);
        if (n > 0) return static_cast<uint32_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return 0;
        close(fd);
        fd = -1;
        return 0;
    }
}

WorkerEnd ReapWorker(WorkerProcess& worker) {
    int status = 0;
    pid_t done;
    do done = waitpid(worker.pid, &status, 0);
    while (done < 0 && errno == EINTR);
    // Keeps SignalWorker from reaching a later process that was given the same number.
    worker.pid = -1;
    if (done < 0) return {false, 127};
    if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
    return {false, WIFEXITED(status) ? WEXITSTATUS(status) : 127};
}

void SignalWorker(const WorkerProcess& worker, int signalNumber) {
    // kill treats 0 and negative numbers as groups of processes.
    if (worker.pid > 0) kill(worker.pid, signalNumber);
}

uint32_t UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Respects an affinity mask: a process held to 2 of 8 processors gets 2.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<uint32_t>(CPU_COUNT(&set));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<uint32_t>(online) : 1;
}

int CreateMemoryFile(const char* name) { return memfd_create(name, MFD_CLOEXEC); }
