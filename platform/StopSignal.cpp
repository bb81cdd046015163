#include "platform/StopSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

namespace platform {
namespace {

std::atomic<int> firstSignal{0};
int wakePipe[2] = {-1, -1};

void onStopSignal(int signalNumber) {
    int none = 0;
    if (firstSignal.compare_exchange_strong(none, signalNumber)) {
        const int savedErrno = errno;
        const char byte = 1;
        ssize_t written = ::write(wakePipe[1], &byte, 1);
        (void)written;
        errno = savedErrno;
        return;
    }
    // The stop is under way and asked for again: end now, by the signal's own default action (the
    // signal is blocked while its handler runs, so it is delivered as soon as the handler returns).
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

}  // namespace

bool installStopSignals() {
    if (::pipe2(wakePipe, O_CLOEXEC) != 0) return false;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // The other threads' system calls go on rather than failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGINT, SIGTERM}) {
        struct sigaction inherited {};
        if (sigaction(signalNumber, nullptr, &inherited) != 0) return false;
        // A shell starts a background job with SIGINT ignored: its script takes Ctrl-C and stops the job
        // itself (as `make run` does). Taking the terminal's SIGINT too would make the script's stop a
        // second request, which ends the process at once.
        if (inherited.sa_handler == SIG_IGN) continue;
        if (sigaction(signalNumber, &action, nullptr) != 0) return false;
    }
    return true;
}

int waitForStopSignal() {
    // Not installed: the signals keep their default action, which ends the process.
    if (wakePipe[0] == -1) {
        for (;;) ::pause();
    }
    char byte = 0;
    ssize_t got;
    do {
        got = ::read(wakePipe[0], &byte, 1);
    } while (got != 1 && errno == EINTR);
    return firstSignal.load();
}

const char* stopSignalName(int signalNumber) {
    switch (signalNumber) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "a signal";
    }
}

}  // namespace platform
