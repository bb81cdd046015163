#pragma once

#include "streams/ClientBroadcastStreamWithPlayback.h"
#include "streams/JobTimeline.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TransferJobSocket;

// The live stream of a pulled channel: its media come from a network source (a camera, another server,
// any URL the transfer program can open) that the transfer program opens for us. A pull thread asks the
// registered transfer program for the source with the job "PullStream", keeps the job connection open
// and publishes the frames it reads back like a publisher's, reconnecting for as long as the stream
// lives. Each connection is placed right after what the stream published last (JobTimeline), so
// players go on without a jump back.
//
// Made by start-up for the channels that pull at once, and on demand (for a first player, or from
// another cluster node) with `m_lazy`; a lazy stream with `m_autoClose` ends when its last consumer
// leaves (push engines do not count) and leaves the stream registry.
//
// Threads: the creator sets the settings before start; the pull thread from start until close, which
// shuts the job connection down so that a blocked read ends at once; the destructor joins it.
class PullBroadcastStream : public ClientBroadcastStreamWithPlayback {
public:
    // The pauses of the pull thread; tests shorten them.
    struct PullTimings {
        int noEngineWaitMs = 5000;
        int connectRetryMs = 1000;
        int ioTimeoutMs = 10000;
    };

    PullBroadcastStream();
    ~PullBroadcastStream() override;

    const char* getClassName() const override { return "PullBroadcastStream"; }
    void close() override;
    // The base's start, then the pull thread (once).
    void start() override;

    void setPullTimings(const PullTimings& timings) { m_pullTimings = timings; }

    // Set by the creator before start.
    std::string m_pullUrl;          // the source, for the log lines
    std::string m_pullRequestJson;  // the body of "PullStream"
    bool m_lazy = false;
    bool m_autoClose = false;

protected:
    void consumerLeft() override;

private:
    void pullThread();
    // One connection: the job sent, then records until the stream closes or a read fails.
    void pullOnce(const std::string& ip, int port);
    void closeWhenIdle();
    // The pull thread's log of failed attempts: one line when a run of failures starts, one with their
    // number when media come again.
    void pullFailed(const std::string& what);
    void pullWorks();

    PullTimings m_pullTimings;
    JobTimeline m_timeline;  // the pull thread only
    int64_t m_failedAttempts = 0;  // the pull thread only: since media last came
    std::thread m_pullThread;
    std::atomic<bool> m_pullStarted{false};

    std::mutex m_connectionMutex;
    std::shared_ptr<TransferJobSocket> m_connection;  // m_connectionMutex

    // Taken before the stream's consumer lock (the check counts the consumers under it).
    std::mutex m_autoCloseMutex;
    std::thread m_autoCloseThread;     // m_autoCloseMutex
    bool m_autoClosePending = false;  // m_autoCloseMutex: a check runs and has not found a player yet
};
