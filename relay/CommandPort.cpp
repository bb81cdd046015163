/*
 * Runs the command port on three threads sharing mutex_, wake_ and stopping_. The accept thread
 * checks the peer, sets time-outs and pushes each connection onto accepted_. The dispatcher thread
 * waits on wake_, pops one connection and gives it to CommandDispatcher. The reaper calls reapIdle
 * on the registry and sleeps on wake_ between rounds. stopTakingCommands sets stopping_, ends the
 * dispatcher's status wait, shuts the listening socket and wakes every waiter; the destructor then
 * joins the threads.
 */
#include "relay/CommandPort.h"

#include "common/Log.h"
#include "common/StartThread.h"
#include "platform/Clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <exception>

namespace {

void setSocketTimeouts(int fd, int timeoutMs) {
    timeval timeout{};
    timeout.tv_sec = timeoutMs / 1000;
    // 3000 ms gives 3 s and 0 µs; 2500 ms gives 2 s and 500000 µs.
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

// Runs one thread's loop so that no exception ends the process: it is logged and the loop goes on.
template <class Step>
void guarded(const char* thread, Step step) {
    try {
        // Wraps one pass of a loop, so after a logged exception the caller's while loop simply
        // runs the next pass.
        step();
    } catch (const std::exception& error) {
        logError("%s: %s", thread, error.what());
    } catch (...) {
        logError("%s: unknown exception", thread);
    }
}

}  // namespace

CommandPort::CommandPort(CommandListener listener, std::string allowedPeer, ITransferTaskFactory& factory,
                         int reaperPeriodMs)
    : listening_(std::move(listener.socket)),
      port_(listener.port),
      allowedPeer_(std::move(allowedPeer)),
      reaperPeriodMs_(reaperPeriodMs),
      dispatcher_(registry_, factory) {}

CommandPort::~CommandPort() {
    stopTakingCommands();
    // A thread that was never started is not joinable and is skipped.
    for (std::thread* thread : {&acceptor_, &dispatcher_thread_, &reaper_}) {
        if (thread->joinable()) thread->join();
    }
}

void CommandPort::stopTakingCommands() {
    {
        // Set under the lock: a dispatcher between testing the flag and waiting would miss the wake-up.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // Lets a handle call waiting for a task's final status return, so the dispatcher thread can be
    // joined.
    dispatcher_.stop();
    // Wakes a blocked accept: it fails at once on a socket shut down for reading, which listens no more.
    ::shutdown(listening_.fd(), SHUT_RDWR);
    wake_.notify_all();
}

void CommandPort::start() {
    startThread(reaper_, "task reaper", [this] { reapLoop(); });
    startThread(dispatcher_thread_, "command dispatcher", [this] { dispatchLoop(); });
    startThread(acceptor_, "command accept", [this] { acceptLoop(); });
}

void CommandPort::acceptLoop() {
    while (!stopping_) {
        guarded("command accept", [this] {
            UniqueSocket connection(::accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection.isOpen()) {
                // A failed accept, including each one after shutdown, pauses 2 ms so the loop does
                // not spin before it rechecks stopping_.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return;
            }
            // A rejected connection closes as it leaves scope.
            if (!acceptedFromAllowedPeer(connection.fd())) return;
            setSocketTimeouts(connection.fd(), kSocketTimeoutMs);
            std::lock_guard<std::mutex> lock(mutex_);
            // Pushed and notified under the lock, so the dispatcher's predicate sees the new
            // entry.
            accepted_.push_back(std::move(connection));
            wake_.notify_all();
        });
    }
}

bool CommandPort::acceptedFromAllowedPeer(int fd) const {
    if (allowedPeer_.empty()) return true;
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    // The text stays empty when the peer cannot be read or is not IPv4, so a non-empty
    // allowedPeer_ never matches it.
    char text[INET_ADDRSTRLEN] = "";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET) {
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    }
    if (allowedPeer_ == text) return true;
    logWarn("command port: connection from %s closed, only %s may send commands", text, allowedPeer_.c_str());
    return false;
}

void CommandPort::dispatchLoop() {
    while (!stopping_) {
        UniqueSocket connection;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !accepted_.empty(); });
            // Stopping is checked before the queue, so connections still queued are never handed
            // out.
            if (stopping_) return;
            connection = std::move(accepted_.front());
            accepted_.pop_front();
        }
        // handle takes ownership of the connection; it closes when handle or the task it makes
        // lets it go.
        guarded("command dispatcher", [&] { dispatcher_.handle(std::move(connection)); });
    }
}

void CommandPort::reapLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // The lock is released during reapIdle, so accepting and dispatching are not held up by a
        // slow reap.
        lock.unlock();
        guarded("task reaper", [this] { registry_.reapIdle(platform::nowMs()); });
        lock.lock();
        // With a predicate, wait_for sleeps through other notifications for the whole period and
        // returns early only when stopping.
        wake_.wait_for(lock, std::chrono::milliseconds(reaperPeriodMs_), [this] { return stopping_.load(); });
    }
}
