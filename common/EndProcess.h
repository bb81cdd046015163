#pragma once

// Ends the process at once with `status`: threads that still run are neither waited for nor torn down
// by destructors. The log is ended first (its appenders closed, later lines dropped) and the console
// streams flushed. In the sanitizer builds the leak check runs last, and a leak ends the process with
// kLeakFoundStatus (common/LeakCheck.h) instead.
[[noreturn]] void endProcess(int status);
