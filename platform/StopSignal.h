#pragma once

namespace platform {

// SIGINT (Ctrl-C) and SIGTERM (systemd, Docker) ask a program to stop. After installStopSignals the
// first of them is a request that waitForStopSignal returns to a normal thread (the handler only writes
// to a pipe); any later one ends the process at once, as that signal ends a program that does not
// handle it. A stop signal that the program was started with ignored stays ignored. Call once, early in
// main. False (with errno) when the pipe or a handler could not be set up.
bool installStopSignals();

// Blocks until the first stop signal has come (also one that came before the call) and returns its
// number; never returns when installStopSignals failed. One thread waits.
int waitForStopSignal();

// "SIGINT", "SIGTERM", ... for the log.
const char* stopSignalName(int signalNumber);

}  // namespace platform
