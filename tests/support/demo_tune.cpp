/*
 * Turns each line of five numbers into a note, skipping blank lines, comments and lines that do
 * not parse.
 */
#include "tests/support/demo_tune.h"

#include <fstream>
#include <sstream>

DemoTune ReadDemoTune(const std::string& notesFile) {
    std::ifstream in(notesFile);
    DemoTune tune;
    std::string line;
    while (std::getline(in, line)) {
        // The period line also starts with #, so the next check keeps it out of the notes.
        if (line.rfind("# period ", 0) == 0) tune.period = std::stoll(line.substr(9));
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        DemoTuneNote note;
        if (fields >> note.voice >> note.key >> note.start >> note.length >> note.sample) tune.notes.push_back(note);
    }
    return tune;
}
