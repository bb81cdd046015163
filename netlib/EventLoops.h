#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/MemoryBudget.h"
#include "netlib/BatchedReads.h"
#include "netlib/DescriptorShortage.h"
#include "netlib/IoSession.h"
#include "netlib/KeptRangeBytes.h"
#include "netlib/SessionRef.h"

// A descriptor that is no session's, watched by one of the loops: a port's listening socket, its idle
// sweep's timer. `onReadable` runs on that loop whenever the descriptor is readable (level-triggered),
// never on two threads at once; like every callback of a loop it must not block.
struct LoopWatch {
    explicit LoopWatch(std::function<void()> callback) : onReadable(std::move(callback)) {}
    LoopWatch(const LoopWatch&) = delete;
    LoopWatch& operator=(const LoopWatch&) = delete;

    std::function<void()> onReadable;
    int fd = -1;
    int loop = -1;
    // What the loops know the watch by (EventLoops::watch): a readiness a loop took before the watch
    // ended finds no watch under it, rather than a freed one.
    uint64_t id = 0;
};

// The event loops of the process, shared by every listening port: one thread per loop, each with its own
// epoll, so that one wake-up takes the ready sockets of every port at once and no port keeps threads of
// its own waiting. A session stays on the loop it was given (round-robin), so the callbacks of one session
// never overlap: its receive readiness is level-triggered (one-shot for a session read in batches, see
// below) and reported again only after its callbacks have returned. Each loop also keeps, for its
// sessions, the merged sends owed (in the order of their deadlines, one delay for all), the paused file
// ranges that go on at a tick and the room notices that are due; its wake descriptor is written by other
// threads when a list gains an earlier deadline. A session's socket is written by its own loop only: what
// the loop's callbacks queue is sent at the end of the round, one send per session; live media that
// other threads queue (a stream fanning a message out from the publisher's loop) is merged on the
// session's loop's timer, and anything else they queue (a reply made by a job on a pool) is listed with
// that loop, which is woken to send it at once.
//
// The loop hands each receive event to the session's acceptor (NioSocketAcceptor), which does the
// receiving and closing, and each send event to the session, which sends; an exception from those ends
// that session only.
//
// Batched reads: a session read in batches (IoSession::readInBatches, an encoder's) is read in the loop's
// turns for such sessions, at most one every kBatchedReadMs (BatchedReads): epoll reports its bytes once,
// the loop sets them aside until the turn, and reads every such session of the loop in the turn, several
// per wake-up and several messages per read, each until its socket is empty (or kBatchedTurnBytes), so
// that whatever the port's read chunk an encoder is read as fast as it sends. Nothing else waits for
// them: the loop serves every other descriptor as it comes, waiting for events no longer than until its
// next turn (or deadline), and never sleeps.
class EventLoops {
public:
    // The least time from one turn of the batched reads to the next (see above): well inside the
    // latency that players of live media have anyway.
    static constexpr int kBatchedReadMs = 25;
    // The most bytes a session's turn takes from its socket (a turn reads until the socket is empty,
    // one read chunk at a time): a 50 Mbit/s encoder sends about 160 KB an interval, and even the
    // smallest read chunk keeps up with it; the bound keeps one sender from holding up the others of
    // its turn.
    static constexpr int64_t kBatchedTurnBytes = 1 << 20;

    // `count` loops; 0 or less: processorCount(). Their threads start with start(). Their sessions' file
    // ranges keep at most `keptRangeBytes` of what their sockets did not take (KeptRangeBytes).
    explicit EventLoops(int count, int64_t keptRangeBytes = KeptRangeBytes::kBudgetBytes);
    // Ends the loops. Every acceptor that uses them has stopped before.
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    // The loops of the server's ports, made at the first call and kept for the process.
    static EventLoops& shared();
    // How many loops shared() makes (0: processorCount()); only before its first call.
    static void setSharedCount(int count);
    // As many as the processors the process can keep busy (platform::usableProcessors: its affinity,
    // bounded by its cgroup's CPU quota).
    static int processorCount();

    // Whether the loops' epolls were made.
    bool ready() const { return m_ready; }
    // Starts the loops' threads, once; an acceptor does as it binds its port. Until then sessions can be
    // made (tests of a session alone) but nothing runs their events.
    void start();
    int count() const { return static_cast<int>(m_loops.size()); }
    // The loop that takes the next session (round-robin), or -1 when there are none, and its epoll.
    int next();
    int epollOf(int loop) const;

    // Lists the session's merged send, due at `deadline`, with its loop.
    void listMerge(IoSession* session, int64_t deadline);
    // The paused file range in flight of the session goes on at that tick. The caller holds its mutex.
    void listResume(IoSession* session, int64_t tick);
    // Lists the session with its loop, which runs its room notices whose room has come at the end of
    // its round.
    void listRoomNotices(IoSession* session);
    // Lists the session with its loop, which sends what it has queued at the end of its round (woken for
    // it when it waits).
    void listSend(IoSession* session);
    // Drops the session from its loop's lists for good: nothing lists it with the loop again. On the
    // session's own loop (where sessions end), holds it until the loop's round ends.
    void forget(IoSession* session);
    // Frees the ended session that nobody holds any more (IoSession::endLife, the last SessionRef): on
    // its own loop at the end of the round, which may still name it; on any other thread at once, since
    // the loop held the session until the round it ended in was over (forget) and names it no more.
    // Static: a holder may let go after the loops of a test have gone.
    static void freeAfterRound(IoSession* session);

    // Watches `fd` on the next loop (round-robin); false when epoll refuses it.
    bool watch(LoopWatch& watch, int fd);
    // Ends the watch: once it returns, its callback is not running and never runs again, and its owner
    // may free it. From a thread that is not a loop, which waits only while a loop is inside this watch's
    // callback (never for a loop busy with anything else, such as a send held by its disk), or from the
    // watch's own callback.
    void unwatch(LoopWatch& watch);
    // Takes the watched descriptor out of its loop's epoll, and puts it back: the watch stays, and only
    // its readiness is not reported meanwhile. From any thread while the watch lasts.
    void suspend(const LoopWatch& watch);
    void resume(const LoopWatch& watch);

    // Whether this thread is one of these loops, and whether it is the session's own.
    bool onLoop() const;
    bool onOwnLoop(const IoSession* session) const;
    // Whether the loops' threads run (start() has been called).
    bool running() const { return m_running.load(std::memory_order_acquire); }
    // Lists the session for a send at the end of this loop's round; the caller is the session's loop.
    static void deferFlush(IoSession* session);
    // The number of the round this thread's loop is in, counted from 1 (the callbacks and room notices
    // of one round see one number); 0 on a thread that is no loop.
    static uint64_t roundOfThisLoop();
    // The clock as this thread's loop read it when its wait ended; the clock itself on a thread that is
    // no loop. A loop's callbacks stamp what they do (a session's last input or output, the tick of an
    // entry queued) with it: one read of the clock a round rather than several a request, at most a
    // round old.
    static int64_t tickOfRound();

    // Returns once every loop has ended the round it was in: no event a loop took before the call is
    // still being handled. At once on a loop (it would wait for itself) and before start().
    void waitForRounds();

    // What the ports on these loops do together while descriptors run short.
    DescriptorShortage& shortage() { return m_shortage; }
    // The budget of the bytes that their sessions' file ranges read and their sockets did not take yet,
    // shared out by address (KeptRangeBytes).
    MemoryBudget& keptRangeBytes() { return m_keptRangeBytes; }

private:
    struct Loop {
        int epoll = -1;
        int wake = -1;
        std::mutex timerMutex;
        std::deque<std::pair<int64_t, IoSession*>> merges;  // timerMutex: deadline, session
        std::multimap<int64_t, IoSession*> resumes;        // timerMutex: tick, session
        std::vector<IoSession*> roomDue;                    // timerMutex
        std::vector<IoSession*> sendsDue;                   // timerMutex: sends other threads asked for
        // timerMutex: the loop's wait ends at its next turn of batched reads, which the merges wait for
        bool mergesWaitForTurn = false;
        std::vector<IoSession*> dueResumes;                 // the loop's own: the resumes it is running
        // The loop's own: the sessions read in batches waiting for their turn, and the slice of a turn
        // being read.
        BatchedReads batchedReads{std::chrono::milliseconds(kBatchedReadMs)};
        std::vector<IoSession*> slice;
        // The loop's own: the sessions that ended in the current round, held until it ends. What the
        // round does after a session's end may still name it (the read that ended it returns to the turn
        // of batched reads; the room to send reported with it follows).
        std::vector<SessionRef> endedThisRound;
        // The loop's own: the ended sessions let go of for the last time on the loop, freed as the round
        // ends.
        std::vector<IoSession*> unheld;
        std::atomic<uint64_t> rounds{0};                    // rounds ended
    };

    // What a watched descriptor is registered with: its watch's id, told apart from the sessions' and
    // the wake descriptors' contexts (aligned pointers) by its lowest bit.
    static uint64_t watchEventData(uint64_t id) { return id << 1 | 1; }
    static bool isWatchEvent(uint64_t data) { return (data & 1) != 0; }
    // On the watch's loop: runs the callback of the watch with that id, unless it has ended.
    void runWatch(uint64_t id);

    void run(int index);
    // Milliseconds until the loop's first deadline, 0 when it passed, -1 when there is none; the merged
    // sends' deadlines only `withMerges`.
    static int timeUntilDeadline(Loop& loop, bool withMerges);
    // How long the loop's wait for events may last: until its first deadline or its next turn of batched
    // reads, whichever comes first; -1 when it has neither. While a turn is set, the merged sends wait
    // for it (see timeUntilDue in EventLoops.cpp).
    static int timeUntilDue(Loop& loop);
    // A readiness of the session's socket (`fired`, epoll's events): its receive side (read now, or set
    // aside for the loop's turns when read in batches), then room for its waiting send.
    static void handleSessionEvent(Loop& loop, IoSession& session, uint32_t fired, IoBuffer& received);
    // Hands the session's receive readiness to its acceptor; whether bytes came. An exception from a
    // decoder or handler ends that session only.
    static bool receive(IoSession* session, IoBuffer& received);
    // A batched session's turn: reads until a read finds the socket empty or does not fill its chunk,
    // the session pauses or ends, or kBatchedTurnBytes have come; whether bytes came.
    static bool receiveTurn(IoSession* session, IoBuffer& received);
    // The next slice of the turn of the sessions read in batches, when a turn is due or being read: each
    // is read (receiveTurn), and kept for the next turn unless it has stayed quiet
    // (BatchedReads::keepAfterRead), else watched again.
    static void runBatchedReads(Loop& loop, IoBuffer& received);
    // Takes the sessions of one of the loop's lists out and clears their flag of being on it.
    static std::vector<IoSession*> takeListed(Loop& loop, std::vector<IoSession*>& list,
                                              std::atomic<bool> IoSession::*listedFlag);
    void runRoomNotices(Loop& loop);
    void runDueSends(Loop& loop);
    void runDueMerges(Loop& loop);
    void runDueResumes(Loop& loop);
    // The end of the round: the sessions that ended in it are let go of, and those nobody holds freed.
    static void freeUnheld(Loop& loop);
    void wake(Loop& loop);
    Loop& loopOf(const IoSession* session) const;

    std::vector<std::unique_ptr<Loop>> m_loops;
    std::once_flag m_started;
    std::vector<std::thread> m_threads;  // complete once m_started has passed
    std::atomic<unsigned> m_next{0};
    int m_stopEvent = -1;  // readable once the loops are to end
    bool m_ready = false;
    std::atomic<bool> m_running{false};  // start() has started the threads
    std::mutex m_roundMutex;
    std::condition_variable m_roundEnded;
    std::atomic<int> m_roundWaiters{0};
    DescriptorShortage m_shortage;
    MemoryBudget m_keptRangeBytes;
    // The watches by id, and whether a loop is inside the callback of each: unwatch waits for that loop
    // alone. A watch that ended while its callback ran stays listed, without its pointer, until the
    // callback has returned.
    struct WatchEntry {
        LoopWatch* watch;  // null once unwatched
        bool inCallback = false;
    };
    std::mutex m_watchMutex;
    std::condition_variable m_watchLeft;
    std::map<uint64_t, WatchEntry> m_watches;  // m_watchMutex
    uint64_t m_nextWatchId = 1;                 // m_watchMutex
};
