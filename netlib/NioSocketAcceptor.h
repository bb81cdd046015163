#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IoHandler;
class IoSession;
class SessionRef;

// The listening side of one TCP port, on IPv4 and IPv6. Accepted connections become IoSessions; their
// receives and sends run on a pool of epoll workers (twice the processor count). Each worker has its own
// epoll and each session is pinned to one worker (round-robin), so the workers never contend for one
// epoll and the callbacks of one session never overlap: its receive readiness is level-triggered and
// reported again only after the decoder and handler callbacks have returned. At most one send is in
// flight per session, a gathering send of up to 64 queued entries; a send that would block waits for
// write readiness on a duplicate of the socket. Buffers queued by a worker's callbacks are sent when the
// worker has handled its round of events, so that what one round queues for a session goes out in one
// send. With write merging on (writeMergeDelayMs > 0), what other threads queue for a session (a stream
// fanning a message out to its players) waits until that delay has passed since the first of it was
// queued, or until writeMergeBytes are queued, and then leaves in one send from the session's own
// worker: fewer, larger sends, at the price of at most that delay. A queued file range is sent alone,
// with sendfile, a piece at a time: a paced range waits out its pause after each piece on its worker's
// timers, and an unpaced one gives the worker back to its other sessions after kFileTurnBytes, so one
// fast reader of a large file cannot hold a worker. Room notices (IoSession::whenRoomFor) run on the
// session's worker at the end of a round. Only the worker that ends a session closes its descriptor;
// every other close is a shutdown. Idle sessions are shut down by a sweep thread.
//
// An exception thrown by a handler or decoder callback ends the session it came from (one log line with
// the peer and the reason); the other sessions are served on.
//
// Start-up sets the public settings and the handler, then calls bind once. The acceptor then lives for
// the process: when the server stops, stopAccepting closes the port and the server ends the sessions
// it returns; tests stop it with stop(), which ends every session still open.
class NioSocketAcceptor {
public:
    NioSocketAcceptor();
    virtual ~NioSocketAcceptor();
    NioSocketAcceptor(const NioSocketAcceptor&) = delete;
    NioSocketAcceptor& operator=(const NioSocketAcceptor&) = delete;

    // The readiness a session's receive side is registered for while it is read. Level-triggered: a
    // worker handles its sessions one after the other, so a receive whose callbacks are running cannot
    // be reported to anyone else, and what it left unread is reported in the next round.
    static constexpr uint32_t receiveEvents = EPOLLIN | EPOLLRDHUP;

    // Settings, made before bind.
    IoHandler* handler = nullptr;  // not owned
    int sendBufferSize = 1048576;
    int receiveBufferSize = 1048576;
    int readChunk = 10240;  // the most bytes one receive hands to the decoder
    int maxSessions = 5;
    int maxQueuedBytes = 10485760;  // per-session send-queue limit
    int idleSweepPeriodMs = 10000;
    int idleLimitMs = 30000;
    // Write merging (see above); 0 sends at once. Kept within 0..kMaxWriteMergeDelayMs.
    int writeMergeDelayMs = 0;
    int writeMergeBytes = 65536;
    static constexpr int kMaxWriteMergeDelayMs = 1000;
    // The most bytes of an unpaced file range sent in one turn before the worker serves its other sessions.
    static constexpr int kFileTurnBytes = 1 << 20;

    // Totals of all sessions, added to by every worker; read by the administration.
    std::atomic<uint64_t> totalBytesSent{0};
    std::atomic<uint64_t> totalBytesReceived{0};

    // Listens on the port over IPv4 and IPv6; true when at least one of them listens. On failure
    // errorText() says why (for IPv4 when IPv4 failed).
    bool bind(int port);
    int getPort() const { return m_port; }
    const std::string& errorText() const { return m_errorText; }
    int sessionCount() const;

    // Starts the next send of the session when none is in flight. Safe from any thread. On the
    // session's own worker the send waits until the worker has handled its current round of events;
    // from elsewhere it waits for the write-merging delay when that is on, or else for the end of the
    // round of a worker that calls it; a long queue is sent at once.
    void flush(IoSession* session);
    // Lists the session with its worker, which runs the room notices whose room has come at the end of
    // its round. Safe from any thread.
    void listRoomNotices(IoSession* session);
    // The worker that takes the next session (round-robin), or -1 when there are no workers, and the
    // epoll of a worker (-1 for -1).
    int nextWorker();
    int workerEpoll(int worker) const;

    // Closes the listeners: no connection is taken from now on, while the sessions already open are
    // served on. Returns those sessions, each held, so the list is complete; a later call returns none.
    // Safe from any thread.
    std::vector<SessionRef> stopAccepting();
    // Stops every thread, closes the listeners and ends the sessions still open (tests; the server's
    // acceptors live for the process).
    void stop();

private:
    // One worker thread's epoll; the sessions whose merged sends it owes, in the order of their
    // deadlines (one delay for all, so the order of listing); the sessions whose paused file ranges go
    // on at a tick; and the sessions whose room notices are due. The wake descriptor, in the epoll, is
    // written by other threads when a list gains an earlier deadline, so that the worker takes it.
    struct Worker {
        int epoll = -1;
        int wake = -1;
        std::mutex timerMutex;
        std::deque<std::pair<int64_t, IoSession*>> timers;  // timerMutex: deadline, session
        std::multimap<int64_t, IoSession*> resumes;        // timerMutex: tick, session
        std::vector<IoSession*> roomDue;                    // timerMutex
        std::vector<IoSession*> dueResumes;                 // the worker's own: the resumes it is running
    };
    // What became of a file range's send.
    enum class FileSend { Done, Waiting, Failed };

    void startWorkers();
    bool listenIPv4();
    bool listenIPv6();
    void acceptLoop(int listener);
    // Ends the accept threads and closes the listeners. The caller holds m_acceptMutex.
    void endAcceptingLocked();
    void acceptConnection(int socket, int id, const std::string& remoteAddress);
    void workerLoop(Worker* worker, int chunk);
    // Milliseconds until the worker's first deadline, 0 when it passed, -1 when there is none.
    static int timeUntilDeadline(Worker* worker);
    // Sends what the sessions whose deadlines passed have queued.
    void runDueMerges(Worker* worker);
    // Goes on with the paused file ranges whose pause has passed.
    void runDueResumes(Worker* worker);
    void runRoomNotices(Worker* worker);
    void scheduleMerge(IoSession* session);
    // The paused file range in flight of the session goes on at that tick. The caller holds its mutex.
    void scheduleResumeLocked(IoSession* session, int64_t tick);
    // Drops the session from its worker's lists.
    void forgetTimers(IoSession* session);
    void wakeWorker(Worker* worker);
    // Whether this thread is the worker the session is pinned to, which looks at its lists after
    // every round without being woken.
    bool onOwnWorker(const IoSession* session) const;
    void handleReceive(IoSession* session, uint8_t* chunkBuffer, int chunk);
    void handleSendReady(IoSession* session);
    // Sends what the session has now when no send is in flight.
    void flushNow(IoSession* session);
    // Sends what the session has, the caller holding the session's mutex.
    void sendPendingLocked(IoSession* session);
    // Sends the file range first in the queue until it is done, the socket is full or its piece ends
    // with a pause (both Waiting, with the wake-up arranged), or it fails. The caller holds the mutex.
    FileSend sendFileRangeLocked(IoSession* session);
    // Has the worker called back once the socket takes more; false when that cannot be arranged.
    bool awaitSendReadyLocked(IoSession* session);
    // The session cannot send any more: logged; it ends through its receive side or the idle sweep.
    void logSendFailure(IoSession* session, int error);
    bool registerReceive(IoSession* session);
    void closeSession(IoSession* session);
    // A callback of the session threw: one log line names the peer and the reason, and the session is
    // shut down (its worker then ends it), without the usual close line.
    void failSession(IoSession* session, const char* stage, const char* reason);
    void idleSweepLoop();

    std::vector<std::unique_ptr<Worker>> m_workers;
    std::atomic<unsigned> m_nextWorker{0};
    int m_stopEvent;  // readable once stop() has begun; wakes the workers
    int m_acceptStopEvent;  // readable once accepting ends; wakes the accept threads
    int m_listenerV4 = -1;
    int m_listenerV6 = -1;
    int m_port = 0;
    std::string m_errorText;
    mutable std::mutex m_sessionListMutex;
    std::vector<IoSession*> m_sessions;  // m_sessionListMutex; the sessions currently open
    std::vector<std::thread> m_threads;
    std::mutex m_acceptMutex;
    std::vector<std::thread> m_acceptThreads;  // m_acceptMutex once bind has returned; m_listenerV4 and V6 too
    std::mutex m_stopMutex;
    std::condition_variable m_stopWake;
    bool m_stopping = false;  // m_stopMutex
};
