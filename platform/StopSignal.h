#pragma once

namespace platform {

// SIGINT (Ctrl-C) and SIGTERM (systemd, Docker) ask a program to stop. installStopSignals blocks them in
// the calling thread, and so in every thread started after it, and takes them on a thread of its own
// (a signalfd read there, no handler: a sanitizer that defers handlers does not hold the stop back). The
// first of them is a request that waitForStopSignal returns to a normal thread; any later one ends the
// process at once, as that signal ends a program that does not handle it. A stop signal that the
// program was started with ignored stays ignored. Call once, early in main, before any other thread
// starts. False (with errno) when the signals could not be taken so; they keep their default action then.
[[nodiscard]] bool installStopSignals();

// Blocks until the first stop signal has come (also one that came before the call) and returns its
// number; never returns when installStopSignals failed. Any number of threads may wait.
int waitForStopSignal();

// "SIGINT", "SIGTERM", ... for the log.
const char* stopSignalName(int signalNumber);

}  // namespace platform
