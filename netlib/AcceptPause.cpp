/*
 * Pauses a listener whose accept ran short of descriptors or memory. failed and madeRoom call
 * rest, which suspends the listener and arms a one-shot timerfd that a loop watches, and resume
 * puts the listener back when the timer fires. start must succeed first; otherwise the timer's
 * descriptor stays -1 and rest does nothing.
 */
#include "netlib/AcceptPause.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/DescriptorLimit.h"
#include "netlib/NetLog.h"

namespace {

// Which limit the error says was reached, for the operator who has to raise it.
std::string shortageText(int error) {
    // EMFILE is a per-process limit, so its text adds the current limit; ENOBUFS and ENOMEM share
    // the memory text.
    if (error == EMFILE) return "the process's limit of open descriptors, " + descriptorLimitText() + ", is reached";
    if (error == ENFILE) return "the system's limit of open files (fs.file-max) is reached";
    return "the system is short of memory for sockets";
}

}  // namespace

AcceptPause::AcceptPause(EventLoops& loops, LoopWatch& listener, int port)
    : m_loops(loops), m_listener(listener), m_port(port), m_timer([this] { resume(); }) {}

AcceptPause::~AcceptPause() {
    stop();
    if (m_timer.fd != -1) ::close(m_timer.fd);
}

bool AcceptPause::isShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool AcceptPause::start() {
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer == -1) return false;
    // errno from watch is kept across close, and the watch is reset so that rest and the
    // destructor skip it.
    if (!m_loops.watch(m_timer, timer)) {
        const int error = errno;
        ::close(timer);
        m_timer.fd = -1;
        m_timer.loop = -1;
        errno = error;
        return false;
    }
    return true;
}

void AcceptPause::failed(int error) {
    // Post-increment: only an episode's first failure, while the count is still 0, logs.
    if (m_pauses++ == 0) {
        netLog(3, "port %d cannot accept connections: %s (%s); it tries again every %d ms, and serves its open "
                  "connections meanwhile",
               m_port, std::strerror(error), shortageText(error).c_str(), kPauseMs);
    }
    rest(kPauseMs);
}

void AcceptPause::madeRoom() { rest(kRoomPauseMs); }

void AcceptPause::rest(int ms) {
    if (m_timer.fd == -1) return;
    // Out of the epoll, the listener wakes no loop however long the connection waits in the backlog.
    m_loops.suspend(m_listener);
    // it_interval stays zero, so the timer fires once; 500 ms gives 0 s and 500000000 ns.
    itimerspec once{};
    once.it_value.tv_sec = ms / 1000;
    once.it_value.tv_nsec = ms % 1000 * 1000000L;
    timerfd_settime(m_timer.fd, 0, &once, nullptr);
}

void AcceptPause::accepted() {
    if (m_pauses == 0) return;
    netLog(2, "port %d accepts connections again (it paused %d times for want of descriptors or memory)", m_port,
           m_pauses);
    m_pauses = 0;
}

void AcceptPause::stop() { m_loops.unwatch(m_timer); }

void AcceptPause::resume() {
    uint64_t expirations = 0;
    // A read that fails, as when no expiration is pending on this non-blocking timer, leaves the
    // listener out of its epoll.
    if (::read(m_timer.fd, &expirations, sizeof(expirations)) != sizeof(expirations)) return;
    m_loops.resume(m_listener);
}
