#include "netlib/NioSocketAcceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "netlib/EventLoops.h"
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
// The most connections a loop accepts from one listener in one round.
constexpr int kAcceptBatch = 32;
// The most queued entries one gathering send takes (each gives at most two parts).
constexpr int sendBatch = 64;
// A session whose queue holds this many bytes is sent at once rather than at the end of the round: a
// loop delivering a large message to many sessions must not hold all their copies at once.
constexpr int deferLimitBytes = 16384;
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

NioSocketAcceptor::NioSocketAcceptor() : NioSocketAcceptor(EventLoops::shared()) {}

NioSocketAcceptor::NioSocketAcceptor(EventLoops& loops) : m_loops(loops) {}

NioSocketAcceptor::~NioSocketAcceptor() { stop(); }

int NioSocketAcceptor::sessionCount() const {
    std::lock_guard<std::mutex> lock(m_sessionListMutex);
    return static_cast<int>(m_sessions.size());
}

bool NioSocketAcceptor::bind(int port) {
    m_port = port;
    // A peer that resets the connection must not kill the process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (!m_loops.ready()) {
        return false;
    }
    writeMergeDelayMs = std::clamp(writeMergeDelayMs, 0, kMaxWriteMergeDelayMs);
    m_loops.start();
    bool ipv4 = listenIPv4();
    bool ipv6 = listenIPv6();
    std::printf(ipv4 ? "bind v4 success %d\n" : "bind v4 fail %d\n", port);
    std::fflush(stdout);
    if (!ipv4 && !ipv6) {
        return false;
    }
    // The idle sweep is a periodic timer that one of the loops reads.
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const int64_t periodMs = std::max(1, idleSweepPeriodMs);
    itimerspec period{};
    period.it_interval.tv_sec = periodMs / 1000;
    period.it_interval.tv_nsec = periodMs % 1000 * 1000000;
    period.it_value = period.it_interval;
    auto sweep = std::make_unique<LoopWatch>([this, timer] {
        uint64_t expirations = 0;
        if (::read(timer, &expirations, sizeof(expirations)) == sizeof(expirations)) sweepIdleSessions();
    });
    if (timer == -1 || timerfd_settime(timer, 0, &period, nullptr) != 0 || !m_loops.watch(*sweep, timer)) {
        netLog(4, "port %d: the idle sweep could not be set up (%s)", port, std::strerror(errno));
        if (timer != -1) ::close(timer);
    } else {
        m_sweepTimer = std::move(sweep);
    }
    return true;
}

bool NioSocketAcceptor::watchListener(int listener) {
    auto watched = std::make_unique<Listener>(nullptr);
    Listener* raw = watched.get();
    watched->watch.onReadable = [this, raw] { acceptReady(*raw); };
    if (!m_loops.watch(watched->watch, listener)) {
        m_errorText = "error when starting to listen";
        ::close(listener);
        return false;
    }
    m_listeners.push_back(std::move(watched));
    return true;
}

bool NioSocketAcceptor::listenIPv4() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
    return watchListener(listener);
}

bool NioSocketAcceptor::listenIPv6() {
    int listener = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
    return watchListener(listener);
}

void NioSocketAcceptor::acceptReady(Listener& listener) {
    // A batch per round, so that a flood of connections leaves the loop's sessions their turn; the
    // listener stays readable, and the loop comes back to it in its next round.
    for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof(peer);
        int socket =
            accept4(listener.watch.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket == -1) {
            // Nothing more waits, or the connection was reset before it was taken, or descriptors ran out
            // (the loop comes back while the listener stays readable).
            return;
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
            acceptConnection(socket, listener.nextId++, addressText(peer));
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
            // Listed all the same, so that its loop ends it the usual way (sessionClosed included).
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
    // The first receive: from here on its loop owns the session's receive side.
    if (!registerReceive(session)) {
        int error = errno;
        netLog(2, "WASRecv Error 2:  ip %s socket %d on port %d,  lasterror is %d", remoteAddress.c_str(), socket,
               m_port, error);
        // No receive will ever complete for this session, so it is ended here rather than left listed.
        closeSession(session);
    }
}

bool NioSocketAcceptor::registerReceive(IoSession* session) {
    epoll_event event{};
    event.events = receiveEvents;
    event.data.ptr = &session->m_receiveContext;
    session->m_receiveHandOver.fetch_add(1, std::memory_order_release);
    // The readiness registered here can reach the loop before epoll_ctl returns, and the loop may
    // end the session and close the descriptor. closeSession takes the session mutex before closing,
    // so holding it here puts this use of the descriptor before the close in the program's own order,
    // not only in the kernel's (which the thread checker cannot see).
    std::lock_guard<std::mutex> lock(session->m_mutex);
    return session->m_epoll != -1 && epoll_ctl(session->m_epoll, EPOLL_CTL_ADD, session->m_socket, &event) == 0;
}

void NioSocketAcceptor::listRoomNotices(IoSession* session) { m_loops.listRoomNotices(session); }

void NioSocketAcceptor::scheduleMerge(IoSession* session) {
    if (!session->m_mergeScheduled.exchange(true)) {
        m_loops.listMerge(session, platform::nowMs() + writeMergeDelayMs);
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
    // Only this loop (the session's receive side) closes the descriptor, so it is read without the lock.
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
    const bool onLoop = m_loops.onLoop();
    const bool ownLoop = onLoop && m_loops.onOwnLoop(session);
    // A session's own loop sends at the end of its round, so that the replies of one round go out
    // together and without delay.
    if (!ownLoop && writeMergeDelayMs > 0 && session->m_loop >= 0 &&
        session->getQueuedBytes() < writeMergeBytes && session->getQueuedBuffers() < sendBatch) {
        scheduleMerge(session);
        return;
    }
    // On a loop the send waits for the end of its round, so that the buffers its callbacks queue
    // for the session go out together; a long or large queue is sent at once. The flag lists a session once:
    // a loop that finds it already listed relies on the lister's send, which takes the queue only
    // after clearing the flag, so after this thread's buffer.
    if (onLoop && session->getQueuedBuffers() < sendBatch && session->getQueuedBytes() < deferLimitBytes) {
        EventLoops::deferFlush(session);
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
            // behind the loop's other sessions.
            if ((range.pauseMs > 0 || turnBytes >= kFileTurnBytes) && session->m_loop >= 0) {
                m_loops.listResume(session, platform::nowMs() + range.pauseMs);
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
            if (m_sessions.empty()) m_sessionsEnded.notify_all();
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
    m_loops.forget(session);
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

void NioSocketAcceptor::sweepIdleSessions() {
    int64_t now = platform::nowMs();
    std::lock_guard<std::mutex> lock(m_sessionListMutex);
    for (auto it = m_sessions.rbegin(); it != m_sessions.rend(); ++it) {
        // A session whose reply waits for something (a piece being cut) is not idle until that wait ends.
        if (now - (*it)->getLastIoTime() > idleLimitMs && now >= (*it)->keepOpenUntilTick()) {
            if ((*it)->keepOpenUntilTick() != 0) {
                netLog(2, "the reply to %s on port %d waited beyond its time-out; the connection is closed",
                       (*it)->getRemoteIp().c_str(), m_port);
            }
            // The shutdown wakes the session's receive side, whose loop then ends the session.
            (*it)->shutdownSocket();
        }
    }
}

void NioSocketAcceptor::endAcceptingLocked() {
    for (auto& listener : m_listeners) {
        m_loops.unwatch(listener->watch);
        ::close(listener->watch.fd);
    }
    m_listeners.clear();
}

std::vector<SessionRef> NioSocketAcceptor::stopAccepting() {
    std::lock_guard<std::mutex> lock(m_acceptMutex);
    if (m_listeners.empty()) return {};
    endAcceptingLocked();
    // No listener is watched any more: the list only shrinks from here on.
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
    if (m_sweepTimer) {
        m_loops.unwatch(*m_sweepTimer);
        ::close(m_sweepTimer->fd);
        m_sweepTimer.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_acceptMutex);
        endAcceptingLocked();
    }
    // The loops end each session once its shutdown reaches them (a shut-down socket is always reported).
    std::unique_lock<std::mutex> lock(m_sessionListMutex);
    for (IoSession* session : m_sessions) session->shutdownSocket();
    if (!m_sessionsEnded.wait_for(lock, std::chrono::seconds(10), [this] { return m_sessions.empty(); })) {
        netLog(4, "port %d stopped with %d sessions its loops did not end", m_port, static_cast<int>(m_sessions.size()));
    }
    lock.unlock();
    // A loop may still be in the round in which it ended the last of them.
    m_loops.waitForRounds();
}
