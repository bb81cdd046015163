#include "platform/StopSignal.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {
namespace {

std::mutex firstSignalMutex;
std::condition_variable firstSignalCame;
int firstSignal = 0;  // firstSignalMutex

// The process ends by the signal's own default action: the signal thread lets it through to itself and
// raises it again.
[[noreturn]] void endBy(int signalNumber) {
    ::signal(signalNumber, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signalNumber);
    ::_exit(128 + signalNumber);  // not reached: the default action of SIGINT and SIGTERM ends the process
}

// The signals are blocked in every thread, so they stay pending until this thread reads them.
void takeSignals(int fd, sigset_t taken) {
    ::pthread_setname_np(::pthread_self(), "stop-signal");
    for (;;) {
        signalfd_siginfo info{};
        const ssize_t got = ::read(fd, &info, sizeof(info));
        if (got != static_cast<ssize_t>(sizeof(info))) {
            if (got < 0 && errno == EINTR) continue;
            // Cannot happen on a signalfd; should it, the signals get their default action back rather
            // than staying blocked with nobody to take them.
            for (int signalNumber : {SIGINT, SIGTERM}) {
                if (sigismember(&taken, signalNumber)) ::signal(signalNumber, SIG_DFL);
            }
            ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
            return;
        }
        const int signalNumber = static_cast<int>(info.ssi_signo);
        {
            std::lock_guard<std::mutex> lock(firstSignalMutex);
            if (firstSignal == 0) {
                firstSignal = signalNumber;
                firstSignalCame.notify_all();
                continue;
            }
        }
        // The stop is under way and asked for again: end now.
        endBy(signalNumber);
    }
}

}  // namespace

bool installStopSignals() {
    sigset_t taken;
    sigemptyset(&taken);
    for (int signalNumber : {SIGINT, SIGTERM}) {
        struct sigaction inherited {};
        if (sigaction(signalNumber, nullptr, &inherited) != 0) return false;
        // A shell starts a background job with SIGINT ignored: its script takes Ctrl-C and stops the job
        // itself (as `make run` does). Taking the terminal's SIGINT too would make the script's stop a
        // second request, which ends the process at once.
        if (inherited.sa_handler == SIG_IGN) continue;
        sigaddset(&taken, signalNumber);
    }
    if (sigisemptyset(&taken)) return true;
    sigset_t before;
    if (::pthread_sigmask(SIG_BLOCK, &taken, &before) != 0) return false;
    const int fd = ::signalfd(-1, &taken, SFD_CLOEXEC);
    int failure = errno;
    if (fd >= 0) {
        try {
            std::thread(takeSignals, fd, taken).detach();
            return true;
        } catch (const std::system_error& error) {
            failure = error.code().value();
            ::close(fd);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = failure;
    return false;
}

int waitForStopSignal() {
    std::unique_lock<std::mutex> lock(firstSignalMutex);
    // Waiting for the stop is what the caller is for: there is no deadline to give.
    firstSignalCame.wait(lock, [] { return firstSignal != 0; });
    return firstSignal;
}

const char* stopSignalName(int signalNumber) {
    switch (signalNumber) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "a signal";
    }
}

}  // namespace platform
