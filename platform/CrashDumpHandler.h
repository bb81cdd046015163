#pragma once

#include <string>

namespace platform {

// Installs the process's crash handler: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT, and on
// std::terminate, it writes a text dump to <dumpFolder>/<guid>.txt (the signal, the faulting address,
// process and thread ids, a backtrace and the memory map for resolving it offline), then puts back the
// action it replaced and lets the signal reach it: the default action in a release build, so that the
// exit status and any core dump stay as they were; the sanitizer's own handler in a sanitizer build, so
// that its report follows the dump on standard error.
//
// The handler runs on an alternate signal stack so that a stack overflow of the installing thread is
// caught too; threads started later crash through the same handler on their own stacks. `dumpFolder`
// must exist. Call once, early in main. Returns false when the handler could not be installed.
bool installCrashDumpHandler(const std::string& dumpFolder);

}  // namespace platform
