/*
 * Runs shell commands and turns the text that the mido script prints into a MidoReadout.
 * ReadWithMido builds the command line, RunShell returns its merged output and exit status, and
 * each line is then sorted by its two-character prefix.
 */
#include "tests/support/mido_reader.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

int RunShell(const std::string& command, std::string& output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // pclose waits for the shell and gives a wait status, which has to be decoded before it can be
    // compared with an exit code.
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::ostream& operator<<(std::ostream& out, const MidoNote& n) {
    return out << "channel " << n.channel << " key " << n.key << " start " << n.start << " length " << n.length;
}

int ReadWithMido(const std::string& midiFile, MidoReadout& readout, std::string& errors) {
    const std::string file = __FILE__;
    // The script is found from this source file's compiled-in path, so the source tree must still
    // be there when the tests run.
    const std::string script = file.substr(0, file.rfind('/')) + "/../e2e/midi_notes.py";
    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string text;
    const int code = RunShell(python + " '" + script + "' '" + midiFile + "'", text);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line.size() > 2 ? line.substr(2) : "");
        if (line.rfind("H ", 0) == 0) {
            fields >> readout.type >> readout.tracks >> readout.ticksPerBeat >> readout.tempo;
        } else if (line.rfind("M ", 0) == 0) {
            readout.messages.push_back(line.substr(2));
        } else if (line.rfind("N ", 0) == 0) {
            MidoNote note;
            fields >> note.channel >> note.key >> note.start >> note.length;
            readout.notes.push_back(note);
        } else {
            // With standard error merged in, a Python traceback or import message has no known
            // prefix and ends up here.
            errors += line + "\n";
        }
    }
    return code;
}
