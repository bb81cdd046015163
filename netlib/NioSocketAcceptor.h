#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IoHandler;
class IoSession;

// The listening side of one TCP port, on IPv4 and IPv6. Accepted connections become IoSessions; their
// receives and sends run on a pool of epoll workers (twice the processor count). Each worker has its own
// epoll and each session is pinned to one worker (round-robin), so the workers never contend for one
// epoll and the callbacks of one session never overlap: its receive readiness is level-triggered and
// reported again only after the decoder and handler callbacks have returned. At most one send is in
// flight per session, a gathering send of up to 64 queued buffers; a send that would block waits for
// write readiness on a duplicate of the socket. Buffers queued by a worker's callbacks are sent when the
// worker has handled its round of events, so that what one round queues for a session goes out in one
// send. Only the worker that ends a session closes its descriptor; every other close is a shutdown. Idle
// sessions are shut down by a sweep thread.
//
// An exception thrown by a handler or decoder callback ends the session it came from (one log line with
// the peer and the reason); the other sessions are served on.
//
// While one lives on a thread that is not a network worker, the sends that the thread's writes would
// start at once wait until it ends and then go out as one gathering send per session, as a worker's
// round of events does by itself: for a thread that writes several messages to a session in a row (a
// file's sender). Not nested; one thread uses it.
class SendBatch {
public:
    SendBatch();
    ~SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

private:
    std::vector<IoSession*> m_sessions;
    bool m_active = false;
};

// Start-up sets the public settings and the handler, then calls bind once. The acceptor then lives for
// the process; tests stop it with stop(), which ends every session still open.
class NioSocketAcceptor {
public:
    NioSocketAcceptor();
    virtual ~NioSocketAcceptor();
    NioSocketAcceptor(const NioSocketAcceptor&) = delete;
    NioSocketAcceptor& operator=(const NioSocketAcceptor&) = delete;

    // Settings, made before bind.
    IoHandler* handler = nullptr;  // not owned
    int sendBufferSize = 1048576;
    int receiveBufferSize = 1048576;
    int readChunk = 10240;  // the most bytes one receive hands to the decoder
    int maxSessions = 5;
    int maxQueuedBytes = 10485760;  // per-session send-queue limit
    int idleSweepPeriodMs = 10000;
    int idleLimitMs = 30000;

    // Totals of all sessions, added to by every worker; read by the administration.
    std::atomic<uint64_t> totalBytesSent{0};
    std::atomic<uint64_t> totalBytesReceived{0};

    // Listens on the port over IPv4 and IPv6; true when at least one of them listens. On failure
    // errorText() says why (for IPv4 when IPv4 failed).
    bool bind(int port);
    int getPort() const { return m_port; }
    const std::string& errorText() const { return m_errorText; }
    int sessionCount() const;

    // Starts the next send of the session when none is in flight. Safe from any thread. On a worker
    // thread the send waits until the worker has handled its current round of events, unless the
    // session's queue is already long.
    void flush(IoSession* session);
    // The epoll of the worker that takes the next session (round-robin).
    int nextWorkerEpoll();

    // Stops every thread, closes the listeners and ends the sessions still open (tests; the server's
    // acceptors live for the process).
    void stop();

private:
    void startWorkers();
    bool listenIPv4();
    bool listenIPv6();
    void acceptLoop(int listener);
    void acceptConnection(int socket, int id, const std::string& remoteAddress);
    void workerLoop(int epoll, int chunk);
    void handleReceive(IoSession* session, uint8_t* chunkBuffer, int chunk);
    void handleSendReady(IoSession* session);
    friend class SendBatch;
    // Sends what the session has now when no send is in flight.
    void flushNow(IoSession* session);
    // flushNow for each session listed for a later send (by its own acceptor), emptying the list.
    static void flushDeferred(std::vector<IoSession*>& sessions);
    // Sends what the session has, the caller holding the session's mutex.
    void sendPendingLocked(IoSession* session);
    bool registerReceive(IoSession* session);
    void closeSession(IoSession* session);
    // A callback of the session threw: one log line names the peer and the reason, and the session is
    // shut down (its worker then ends it), without the usual close line.
    void failSession(IoSession* session, const char* stage, const char* reason);
    void idleSweepLoop();

    std::vector<int> m_epolls;  // one per worker
    std::atomic<unsigned> m_nextWorker{0};
    int m_stopEvent;  // readable once stop() has begun; wakes the workers and accept threads
    int m_listenerV4 = -1;
    int m_listenerV6 = -1;
    int m_port = 0;
    std::string m_errorText;
    mutable std::mutex m_sessionListMutex;
    std::vector<IoSession*> m_sessions;  // m_sessionListMutex; the sessions currently open
    std::vector<std::thread> m_threads;
    std::mutex m_stopMutex;
    std::condition_variable m_stopWake;
    bool m_stopping = false;  // m_stopMutex
};
