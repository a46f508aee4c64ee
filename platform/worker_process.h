// Worker processes: a fork of the program per job, so that each job starts
// from the program's state as it stood at the fork and leaves nothing behind
// for the next. The parent must have no other thread running when it forks.
#pragma once

#include <sys/types.h>

#include <cstdint>

// The descriptors a worker finds: standard input reads nothing, standard
// output and error go to the console pipe, the report pipe is WorkerReportFd,
// the file given to StartWorker (if any) WorkerInputFd; nothing else is open.
constexpr int WorkerReportFd = 3;
constexpr int WorkerInputFd = 4;

struct WorkerProcess {
    pid_t pid = -1;
    int console = -1; // read ends in the parent; -1 once at their end
    int report = -1;
};

// Forks a worker that calls run(context) and ends with its return value.
// input: a descriptor passed as WorkerInputFd, or -1. False when the worker
// could not be started.
bool StartWorker(WorkerProcess& worker, int input, int (*run)(void* context), void* context);

// Waits until a pipe of any of the workers has data or has ended, or until
// extraFd (-1: none) is readable, or timeoutMs passes.
void WaitForWorkers(const WorkerProcess* workers, uint32_t count, int extraFd, int timeoutMs);

// Reads what a pipe holds now (without waiting) into out; returns the bytes
// read, 0 when nothing is waiting; closes it and sets it to -1 at its end.
uint32_t ReadWorkerPipe(int& fd, void* out, uint32_t size);

// Waits for a worker whose pipes have ended: how it ended.
struct WorkerEnd {
    bool signalled; // ended by a signal
    int code;       // the exit status, or the signal number
};
WorkerEnd ReapWorker(WorkerProcess& worker);
void SignalWorker(const WorkerProcess& worker, int signalNumber);

// The processors this process may run on.
uint32_t UsableProcessors();

// An anonymous file in memory, for handing bytes to a worker (-1 on failure).
int CreateMemoryFile(const char* name);
