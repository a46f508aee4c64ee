// The terminal for the run: title, hidden cursor, raw input, and what the
// signals do. Everything set up here is put back on every way out.
#pragma once

// Sets the title, hides the cursor and puts a terminal input into raw mode
// (each only when the stream is a terminal); installs the signal handlers.
void TerminalSetUp(const char* title);
// Shows the cursor and restores the input mode (safe to call more than once).
void TerminalRestore();
// During play SIGINT, SIGTERM, SIGHUP and SIGQUIT only request the end of play (the
// play loop then leaves as for Esc); outside play they restore the terminal and
// end the process (status 130 for SIGINT). Ctrl-Z (SIGTSTP) on a terminal gives
// the shell its mode and cursor back while the process is stopped; SIGCONT
// puts raw input and the hidden cursor back.
void EnterPlaySignalMode();
void LeavePlaySignalMode();
bool StopRequested();
// From now on, in play or not, a stop signal only requests the end of play:
// for a batch's worker, which ends its conversion and reports how it ended.
void HoldPlaySignalMode();

// A descriptor that becomes readable when a stop has been requested, so that
// a wait for input can include it (-1 before TerminalSetUp).
int StopWakeDescriptor();
// In a child process just forked, once it has closed the descriptors it
// inherited: the terminal stays the parent's to restore, and the child gets
// a stop state and wake-up descriptor of its own.
void TerminalAfterFork();

// Forgets a stop request and leaves play signal mode: for tests.
void ResetTerminalState();
