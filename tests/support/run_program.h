// Runs the built program as a child process for end-to-end tests: arguments,
// standard input fed in timed steps, extra environment, a working directory,
// and a time limit after which the child is killed.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct InputStep {
    int delayMs;       // wait this long before writing the bytes
    std::string bytes; // written to the child's standard input
};

struct ProgramRunOptions {
    std::vector<InputStep> input;                            // standard input is closed after the last step
    std::vector<std::pair<std::string, std::string>> env;    // added to (or replacing in) the environment
    std::string workDir;                                     // empty: the current directory
    int timeoutMs = 30000;
    bool closeInput = true; // close standard input after the last step (end of input)
    int signalNumber = 0;   // when not 0, sent to the child signalAfterMs after its start
    int signalAfterMs = 0;
};

struct ProgramRun {
    int exitStatus = -1;  // the exit code, or 128 + signal number
    bool timedOut = false;
    std::string output;   // standard output
    std::string errors;   // standard error
};

ProgramRun RunProgramWith(const std::string& program, const std::vector<std::string>& args,
                          const ProgramRunOptions& options = {});
// The built varnotel binary.
ProgramRun RunVarnotel(const std::vector<std::string>& args, const ProgramRunOptions& options = {});
