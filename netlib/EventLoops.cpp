#include "netlib/EventLoops.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "common/ThreadName.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "netlib/NetLog.h"
#include "netlib/NioSocketAcceptor.h"
#include "platform/Clock.h"
#include "platform/UsableProcessors.h"

namespace {

// The most readiness events a loop takes from its epoll in one round (more stay ready for the next), and
// the most merged sends it takes out of its list at once.
constexpr int kEventBatch = 512;

// The loops this thread belongs to and its index among them; null and -1 on other threads. The sessions
// whose sends wait for the end of the current round of this loop.
thread_local const EventLoops* t_loops = nullptr;
thread_local int t_loopIndex = -1;
thread_local std::vector<IoSession*>* t_deferredFlushes = nullptr;
// This thread's loop's list of the sessions to free at the end of its round (Loop::unheld).
thread_local std::vector<IoSession*>* t_unheld = nullptr;
thread_local int64_t t_roundTick = 0;
// Marks the readiness of a loop's wake descriptor (a session's events carry its context, the stop none).
IoSession::IoContext wakeMarker{nullptr, 2};

std::mutex sharedCountMutex;
int sharedCount = 0;  // sharedCountMutex

}  // namespace

int EventLoops::processorCount() { return platform::usableProcessors().count; }

void EventLoops::setSharedCount(int count) {
    std::lock_guard<std::mutex> lock(sharedCountMutex);
    sharedCount = count;
}

EventLoops& EventLoops::shared() {
    // Kept for the process: acceptors, and sessions deleted late, may use it until the very end.
    static EventLoops* const loops = [] {
        std::lock_guard<std::mutex> lock(sharedCountMutex);
        return new EventLoops(sharedCount);
    }();
    return *loops;
}

EventLoops::EventLoops(int count, int64_t keptRangeBytes)
    : m_stopEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_keptRangeBytes(keptRangeBytes, KeptRangeBytes::shareOf(keptRangeBytes), 0) {
    if (count <= 0) count = processorCount();
    if (m_stopEvent == -1) {
        netLog(4, "the event loops could not be made: eventfd failed (%s)", std::strerror(errno));
        return;
    }
    for (int i = 0; i < count; ++i) {
        auto loop = std::make_unique<Loop>();
        loop->epoll = epoll_create1(EPOLL_CLOEXEC);
        loop->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (loop->epoll == -1 || loop->wake == -1) {
            netLog(4, "the event loops could not be made: %s", std::strerror(errno));
            if (loop->epoll != -1) ::close(loop->epoll);
            if (loop->wake != -1) ::close(loop->wake);
            return;
        }
        // Level-triggered and without a session: once signalled it wakes every loop, which then ends.
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        epoll_ctl(loop->epoll, EPOLL_CTL_ADD, m_stopEvent, &event);
        event.data.ptr = &wakeMarker;
        epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &event);
        m_loops.push_back(std::move(loop));
    }
    m_ready = true;
}

void EventLoops::start() {
    if (!m_ready) return;
    std::call_once(m_started, [this] {
        for (int i = 0; i < count(); ++i) {
            m_threads.emplace_back([this, i] { run(i); });
            // Named here, not by the thread itself, so that every loop has its name once start returns
            // (an operator's thread list, top -H, tells the loops apart).
            const std::string name = "event-loop-" + std::to_string(i);
            nameThread(m_threads.back(), name.c_str());
        }
        m_running.store(true, std::memory_order_release);
    });
}

EventLoops::~EventLoops() {
    if (m_stopEvent != -1) {
        const uint64_t one = 1;
        const ssize_t written = ::write(m_stopEvent, &one, sizeof(one));
        (void)written;
    }
    for (std::thread& thread : m_threads) thread.join();
    for (auto& loop : m_loops) {
        ::close(loop->epoll);
        ::close(loop->wake);
    }
    if (m_stopEvent != -1) ::close(m_stopEvent);
}

int EventLoops::next() {
    if (m_loops.empty()) return -1;
    return static_cast<int>(m_next.fetch_add(1, std::memory_order_relaxed) % m_loops.size());
}

int EventLoops::epollOf(int loop) const { return loop < 0 ? -1 : m_loops[static_cast<size_t>(loop)]->epoll; }

EventLoops::Loop& EventLoops::loopOf(const IoSession* session) const {
    return *m_loops[static_cast<size_t>(session->m_loop)];
}

bool EventLoops::watch(LoopWatch& watch, int fd) {
    const int loop = next();
    if (loop < 0) return false;
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        watch.id = m_nextWatchId++;
        m_watches.emplace(watch.id, WatchEntry{&watch});
    }
    watch.fd = fd;
    watch.loop = loop;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = watchEventData(watch.id);
    if (epoll_ctl(epollOf(loop), EPOLL_CTL_ADD, fd, &event) == 0) return true;
    const int error = errno;
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        m_watches.erase(watch.id);
    }
    watch.loop = -1;
    errno = error;
    return false;
}

void EventLoops::unwatch(LoopWatch& watch) {
    if (watch.loop < 0) return;
    epoll_ctl(epollOf(watch.loop), EPOLL_CTL_DEL, watch.fd, nullptr);
    {
        std::unique_lock<std::mutex> lock(m_watchMutex);
        const auto found = m_watches.find(watch.id);
        if (found != m_watches.end() && !found->second.inCallback) {
            m_watches.erase(found);
        } else if (found != m_watches.end()) {
            // A loop took the readiness before the removal and is in the callback now: it drops the entry
            // as the callback returns. A callback ending its own watch, or a loop, does not wait (for
            // itself, or for another loop that might wait for it); nothing else of the loop holds the wait.
            found->second.watch = nullptr;
            if (!onLoop()) {
                const uint64_t id = watch.id;
                m_watchLeft.wait(lock, [&] { return m_watches.count(id) == 0; });
            }
        }
    }
    watch.loop = -1;
}

void EventLoops::suspend(const LoopWatch& watch) {
    if (watch.loop < 0) return;
    epoll_ctl(epollOf(watch.loop), EPOLL_CTL_DEL, watch.fd, nullptr);
}

void EventLoops::resume(const LoopWatch& watch) {
    if (watch.loop < 0) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = watchEventData(watch.id);
    epoll_ctl(epollOf(watch.loop), EPOLL_CTL_ADD, watch.fd, &event);
}

void EventLoops::runWatch(uint64_t id) {
    LoopWatch* watch = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        const auto found = m_watches.find(id);
        // Ended after the loop took its readiness.
        if (found == m_watches.end() || found->second.watch == nullptr) return;
        found->second.inCallback = true;
        watch = found->second.watch;
    }
    const int fd = watch->fd;
    try {
        watch->onReadable();
    } catch (...) {
        netLog(3, "a loop's watched descriptor %d failed: %s", fd, currentExceptionText());
    }
    bool ended = false;
    {
        // The watch may be freed from here on once unwatched: only its entry is touched.
        std::lock_guard<std::mutex> lock(m_watchMutex);
        const auto found = m_watches.find(id);
        found->second.inCallback = false;
        if (found->second.watch == nullptr) {
            m_watches.erase(found);
            ended = true;
        }
    }
    if (ended) m_watchLeft.notify_all();
}

bool EventLoops::onLoop() const { return t_loops == this; }

bool EventLoops::onOwnLoop(const IoSession* session) const {
    return t_loops == this && t_loopIndex == session->m_loop;
}

void EventLoops::deferFlush(IoSession* session) {
    if (!session->m_flushDeferred.exchange(true)) t_deferredFlushes->push_back(session);
}

uint64_t EventLoops::roundOfThisLoop() {
    if (t_loops == nullptr) return 0;
    return t_loops->m_loops[static_cast<size_t>(t_loopIndex)]->rounds.load(std::memory_order_relaxed) + 1;
}

int64_t EventLoops::tickOfRound() { return t_loops == nullptr ? platform::nowMs() : t_roundTick; }

void EventLoops::run(int index) {
    Loop& loop = *m_loops[static_cast<size_t>(index)];
    // One receive area per loop, handed to the decoders as it is: an idle session holds no receive
    // buffer at all, and a receive costs no allocation or copy before decoding.
    IoBuffer received;
    std::vector<IoSession*> deferredFlushes;
    t_loops = this;
    t_loopIndex = index;
    t_deferredFlushes = &deferredFlushes;
    t_unheld = &loop.unheld;
    epoll_event events[kEventBatch];
    bool stopping = false;
    while (!stopping) {
        const int ready = epoll_wait(loop.epoll, events, kEventBatch, timeUntilDue(loop));
        t_roundTick = platform::nowMs();
        for (int i = 0; i < ready && !stopping; ++i) {
            if (isWatchEvent(events[i].data.u64)) {
                runWatch(events[i].data.u64 >> 1);
                continue;
            }
            auto* context = static_cast<IoSession::IoContext*>(events[i].data.ptr);
            if (context == nullptr) {
                stopping = true;
                continue;
            }
            if (context == &wakeMarker) {
                uint64_t count = 0;
                const ssize_t drained = ::read(loop.wake, &count, sizeof(count));
                (void)drained;
                continue;
            }
            handleSessionEvent(loop, *context->session, events[i].events, received);
        }
        runBatchedReads(loop, received);
        // Room notices run before the round's sends, so that what they queue goes out with the rest.
        runRoomNotices(loop);
        runDueSends(loop);
        // What the round queued goes out now, one send per session. The sessions listed are this loop's,
        // and one that ended meanwhile was taken off the list (forget).
        for (size_t i = 0; i < deferredFlushes.size(); ++i) {
            IoSession* session = deferredFlushes[i];
            session->m_flushDeferred.store(false);
            session->flushNow();
        }
        deferredFlushes.clear();
        runDueMerges(loop);
        runDueResumes(loop);
        freeUnheld(loop);
        loop.rounds.fetch_add(1);
        if (m_roundWaiters.load() > 0) {
            std::lock_guard<std::mutex> lock(m_roundMutex);
            m_roundEnded.notify_all();
        }
    }
    freeUnheld(loop);
    t_loops = nullptr;
    t_loopIndex = -1;
    t_deferredFlushes = nullptr;
    t_unheld = nullptr;
}

void EventLoops::freeUnheld(Loop& loop) {
    loop.endedThisRound.clear();  // may let go of some for the last time, which lists them in `unheld`
    for (IoSession* session : loop.unheld) delete session;
    loop.unheld.clear();
}

void EventLoops::freeAfterRound(IoSession* session) {
    // Compared, not followed: the session's loops may have gone before its last holder let go.
    if (t_loops == session->m_loops && t_loopIndex == session->m_loop) {
        t_unheld->push_back(session);
    } else {
        delete session;
    }
}

int EventLoops::timeUntilDue(Loop& loop) {
    if (!loop.batchedReads.waiting()) return timeUntilDeadline(loop, true);
    // A loop with publishers wakes for their turns, at most an interval apart. The merged sends (live
    // media, which has waited its merge already) go out with the first turn after their deadline rather
    // than waking the loop once more in between: a wake-up for each deadline would cost about what the
    // merging saves.
    const int turn = loop.batchedReads.msUntilTurn(BatchedReads::Clock::now());
    const int deadline = timeUntilDeadline(loop, false);
    return deadline == -1 ? turn : std::min(deadline, turn);
}

void EventLoops::handleSessionEvent(Loop& loop, IoSession& session, uint32_t fired, IoBuffer& received) {
    // One registration reports both sides: the receive side first, which ends the session on a hang-up
    // (its send then finds it ended), then room to send.
    const bool receiveSide = (fired & ~static_cast<uint32_t>(EPOLLOUT)) != 0;
    const bool sendSide = (fired & EPOLLOUT) != 0;
    if (!session.readsInBatches()) {
        if (receiveSide) receive(&session, received);
    } else if (session.takeOneShotReport(receiveSide)) {
        // Reported once: it waits for its turn.
        loop.batchedReads.setAside(&session);
    } else if (receiveSide) {
        // A paused or closed one was reported for its end, which is handled at once; one that is only
        // draining is watched again for the rest (below).
        receive(&session, received);
    }
    if (sendSide) {
        try {
            session.handleSendReady();
        } catch (...) {
            session.getAcceptor()->failSession(&session, "sending", currentExceptionText());
        }
    }
    if (session.readsInBatches()) session.watchAgainAfterReport();
}

bool EventLoops::receive(IoSession* session, IoBuffer& received) {
    NioSocketAcceptor* acceptor = session->getAcceptor();
    // An exception from a decoder or handler (a failed allocation, a library error) ends that session
    // only; the loop goes on serving every other one.
    try {
        return acceptor->handleReceive(session, received, acceptor->receiveChunkBytes());
    } catch (...) {
        acceptor->failSession(session, "receiving", currentExceptionText());
        return false;
    }
}

bool EventLoops::receiveTurn(IoSession* session, IoBuffer& received) {
    const int64_t before = session->getBytesReceived();
    const int64_t chunk = session->getAcceptor()->receiveChunkBytes();
    int64_t last = before;
    bool hadBytes = false;
    while (receive(session, received)) {
        hadBytes = true;
        // A paused session (its protocol holds as much as it may) waits for its resume, and a closed one
        // is ended by its next read, as after a turn of one read.
        if (session->isReceivePaused() || session->isClosed()) break;
        const int64_t now = session->getBytesReceived();
        if (now - before >= kBatchedTurnBytes) break;
        // A read that did not fill its chunk found the socket empty: one more would cost a call and find
        // nothing, and what comes meanwhile is read in the next turn (the session stays listed).
        if (now - last < chunk) break;
        last = now;
    }
    return hadBytes;
}

void EventLoops::runBatchedReads(Loop& loop, IoBuffer& received) {
    // The clock is read only when a session waits: a loop without publishers reads nothing but its epoll.
    if (!loop.batchedReads.waiting()) return;
    loop.batchedReads.takeSlice(BatchedReads::Clock::now(), loop.slice);
    for (IoSession* session : loop.slice) {
        // A paused session is not read: it is registered for its end alone until it is resumed.
        if (session->isReceivePaused()) {
            loop.batchedReads.release(session);
        } else if (!loop.batchedReads.keepAfterRead(session, receiveTurn(session, received))) {
            session->watchReceiveAgain();
        }
    }
    loop.slice.clear();
}

int EventLoops::timeUntilDeadline(Loop& loop, bool withMerges) {
    std::lock_guard<std::mutex> lock(loop.timerMutex);
    loop.mergesWaitForTurn = !withMerges;
    if (!loop.roomDue.empty() || !loop.sendsDue.empty()) return 0;
    int64_t first = -1;
    if (withMerges && !loop.merges.empty()) first = loop.merges.front().first;
    if (!loop.resumes.empty() && (first == -1 || loop.resumes.begin()->first < first)) {
        first = loop.resumes.begin()->first;
    }
    if (first == -1) return -1;
    const int64_t wait = first - platform::nowMs();
    return wait <= 0 ? 0 : static_cast<int>(wait);
}

std::vector<IoSession*> EventLoops::takeListed(Loop& loop, std::vector<IoSession*>& list,
                                               std::atomic<bool> IoSession::*listedFlag) {
    std::vector<IoSession*> listed;
    {
        std::lock_guard<std::mutex> lock(loop.timerMutex);
        listed.swap(list);
    }
    // Cleared before the caller runs them: what comes up meanwhile lists the session again.
    for (IoSession* session : listed) (session->*listedFlag).store(false);
    return listed;
}

void EventLoops::runRoomNotices(Loop& loop) {
    for (IoSession* session : takeListed(loop, loop.roomDue, &IoSession::m_roomListed)) {
        for (auto& notice : session->takeDueRoomNotices()) {
            try {
                notice.second();
            } catch (...) {
                session->getAcceptor()->failSession(session, "a room notice of", currentExceptionText());
            }
        }
    }
}

void EventLoops::runDueSends(Loop& loop) {
    for (IoSession* session : takeListed(loop, loop.sendsDue, &IoSession::m_sendListed)) session->flushNow();
}

void EventLoops::runDueMerges(Loop& loop) {
    // Taken out under the lock and sent without it: a send must not hold up the writers listing more.
    IoSession* due[kEventBatch];
    for (;;) {
        int count = 0;
        {
            std::lock_guard<std::mutex> lock(loop.timerMutex);
            // The clock is read only when something is listed: an idle round reads nothing but its epoll.
            const int64_t now = loop.merges.empty() ? 0 : platform::nowMs();
            while (count < kEventBatch && !loop.merges.empty() && loop.merges.front().first <= now) {
                due[count++] = loop.merges.front().second;
                loop.merges.pop_front();
            }
        }
        for (int i = 0; i < count; ++i) {
            // Cleared first: what is queued after the send took the queue lists the session again.
            due[i]->m_mergeScheduled.store(false);
            due[i]->flushNow();
        }
        if (count < kEventBatch) return;
    }
}

void EventLoops::runDueResumes(Loop& loop) {
    // What is due now, taken out at once: a range that gives its turn back lists itself again at once,
    // and must wait for the next round rather than be taken again here.
    std::vector<IoSession*>& due = loop.dueResumes;
    {
        std::lock_guard<std::mutex> lock(loop.timerMutex);
        const int64_t now = loop.resumes.empty() ? 0 : platform::nowMs();
        while (!loop.resumes.empty() && loop.resumes.begin()->first <= now) {
            due.push_back(loop.resumes.begin()->second);
            due.back()->m_resumeAt = -1;
            loop.resumes.erase(loop.resumes.begin());
        }
    }
    // Ended sessions were taken off the list (forget), so these are still open or only shut down.
    for (IoSession* session : due) session->handleSendReady();
    due.clear();
}

void EventLoops::wake(Loop& loop) {
    const uint64_t one = 1;
    const ssize_t written = ::write(loop.wake, &one, sizeof(one));
    (void)written;
}

void EventLoops::listMerge(IoSession* session, int64_t deadline) {
    Loop& loop = loopOf(session);
    bool wasEmpty;
    bool waitsForTurn;
    {
        std::lock_guard<std::mutex> lock(loop.timerMutex);
        if (session->m_forgotten) return;
        wasEmpty = loop.merges.empty();
        waitsForTurn = loop.mergesWaitForTurn;
        loop.merges.emplace_back(deadline, session);
    }
    // A loop with deadlines listed wakes for the first of them, which is never later than this one, and
    // one whose merged sends wait for its next turn wakes for that.
    if (wasEmpty && !waitsForTurn && !onOwnLoop(session)) wake(loop);
}

void EventLoops::listResume(IoSession* session, int64_t tick) {
    Loop& loop = loopOf(session);
    bool first;
    {
        std::lock_guard<std::mutex> lock(loop.timerMutex);
        if (session->m_forgotten) return;
        first = loop.resumes.empty() || tick < loop.resumes.begin()->first;
        loop.resumes.emplace(tick, session);
        session->m_resumeAt = tick;
    }
    if (first && !onOwnLoop(session)) wake(loop);
}

void EventLoops::listRoomNotices(IoSession* session) {
    if (session->m_loop < 0 || session->m_roomListed.exchange(true)) return;
    Loop& loop = loopOf(session);
    {
        std::lock_guard<std::mutex> lock(loop.timerMutex);
        if (session->m_forgotten) return;
        loop.roomDue.push_back(session);
    }
    if (!onOwnLoop(session)) wake(loop);
}

void EventLoops::listSend(IoSession* session) {
    if (session->m_loop < 0 || session->m_sendListed.exchange(true)) return;
    Loop& loop = loopOf(session);
    bool first;
    {
        std::lock_guard<std::mutex> lock(loop.timerMutex);
        if (session->m_forgotten) return;
        first = loop.sendsDue.empty();
        loop.sendsDue.push_back(session);
    }
    if (first && !onOwnLoop(session)) wake(loop);
}

void EventLoops::forget(IoSession* session) {
    if (session->m_loop < 0) return;
    Loop& loop = loopOf(session);
    // A session ends on its own loop, whose list of the round's sends and of batched reads it may be on,
    // and which may name it again before the round ends.
    if (onOwnLoop(session)) {
        loop.endedThisRound.emplace_back(session);
        if (session->m_flushDeferred.load()) {
            t_deferredFlushes->erase(std::remove(t_deferredFlushes->begin(), t_deferredFlushes->end(), session),
                                     t_deferredFlushes->end());
            session->m_flushDeferred.store(false);
        }
        loop.batchedReads.drop(session);
    }
    std::lock_guard<std::mutex> lock(loop.timerMutex);
    session->m_forgotten = true;
    if (session->m_sendListed.load()) {
        loop.sendsDue.erase(std::remove(loop.sendsDue.begin(), loop.sendsDue.end(), session), loop.sendsDue.end());
        session->m_sendListed.store(false);
    }
    if (session->m_mergeScheduled.load()) {
        auto listed = [session](const std::pair<int64_t, IoSession*>& merge) { return merge.second == session; };
        loop.merges.erase(std::remove_if(loop.merges.begin(), loop.merges.end(), listed), loop.merges.end());
    }
    if (session->m_resumeAt != -1) {
        auto range = loop.resumes.equal_range(session->m_resumeAt);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == session) {
                loop.resumes.erase(it);
                break;
            }
        }
        session->m_resumeAt = -1;
    }
    if (session->m_roomListed.load()) {
        loop.roomDue.erase(std::remove(loop.roomDue.begin(), loop.roomDue.end(), session), loop.roomDue.end());
    }
}

void EventLoops::waitForRounds() {
    if (onLoop() || !m_running.load(std::memory_order_acquire)) return;
    std::vector<uint64_t> started;
    for (auto& loop : m_loops) started.push_back(loop->rounds.load(std::memory_order_acquire));
    m_roundWaiters.fetch_add(1);
    // Woken, a loop that waits in epoll ends a round at once; one in a round ends it.
    for (auto& loop : m_loops) wake(*loop);
    {
        std::unique_lock<std::mutex> lock(m_roundMutex);
        m_roundEnded.wait(lock, [&] {
            for (size_t i = 0; i < m_loops.size(); ++i) {
                if (m_loops[i]->rounds.load() == started[i]) return false;
            }
            return true;
        });
    }
    m_roundWaiters.fetch_sub(1);
}
