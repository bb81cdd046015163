#include "netlib/NioSocketAcceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "netlib/IoBuffer.h"
#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "netlib/NetLog.h"
#include "netlib/OpenedFile.h"
#include "netlib/ProtocolDecoder.h"
#include "netlib/SessionRef.h"
#include "platform/Clock.h"

namespace {

constexpr int listenBacklog = 64;
constexpr int receiveKind = 0;
// The most queued entries one gathering send takes (each gives at most two parts).
constexpr int sendBatch = 64;
// A session whose queue holds this many bytes is sent at once rather than at the end of the round: a
// worker delivering a large message to many sessions must not hold all their copies at once.
constexpr int deferLimitBytes = 16384;
// The most readiness events a worker takes from its epoll in one round.
constexpr int eventBatch = 64;

// The sessions whose sends wait for the end of the current round of this worker thread, the acceptor
// whose worker it is (only its own sessions wait) and the worker's index; null and -1 on other threads.
thread_local std::vector<IoSession*>* t_deferredFlushes = nullptr;
thread_local const NioSocketAcceptor* t_workerAcceptor = nullptr;
thread_local int t_workerIndex = -1;
// Marks the readiness of a worker's wake descriptor (a session's events carry its context, a stop none).
IoSession::IoContext wakeMarker{nullptr, 2};

int processorCount() {
    static const int count = [] {
        unsigned int found = std::thread::hardware_concurrency();
        return found == 0 ? 1 : static_cast<int>(found);
    }();
    return count;
}

// The peer address as the administration and the logs show it: IPv4 in dotted decimal; IPv6 as eight
// groups of two bytes, each byte in lowercase hexadecimal without padding ("00:...:01" for loopback).
std::string addressText(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text));
        return text;
    }
    const auto* bytes = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr;
    std::string text;
    char group[8];
    for (int i = 0; i < 16; i += 2) {
        std::snprintf(group, sizeof(group), "%x%x", bytes[i], bytes[i + 1]);
        if (i > 0) {
            text += ':';
        }
        text += group;
    }
    return text;
}

void applyBufferSizes(int socket, int receiveSize, int sendSize) {
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveSize, sizeof(receiveSize));
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof(sendSize));
}

}  // namespace

NioSocketAcceptor::NioSocketAcceptor()
    : m_stopEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_acceptStopEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_stopEvent == -1 || m_acceptStopEvent == -1) {
        netLog(4, "Error occurred while creating IOCP: %d.", errno);
        return;
    }
    for (int i = 0; i < processorCount() * 2; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->epoll = epoll_create1(EPOLL_CLOEXEC);
        worker->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (worker->epoll == -1 || worker->wake == -1) {
            netLog(4, "Error occurred while creating IOCP: %d.", errno);
            if (worker->epoll != -1) ::close(worker->epoll);
            if (worker->wake != -1) ::close(worker->wake);
            break;
        }
        // Level-triggered and without a session: once signalled it wakes every worker, which then ends.
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        epoll_ctl(worker->epoll, EPOLL_CTL_ADD, m_stopEvent, &event);
        event.data.ptr = &wakeMarker;
        epoll_ctl(worker->epoll, EPOLL_CTL_ADD, worker->wake, &event);
        m_workers.push_back(std::move(worker));
    }
}

NioSocketAcceptor::~NioSocketAcceptor() {
    stop();
    for (auto& worker : m_workers) {
        ::close(worker->epoll);
        ::close(worker->wake);
    }
    for (int event : {m_stopEvent, m_acceptStopEvent}) {
        if (event != -1) ::close(event);
    }
}

int NioSocketAcceptor::sessionCount() const {
    std::lock_guard<std::mutex> lock(m_sessionListMutex);
    return static_cast<int>(m_sessions.size());
}

bool NioSocketAcceptor::bind(int port) {
    m_port = port;
    // A peer that resets the connection must not kill the process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (m_stopEvent == -1 || m_acceptStopEvent == -1 || static_cast<int>(m_workers.size()) != processorCount() * 2) {
        return false;
    }
    startWorkers();
    bool ipv4 = listenIPv4();
    bool ipv6 = listenIPv6();
    std::printf(ipv4 ? "bind v4 success %d\n" : "bind v4 fail %d\n", port);
    std::fflush(stdout);
    if (!ipv4 && !ipv6) {
        return false;
    }
    m_threads.emplace_back([this] { idleSweepLoop(); });
    return true;
}

void NioSocketAcceptor::startWorkers() {
    int chunk = readChunk > 0 ? readChunk : 10240;
    writeMergeDelayMs = std::clamp(writeMergeDelayMs, 0, kMaxWriteMergeDelayMs);
    for (auto& worker : m_workers) {
        Worker* own = worker.get();
        m_threads.emplace_back([this, own, chunk] { workerLoop(own, chunk); });
    }
}

bool NioSocketAcceptor::listenIPv4() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener == -1) {
        m_errorText = "error when bind port";
        return false;
    }
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        m_errorText = "error when bind port";
        ::close(listener);
        return false;
    }
    if (listen(listener, listenBacklog) != 0) {
        m_errorText = "error when starting to listen";
        ::close(listener);
        return false;
    }
    m_listenerV4 = listener;
    m_acceptThreads.emplace_back([this, listener] { acceptLoop(listener); });
    return true;
}

bool NioSocketAcceptor::listenIPv6() {
    int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener == -1) {
        return false;
    }
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // IPv4 has its own listener; this one must not claim the IPv4 port too.
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* resolved = nullptr;
    std::string service = std::to_string(m_port);
    bool ok = false;
    if (getaddrinfo("::", service.c_str(), &hints, &resolved) != 0 || resolved == nullptr) {
        m_errorText = "error when getaddrinfo";
    } else if (::bind(listener, resolved->ai_addr, resolved->ai_addrlen) != 0) {
        m_errorText = "error when bind";
    } else if (listen(listener, listenBacklog) != 0) {
        m_errorText = "error when starting to listen";
    } else {
        ok = true;
    }
    if (resolved != nullptr) {
        freeaddrinfo(resolved);
    }
    if (!ok) {
        ::close(listener);
        return false;
    }
    m_listenerV6 = listener;
    m_acceptThreads.emplace_back([this, listener] { acceptLoop(listener); });
    return true;
}

void NioSocketAcceptor::acceptLoop(int listener) {
    int nextId = 1;
    pollfd waits[2] = {{listener, POLLIN, 0}, {m_acceptStopEvent, POLLIN, 0}};
    for (;;) {
        if (poll(waits, 2, -1) < 0 && errno != EINTR) {
            continue;
        }
        if (waits[1].revents != 0) {
            return;
        }
        if ((waits[0].revents & POLLIN) == 0) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof(peer);
        int socket = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket == -1) {
            continue;
        }
        bool full;
        {
            std::lock_guard<std::mutex> lock(m_sessionListMutex);
            full = static_cast<int>(m_sessions.size()) >= maxSessions;
        }
        if (full) {
            ::close(socket);
            netLog(4, "exceed the max socket %d on port %d", maxSessions, m_port);
            continue;
        }
        try {
            acceptConnection(socket, nextId++, addressText(peer));
        } catch (...) {
            // Only the allocation of the session itself gets here; a failed handler call is handled inside.
            ::close(socket);
            netLog(3, "a connection on port %d could not be taken on: %s", m_port, currentExceptionText());
        }
    }
}

void NioSocketAcceptor::acceptConnection(int socket, int id, const std::string& remoteAddress) {
    applyBufferSizes(socket, receiveBufferSize, sendBufferSize);
    auto* session = new IoSession(socket, this, id, remoteAddress, m_port);
    if (handler != nullptr) {
        session->setHandler(handler);
        try {
            handler->sessionCreated(session);
        } catch (...) {
            // Listed all the same, so that its worker ends it the usual way (sessionClosed included).
            failSession(session, "setting up", currentExceptionText());
        }
    }
    int listed;
    {
        std::lock_guard<std::mutex> lock(m_sessionListMutex);
        m_sessions.push_back(session);
        listed = static_cast<int>(m_sessions.size());
    }
    if (remoteAddress != "127.0.0.1") {
        netLog(2, "Accepted a new client %s  socket %d on port %d, the live session size is %d",
               remoteAddress.c_str(), socket, m_port, listed);
    }
    // The first receive: from here on the workers own the session's receive side.
    if (!registerReceive(session)) {
        int error = errno;
        netLog(2, "WASRecv Error 2:  ip %s socket %d on port %d,  lasterror is %d", remoteAddress.c_str(), socket,
               m_port, error);
        // No receive will ever complete for this session, so it is ended here rather than left listed.
        closeSession(session);
    }
}

int NioSocketAcceptor::nextWorker() {
    // An acceptor without workers (it could not create them) never registers a session.
    if (m_workers.empty()) {
        return -1;
    }
    return static_cast<int>(m_nextWorker.fetch_add(1, std::memory_order_relaxed) % m_workers.size());
}

int NioSocketAcceptor::workerEpoll(int worker) const {
    return worker < 0 ? -1 : m_workers[static_cast<size_t>(worker)]->epoll;
}

bool NioSocketAcceptor::registerReceive(IoSession* session) {
    epoll_event event{};
    event.events = receiveEvents;
    event.data.ptr = &session->m_receiveContext;
    session->m_receiveHandOver.fetch_add(1, std::memory_order_release);
    // The readiness registered here can reach the worker before epoll_ctl returns, and the worker may
    // end the session and close the descriptor. closeSession takes the session mutex before closing,
    // so holding it here puts this use of the descriptor before the close in the program's own order,
    // not only in the kernel's (which the thread checker cannot see).
    std::lock_guard<std::mutex> lock(session->m_mutex);
    return session->m_epoll != -1 && epoll_ctl(session->m_epoll, EPOLL_CTL_ADD, session->m_socket, &event) == 0;
}

void NioSocketAcceptor::workerLoop(Worker* worker, int chunk) {
    // One receive area per worker: an idle session holds no receive buffer at all.
    std::vector<uint8_t> chunkBuffer(static_cast<size_t>(chunk));
    std::vector<IoSession*> deferredFlushes;
    t_deferredFlushes = &deferredFlushes;
    t_workerAcceptor = this;
    for (size_t i = 0; i < m_workers.size(); ++i) {
        if (m_workers[i].get() == worker) t_workerIndex = static_cast<int>(i);
    }
    epoll_event events[eventBatch];
    bool stopping = false;
    while (!stopping) {
        int ready = epoll_wait(worker->epoll, events, eventBatch, timeUntilDeadline(worker));
        for (int i = 0; i < ready && !stopping; ++i) {
            auto* context = static_cast<IoSession::IoContext*>(events[i].data.ptr);
            if (context == nullptr) {
                stopping = true;
                continue;
            }
            if (context == &wakeMarker) {
                uint64_t count = 0;
                ssize_t drained = ::read(worker->wake, &count, sizeof(count));
                (void)drained;
                continue;
            }
            // An exception from a decoder or handler (a failed allocation, a library error) ends that
            // session only; the worker goes on serving every other one.
            try {
                if (context->kind == receiveKind) {
                    handleReceive(context->session, chunkBuffer.data(), chunk);
                } else {
                    handleSendReady(context->session);
                }
            } catch (...) {
                failSession(context->session, context->kind == receiveKind ? "receiving" : "sending",
                            currentExceptionText());
            }
        }
        // Room notices run before the round's sends, so that what they queue goes out with the rest.
        runRoomNotices(worker);
        // What the round queued goes out now, one send per session. The sessions listed are still
        // allocated: an ended session is deleted only 30 s or more after it ended.
        for (size_t i = 0; i < deferredFlushes.size(); ++i) {
            IoSession* session = deferredFlushes[i];
            session->m_flushDeferred.store(false);
            flushNow(session);
        }
        deferredFlushes.clear();
        runDueMerges(worker);
        runDueResumes(worker);
    }
    t_deferredFlushes = nullptr;
    t_workerAcceptor = nullptr;
    t_workerIndex = -1;
}

int NioSocketAcceptor::timeUntilDeadline(Worker* worker) {
    std::lock_guard<std::mutex> lock(worker->timerMutex);
    if (!worker->roomDue.empty()) {
        return 0;
    }
    int64_t first = -1;
    if (!worker->timers.empty()) {
        first = worker->timers.front().first;
    }
    if (!worker->resumes.empty() && (first == -1 || worker->resumes.begin()->first < first)) {
        first = worker->resumes.begin()->first;
    }
    if (first == -1) {
        return -1;
    }
    int64_t wait = first - platform::nowMs();
    return wait <= 0 ? 0 : static_cast<int>(wait);
}

void NioSocketAcceptor::runDueMerges(Worker* worker) {
    // Taken out under the lock and sent without it: a send must not hold up the writers listing more.
    IoSession* due[eventBatch];
    for (;;) {
        int count = 0;
        {
            std::lock_guard<std::mutex> lock(worker->timerMutex);
            const int64_t now = platform::nowMs();
            while (count < eventBatch && !worker->timers.empty() && worker->timers.front().first <= now) {
                due[count++] = worker->timers.front().second;
                worker->timers.pop_front();
            }
        }
        for (int i = 0; i < count; ++i) {
            // Cleared first: what is queued after the send took the queue lists the session again.
            due[i]->m_mergeScheduled.store(false);
            flushNow(due[i]);
        }
        if (count < eventBatch) {
            return;
        }
    }
}

void NioSocketAcceptor::runDueResumes(Worker* worker) {
    // What is due now, taken out at once: a range that gives its turn back lists itself again at once,
    // and must wait for the next round rather than be taken again here.
    std::vector<IoSession*>& due = worker->dueResumes;
    {
        std::lock_guard<std::mutex> lock(worker->timerMutex);
        const int64_t now = platform::nowMs();
        auto& resumes = worker->resumes;
        while (!resumes.empty() && resumes.begin()->first <= now) {
            due.push_back(resumes.begin()->second);
            due.back()->m_resumeAt = -1;
            resumes.erase(resumes.begin());
        }
    }
    for (IoSession* session : due) {
        // Ended sessions were taken off the list (forgetTimers), so these are still open or only shut down.
        std::lock_guard<std::mutex> lock(session->m_mutex);
        if (session->m_socket != -1 && !session->isClosed() && session->m_inFlight > 0) {
            sendPendingLocked(session);
        }
    }
    due.clear();
}

void NioSocketAcceptor::runRoomNotices(Worker* worker) {
    std::vector<IoSession*> listed;
    {
        std::lock_guard<std::mutex> lock(worker->timerMutex);
        listed.swap(worker->roomDue);
    }
    for (IoSession* session : listed) {
        // Cleared first: a notice whose room comes while these run lists the session again.
        session->m_roomListed.store(false);
        for (auto& notice : session->takeDueRoomNotices()) {
            try {
                notice.second();
            } catch (...) {
                failSession(session, "a room notice of", currentExceptionText());
            }
        }
    }
}

void NioSocketAcceptor::listRoomNotices(IoSession* session) {
    if (session->m_worker < 0 || session->m_roomListed.exchange(true)) {
        return;
    }
    Worker* worker = m_workers[static_cast<size_t>(session->m_worker)].get();
    {
        std::lock_guard<std::mutex> lock(worker->timerMutex);
        worker->roomDue.push_back(session);
    }
    if (!onOwnWorker(session)) {
        wakeWorker(worker);
    }
}

bool NioSocketAcceptor::onOwnWorker(const IoSession* session) const {
    return t_workerAcceptor == this && t_workerIndex == session->m_worker;
}

void NioSocketAcceptor::wakeWorker(Worker* worker) {
    uint64_t one = 1;
    ssize_t written = ::write(worker->wake, &one, sizeof(one));
    (void)written;
}

void NioSocketAcceptor::scheduleResumeLocked(IoSession* session, int64_t tick) {
    Worker* worker = m_workers[static_cast<size_t>(session->m_worker)].get();
    bool first;
    {
        std::lock_guard<std::mutex> lock(worker->timerMutex);
        first = worker->resumes.empty() || tick < worker->resumes.begin()->first;
        worker->resumes.emplace(tick, session);
        session->m_resumeAt = tick;
    }
    if (first && !onOwnWorker(session)) {
        wakeWorker(worker);
    }
}

void NioSocketAcceptor::scheduleMerge(IoSession* session) {
    if (session->m_mergeScheduled.exchange(true)) {
        return;
    }
    Worker* worker = m_workers[static_cast<size_t>(session->m_worker)].get();
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(worker->timerMutex);
        wasEmpty = worker->timers.empty();
        worker->timers.emplace_back(platform::nowMs() + writeMergeDelayMs, session);
    }
    // A worker with deadlines listed wakes for the first of them, which is never later than this one.
    if (wasEmpty && !onOwnWorker(session)) {
        wakeWorker(worker);
    }
}

void NioSocketAcceptor::forgetTimers(IoSession* session) {
    if (session->m_worker < 0) {
        return;
    }
    Worker* worker = m_workers[static_cast<size_t>(session->m_worker)].get();
    std::lock_guard<std::mutex> lock(worker->timerMutex);
    if (session->m_mergeScheduled.load()) {
        auto& timers = worker->timers;
        auto listed = [session](const std::pair<int64_t, IoSession*>& timer) { return timer.second == session; };
        timers.erase(std::remove_if(timers.begin(), timers.end(), listed), timers.end());
    }
    if (session->m_resumeAt != -1) {
        auto range = worker->resumes.equal_range(session->m_resumeAt);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == session) {
                worker->resumes.erase(it);
                break;
            }
        }
        session->m_resumeAt = -1;
    }
    if (session->m_roomListed.load()) {
        auto& roomDue = worker->roomDue;
        roomDue.erase(std::remove(roomDue.begin(), roomDue.end(), session), roomDue.end());
    }
}

void NioSocketAcceptor::handleReceive(IoSession* session, uint8_t* chunkBuffer, int chunk) {
    session->m_receiveHandOver.load(std::memory_order_acquire);
    // A session whose reading is paused is reported only for a hang-up or an error: nothing more can
    // reach its peer.
    const bool draining = session->m_draining.load();
    if ((session->isClosed() && !draining) || session->isReceivePaused()) {
        closeSession(session);
        return;
    }
    // Only this worker (the session's receive side) closes the descriptor, so it is read without the lock.
    int socket = session->m_socket;
    ssize_t received = recv(socket, chunkBuffer, static_cast<size_t>(chunk), 0);
    int error = received < 0 ? errno : 0;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        return;
    }
    if (received <= 0) {
        if (session->getRemoteIp() != "127.0.0.1") {
            netLog(2, "a session is closed by the client %s socket %d on port %d, lasterror is %d",
                   session->getRemoteIp().c_str(), socket, m_port, error);
        }
        closeSession(session);
        return;
    }
    if (draining) {
        return;  // the peer's bytes after the end are dropped
    }
    int count = static_cast<int>(received);
    totalBytesReceived.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    if (handler != nullptr) {
        IoBuffer bytes(count);
        bytes.putBytes(chunkBuffer, count);
        if (ProtocolDecoder* decoder = handler->getDecoder()) {
            ProtocolDecoderOutput output(session, handler);
            decoder->decode(session, &bytes, &output);
        } else {
            handler->messageReceived(session, &bytes);
        }
    }
    session->m_bytesReceived.fetch_add(count, std::memory_order_relaxed);
    session->touch();
}

void NioSocketAcceptor::handleSendReady(IoSession* session) {
    std::lock_guard<std::mutex> lock(session->m_mutex);
    // A session already ended (its descriptor closed) or closed meanwhile sends nothing more.
    if (session->m_socket == -1 || session->isClosed() || session->m_inFlight == 0) {
        return;
    }
    sendPendingLocked(session);
}

void NioSocketAcceptor::flush(IoSession* session) {
    if (session->m_sending.load()) {
        return;
    }
    const bool onWorker = t_workerAcceptor == this;
    const bool ownWorker = onWorker && t_workerIndex == session->m_worker;
    // A session's own worker sends at the end of its round, so that the replies of one round go out
    // together and without delay.
    if (!ownWorker && writeMergeDelayMs > 0 && session->m_worker >= 0 &&
        session->getQueuedBytes() < writeMergeBytes && session->getQueuedBuffers() < sendBatch) {
        scheduleMerge(session);
        return;
    }
    // On a worker the send waits for the end of its round, so that the buffers its callbacks queue
    // for the session go out together; a long or large queue is sent at once. The flag lists a session once:
    // a worker that finds it already listed relies on the lister's send, which takes the queue only
    // after clearing the flag, so after this thread's buffer.
    if (onWorker && session->getQueuedBuffers() < sendBatch && session->getQueuedBytes() < deferLimitBytes) {
        if (!session->m_flushDeferred.exchange(true)) {
            t_deferredFlushes->push_back(session);
        }
        return;
    }
    flushNow(session);
}

void NioSocketAcceptor::flushNow(IoSession* session) {
    if (session->m_sending.load()) {
        return;
    }
    std::lock_guard<std::mutex> lock(session->m_mutex);
    if (session->m_sending.load() || session->m_socket == -1 || session->isClosed() || session->m_sendQueue.empty()) {
        return;
    }
    session->m_sending.store(true);
    sendPendingLocked(session);
}

void NioSocketAcceptor::sendPendingLocked(IoSession* session) {
    SendQueue& queue = session->m_sendQueue;
    for (;;) {
        // One send carries up to sendBatch queued entries (a gathering write is still one send).
        while (session->m_inFlight < sendBatch && session->takeForSendLocked()) {
        }
        // What was taken no longer counts as queued: a waiting notice may have its room now.
        if (session->hasDueRoomNoticeLocked()) {
            listRoomNotices(session);
        }
        if (session->m_inFlight == 0) {
            session->m_sending.store(false);
            if (session->m_closeWhenSent && queue.empty()) {
                netLog(2, "close a connection %s once its replies were sent", session->m_remoteAddress.c_str());
                session->finishSendingLocked();
            }
            return;
        }
        if (queue.at(0).range != nullptr) {
            const FileSend state = sendFileRangeLocked(session);
            if (state == FileSend::Done) {
                continue;
            }
            if (state == FileSend::Waiting && session->hasDueRoomNoticeLocked()) {
                listRoomNotices(session);
            }
            if (state == FileSend::Failed) {
                // The peer was told a length that can no longer be kept.
                session->clearWriteQueueLocked();
                session->shutdownSocketLocked();
            }
            return;
        }
        iovec parts[sendBatch * 2];
        int partCount = 0;
        size_t total = 0;
        for (int i = 0; i < session->m_inFlight; ++i) {
            int added = queue.at(i).gather(parts + partCount);
            for (int j = partCount; j < partCount + added; ++j) total += parts[j].iov_len;
            partCount += added;
        }
        ssize_t sent = 0;
        if (total > 0) {
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<size_t>(partCount);
            sent = sendmsg(session->m_socket, &message, MSG_NOSIGNAL);
        }
        if (sent > 0 || total == 0) {
            if (sent > 0) {
                totalBytesSent.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
                session->touch();
            }
            // Entries sent whole are done; an entry sent in part stays first for the next send.
            int64_t left = sent;
            while (session->m_inFlight > 0) {
                SendEntry& entry = queue.at(0);
                left = entry.consume(left);
                if (entry.remaining() > 0) {
                    break;
                }
                entry.dispose();
                queue.popFront();
                --session->m_inFlight;
            }
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        const int error = errno;
        if ((error == EAGAIN || error == EWOULDBLOCK) && awaitSendReadyLocked(session)) {
            return;
        }
        logSendFailure(session, error == EAGAIN || error == EWOULDBLOCK ? errno : error);
        return;
    }
}

NioSocketAcceptor::FileSend NioSocketAcceptor::sendFileRangeLocked(IoSession* session) {
    FileRange& range = *session->m_sendQueue.at(0).range;
    int64_t turnBytes = 0;
    while (range.remaining() > 0) {
        if (range.pieceLeft == 0) {
            range.pieceLeft = static_cast<int>(std::min<int64_t>(range.pieceBytes, range.remaining()));
            // A paced range waits after each piece; an unpaced one after a turn's worth, at once but
            // behind the worker's other sessions.
            if ((range.pauseMs > 0 || turnBytes >= kFileTurnBytes) && session->m_worker >= 0) {
                scheduleResumeLocked(session, platform::nowMs() + range.pauseMs);
                return FileSend::Waiting;
            }
        }
        off_t offset = static_cast<off_t>(range.next);
        const ssize_t sent = sendfile(session->m_socket, range.file->descriptor(), &offset,
                                      static_cast<size_t>(range.pieceLeft));
        if (sent > 0) {
            range.next += sent;
            range.pieceLeft -= static_cast<int>(sent);
            turnBytes += sent;
            session->m_queuedFileBytes.fetch_sub(sent, std::memory_order_relaxed);
            totalBytesSent.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
            session->touch();
            continue;
        }
        if (sent == 0) {
            netLog(3, "file %s ended %lld bytes before the range sent to %s; the session is closed",
                   range.file->path().c_str(), static_cast<long long>(range.remaining()),
                   session->m_remoteAddress.c_str());
            return FileSend::Failed;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if ((error == EAGAIN || error == EWOULDBLOCK) && awaitSendReadyLocked(session)) {
            return FileSend::Waiting;
        }
        logSendFailure(session, error);
        return FileSend::Failed;
    }
    session->m_sendQueue.at(0).dispose();
    session->m_sendQueue.popFront();
    --session->m_inFlight;
    return FileSend::Done;
}

bool NioSocketAcceptor::awaitSendReadyLocked(IoSession* session) {
    // The rest goes when the socket can take it; the send stays in flight until then.
    if (session->m_sendReadyFd == -1) {
        session->m_sendReadyFd = fcntl(session->m_socket, F_DUPFD_CLOEXEC, 0);
    }
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLONESHOT;
    event.data.ptr = &session->m_sendContext;
    const int epoll = session->m_epoll;
    return session->m_sendReadyFd != -1 &&
           (epoll_ctl(epoll, EPOLL_CTL_MOD, session->m_sendReadyFd, &event) == 0 ||
            (errno == ENOENT && epoll_ctl(epoll, EPOLL_CTL_ADD, session->m_sendReadyFd, &event) == 0));
}

void NioSocketAcceptor::logSendFailure(IoSession* session, int error) {
    netLog(2, "WSASend Error 2:  ip %s socket %d on port %d,  lasterror is %d", session->m_remoteAddress.c_str(),
           session->m_socket, m_port, error);
}

void NioSocketAcceptor::closeSession(IoSession* session) {
    bool listed = false;
    {
        std::lock_guard<std::mutex> lock(m_sessionListMutex);
        auto found = std::find(m_sessions.begin(), m_sessions.end(), session);
        if (found != m_sessions.end()) {
            m_sessions.erase(found);
            listed = true;
        }
    }
    std::vector<IoSession::RoomNotice> dropped;  // destroyed outside the lock
    std::shared_ptr<void> closeHold;             // likewise
    {
        std::lock_guard<std::mutex> lock(session->m_mutex);
        session->m_closed.store(true);
        dropped.swap(session->m_roomNotices);
        closeHold.swap(session->m_closeHold);
        if (session->m_sendReadyFd != -1) {
            epoll_ctl(session->m_epoll, EPOLL_CTL_DEL, session->m_sendReadyFd, nullptr);
            ::close(session->m_sendReadyFd);
            session->m_sendReadyFd = -1;
        }
        if (session->m_socket != -1) {
            epoll_ctl(session->m_epoll, EPOLL_CTL_DEL, session->m_socket, nullptr);
            ::close(session->m_socket);
            session->m_socket = -1;
        }
        // Nothing sends any more once the socket is gone: the send in flight lets go of what it
        // holds too (an open file, say) rather than keeping it until the session is deleted.
        session->m_sendQueue.truncate(0);
        session->m_inFlight = 0;
        session->m_queuedBuffers.store(0, std::memory_order_relaxed);
        session->m_queuedBytes.store(0, std::memory_order_relaxed);
        session->m_queuedFileBytes.store(0, std::memory_order_relaxed);
    }
    // The unrun notices are gone before the protocol hears of the end.
    dropped.clear();
    closeHold.reset();
    forgetTimers(session);
    if (listed) {
        if (handler != nullptr) {
            try {
                handler->sessionClosed(session);
            } catch (...) {
                netLog(3, "closing the session of %s on port %d: %s", session->getRemoteIp().c_str(), m_port,
                       currentExceptionText());
            }
        }
        session->clearWriteQueue();
        LazyDeleteObjectManager::getInstance()->add(session);
    }
}

void NioSocketAcceptor::failSession(IoSession* session, const char* stage, const char* reason) {
    netLog(3, "%s the session of %s on port %d failed: %s; the session is closed", stage,
           session->getRemoteIp().c_str(), m_port, reason);
    session->clearWriteQueue();
    session->shutdownSocket();
}

void NioSocketAcceptor::idleSweepLoop() {
    std::unique_lock<std::mutex> stopLock(m_stopMutex);
    for (;;) {
        if (m_stopWake.wait_for(stopLock, std::chrono::milliseconds(idleSweepPeriodMs), [this] { return m_stopping; })) {
            return;
        }
        int64_t now = platform::nowMs();
        std::lock_guard<std::mutex> lock(m_sessionListMutex);
        for (auto it = m_sessions.rbegin(); it != m_sessions.rend(); ++it) {
            // A session whose reply waits for something (a piece being cut) is not idle until that wait ends.
            if (now - (*it)->getLastIoTime() > idleLimitMs && now >= (*it)->keepOpenUntilTick()) {
                if ((*it)->keepOpenUntilTick() != 0) {
                    netLog(2, "the reply to %s on port %d waited beyond its time-out; the connection is closed",
                           (*it)->getRemoteIp().c_str(), m_port);
                }
                // The shutdown wakes the session's receive side, whose worker then ends the session.
                (*it)->shutdownSocket();
            }
        }
    }
}

void NioSocketAcceptor::endAcceptingLocked() {
    if (m_acceptStopEvent != -1) {
        uint64_t one = 1;
        ssize_t written = ::write(m_acceptStopEvent, &one, sizeof(one));
        (void)written;
    }
    for (auto& thread : m_acceptThreads) {
        thread.join();
    }
    m_acceptThreads.clear();
    for (int* listener : {&m_listenerV4, &m_listenerV6}) {
        if (*listener != -1) {
            ::close(*listener);
            *listener = -1;
        }
    }
}

std::vector<SessionRef> NioSocketAcceptor::stopAccepting() {
    std::lock_guard<std::mutex> lock(m_acceptMutex);
    if (m_acceptThreads.empty()) return {};
    endAcceptingLocked();
    // No accept thread runs any more: the list only shrinks from here on.
    std::lock_guard<std::mutex> listLock(m_sessionListMutex);
    std::vector<SessionRef> open;
    for (IoSession* session : m_sessions) open.emplace_back(session);
    return open;
}

void NioSocketAcceptor::stop() {
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        if (m_stopping) {
            return;
        }
        m_stopping = true;
    }
    m_stopWake.notify_all();
    {
        std::lock_guard<std::mutex> lock(m_acceptMutex);
        endAcceptingLocked();
    }
    if (m_stopEvent != -1) {
        uint64_t one = 1;
        ssize_t written = ::write(m_stopEvent, &one, sizeof(one));
        (void)written;
    }
    for (auto& thread : m_threads) {
        thread.join();
    }
    m_threads.clear();
    // No worker runs any more, so this thread is the one that ends what is still open.
    std::vector<IoSession*> open;
    {
        std::lock_guard<std::mutex> lock(m_sessionListMutex);
        open = m_sessions;
    }
    for (IoSession* session : open) {
        closeSession(session);
    }
}
