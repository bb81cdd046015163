#pragma once

#include "relay/CommandDispatcher.h"
#include "relay/CommandListener.h"
#include "relay/TransferTask.h"
#include "relay/TransferTaskRegistry.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

// The command port with its three threads: the reaper, which removes tasks idle for more than 10 s
// every 2 s; the dispatcher, which serves the queued connections one at a time; and the accept thread,
// which queues each new connection with send and receive time-outs of 3 s. A connection from another
// address than `allowedPeer` (when one is given) is closed on accept with a warning.
//
// start and the destructor are called from one thread; the rest runs on the port's own threads. In the
// program the port lives until the process ends; tests make their own and let it go.
class CommandPort {
public:
    static constexpr int kReaperPeriodMs = 2000;
    static constexpr int kSocketTimeoutMs = 3000;

    // `factory` is not owned and outlives the port. `reaperPeriodMs`: how often the reaper looks (tests
    // shorten it).
    CommandPort(CommandListener listener, std::string allowedPeer, ITransferTaskFactory& factory,
                int reaperPeriodMs = kReaperPeriodMs);
    ~CommandPort();
    CommandPort(const CommandPort&) = delete;
    CommandPort& operator=(const CommandPort&) = delete;

    // Starts the reaper, the dispatcher and the accept thread, in that order.
    void start();
    // The program stops: connections are refused from now on and those queued are left unserved, so that no
    // job starts that the stop would end without a word; the threads end their loops. From any thread.
    void stopTakingCommands();

    int port() const { return port_; }
    TransferTaskRegistry& registry() { return registry_; }

private:
    void acceptLoop();
    void dispatchLoop();
    void reapLoop();
    bool acceptedFromAllowedPeer(int fd) const;

    UniqueSocket listening_;
    const int port_;
    const std::string allowedPeer_;
    const int reaperPeriodMs_;
    TransferTaskRegistry registry_;
    CommandDispatcher dispatcher_;

    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<UniqueSocket> accepted_;  // mutex_

    std::thread reaper_;
    std::thread dispatcher_thread_;
    std::thread acceptor_;
};
