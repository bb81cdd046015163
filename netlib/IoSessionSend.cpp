// The session's send path: at most one send in flight, a gathering send of queued entries or a file
// range's bytes that can be had without waiting for a disk, under the acceptor's settings (write merging,
// the turn of an unpaced file range).
#include "netlib/IoSession.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "netlib/DiskRangeRead.h"
#include "netlib/EventLoops.h"
#include "netlib/KeptRangeBytes.h"
#include "netlib/NetLog.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/OpenedFile.h"
#include "netlib/RangePipe.h"
#include "netlib/SessionRef.h"
#include "platform/Clock.h"

namespace {

// The most queued entries one gathering send takes (each gives at most two parts).
constexpr int sendBatch = 64;
// A session whose queue holds this many bytes of its own is sent at once rather than at the end of the
// round: a loop delivering a large message to many sessions must not hold all their copies at once.
// Slices of shared bytes are no copies: a reply made of many (an HLS segment) waits for the end of the
// round and leaves in one send with its head.
constexpr int deferLimitBytes = 16384;

// The loop's buffer for the bytes of file ranges it reads from the page cache: one per thread that
// sends, never held past a send but by a range whose socket did not take all of it, which keeps the
// buffer itself (KeptRangeBytes); the thread then makes itself another.
std::unique_ptr<char[]>& loopReadBuffer() {
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer = rangeReadBuffer();
    return buffer;
}

}  // namespace

void IoSession::flush(SendTiming timing) {
    if (m_sending.load()) {
        return;
    }
    EventLoops& loops = m_acceptor->loops();
    if (m_loop < 0 || !loops.running()) {
        flushNow();
        return;
    }
    if (loops.onOwnLoop(this)) {
        // The send waits for the end of the round, so that the buffers the loop's callbacks queue for the
        // session go out together; a long or large queue is sent at once. The flag lists a session once:
        // a loop that finds it already listed relies on the send listed, which takes the queue only after
        // clearing the flag, so after this buffer.
        if (getQueuedBuffers() < sendBatch &&
            getQueuedBytes() - m_queuedSharedBytes.load(std::memory_order_relaxed) < deferLimitBytes) {
            EventLoops::deferFlush(this);
            return;
        }
        flushNow();
        return;
    }
    // Another thread: the session's own loop sends; live media after the merging delay while the queue
    // is short, anything else at once (and what waited for the merge with it).
    if (timing == SendTiming::kMerged && m_acceptor->writeMergeDelayMs > 0 &&
        getQueuedBytes() < m_acceptor->writeMergeBytes && getQueuedBuffers() < sendBatch) {
        scheduleMerge();
        return;
    }
    loops.listSend(this);
}

void IoSession::scheduleMerge() {
    if (!m_mergeScheduled.exchange(true)) {
        m_acceptor->loops().listMerge(this, platform::nowMs() + m_acceptor->writeMergeDelayMs);
    }
}

void IoSession::handleSendReady() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Whatever brought the loop here, the send goes on now and waits for room again if it must; the
    // registration asks for room only while it does.
    m_awaitingRoom = false;
    // A session already ended (its descriptor closed) or closed meanwhile sends nothing more.
    if (!endIfAskedLocked() && m_socket != -1 && !isClosed() && m_inFlight != 0) sendPendingLocked();
    (void)syncRegistrationLocked();
}

void IoSession::flushNow() {
    if (m_sending.load() && !endAsked()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (endIfAskedLocked() || m_sending.load() || m_socket == -1 || isClosed() || m_sendQueue.empty()) {
        return;
    }
    m_sending.store(true);
    sendPendingLocked();
}

void IoSession::sendPendingLocked() {
    SendQueue& queue = m_sendQueue;
    for (;;) {
        // One send carries up to sendBatch queued entries (a gathering write is still one send).
        while (m_inFlight < sendBatch && takeForSendLocked()) {
        }
        // What was taken no longer counts as queued: a waiting notice may have its room now.
        if (hasDueRoomNoticeLocked()) {
            m_acceptor->loops().listRoomNotices(this);
        }
        if (m_inFlight == 0) {
            m_sending.store(false);
            if (m_closeWhenSent && queue.empty()) finishSendingLocked();
            return;
        }
        if (queue.at(0).range != nullptr) {
            const FileSend state = sendFileRangeLocked();
            if (state == FileSend::Done) {
                continue;
            }
            if (state == FileSend::Waiting && hasDueRoomNoticeLocked()) {
                m_acceptor->loops().listRoomNotices(this);
            }
            if (state == FileSend::Failed) {
                // The peer was told a length that can no longer be kept.
                clearWriteQueueLocked();
                shutdownSocketLocked();
            }
            return;
        }
        iovec parts[sendBatch * 2];
        int partCount = 0;
        size_t total = 0;
        for (int i = 0; i < m_inFlight; ++i) {
            int added = queue.at(i).gather(parts + partCount);
            for (int j = partCount; j < partCount + added; ++j) total += parts[j].iov_len;
            partCount += added;
        }
        ssize_t sent = 0;
        if (total > 0) {
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<size_t>(partCount);
            // A reply's head before its file range waits for the range's first bytes, so that both
            // share a segment.
            sent = sendmsg(m_socket, &message, MSG_NOSIGNAL | (fileRangeFollowsLocked() ? MSG_MORE : 0));
        }
        if (sent > 0 || total == 0) {
            if (sent > 0) {
                m_acceptor->totalBytesSent.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
                touch();
            }
            // Entries sent whole are done; an entry sent in part stays first for the next send.
            int64_t left = sent;
            while (m_inFlight > 0) {
                SendEntry& entry = queue.at(0);
                left = entry.consume(left);
                if (entry.remaining() > 0) {
                    break;
                }
                entry.dispose();
                queue.popFront();
                --m_inFlight;
            }
            // A send the socket took only in part has filled it: the rest waits for room rather than
            // for a call that would find none.
            if (static_cast<size_t>(sent) < total && awaitSendReadyLocked()) {
                return;
            }
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        const int error = errno;
        if ((error == EAGAIN || error == EWOULDBLOCK) && awaitSendReadyLocked()) {
            return;
        }
        logSendFailure(error == EAGAIN || error == EWOULDBLOCK ? errno : error);
        return;
    }
}

IoSession::FileSend IoSession::sendFileRangeLocked() {
    FileRange& range = *m_sendQueue.at(0).range;
    int64_t turnBytes = 0;
    const bool paced = range.pauseMs > 0;
    while (range.remaining() > 0) {
        // A paced range waits before each piece; an unpaced one after a turn's worth, at once but behind
        // the loop's other sessions.
        if (paced && range.pieceLeft == 0) {
            range.pieceLeft = static_cast<int>(std::min<int64_t>(range.pieceBytes, range.remaining()));
            if (m_loop >= 0) {
                m_acceptor->loops().listResume(this, platform::nowMs() + range.pauseMs);
                return FileSend::Waiting;
            }
        } else if (!paced && turnBytes >= NioSocketAcceptor::kFileTurnBytes && m_loop >= 0) {
            m_acceptor->loops().listResume(this, platform::nowMs());
            return FileSend::Waiting;
        }
        // Unpaced, one call asks for the rest of the turn: the kernel sends what the socket has room
        // for, so that a call fills the socket's buffer instead of sending a piece.
        int64_t wanted = range.remaining();
        if (paced) {
            wanted = range.pieceLeft;
        } else if (m_loop >= 0) {
            wanted = std::min<int64_t>(wanted, NioSocketAcceptor::kFileTurnBytes - turnBytes);
        }
        int64_t offered = 0;
        const int64_t sent = sendRangePartLocked(range, wanted, offered);
        if (sent == kAwaitingDisk) {
            return FileSend::Waiting;
        }
        if (sent > 0) {
            range.next += sent;
            range.takenAtMs = EventLoops::tickOfRound();
            if (paced) range.pieceLeft -= static_cast<int>(sent);
            turnBytes += sent;
            m_queuedFileBytes.fetch_sub(sent, std::memory_order_relaxed);
            m_acceptor->totalBytesSent.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
            touch();
            // Less than offered: the socket is full, so the rest waits for room rather than for a call
            // that would find none. (Fewer bytes offered than wanted, the next call reads on.)
            if (sent < offered && range.remaining() > 0 && awaitSendReadyLocked()) {
                return FileSend::Waiting;
            }
            continue;
        }
        if (sent == 0) {
            netLog(3, "file %s ended %lld bytes before the range sent to %s; the session is closed",
                   range.file->path().c_str(), static_cast<long long>(range.remaining()), m_remoteAddressForLog.c_str());
            return FileSend::Failed;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if ((error == EAGAIN || error == EWOULDBLOCK) && awaitSendReadyLocked()) {
            return FileSend::Waiting;
        }
        logSendFailure(error);
        return FileSend::Failed;
    }
    m_sendQueue.at(0).dispose();
    m_sendQueue.popFront();
    --m_inFlight;
    return FileSend::Done;
}

int64_t IoSession::sendRangePartLocked(FileRange& range, int64_t wanted, int64_t& offered) {
    const OpenedFile& file = *range.file;
    offered = wanted;
    if (const char* bytes = file.memory()) {
        // Its pages go to the socket without a copy; without a pipe to hand them over (none free, and
        // descriptors too few to open one), copied by send, which waits for nothing either. The range
        // keeps the pipe only while the pipe holds bytes the socket has not taken.
        const bool descriptorsShort = m_loops->shortage().isShort();
        if (!range.pipe) range.pipe = RangePipe::take(descriptorsShort);
        if (!range.pipe) return ::send(m_socket, bytes + range.next, static_cast<size_t>(wanted), MSG_NOSIGNAL);
        const int64_t sent = range.pipe->send(m_socket, bytes + range.next, wanted, offered);
        if (range.pipe->empty()) {
            const int error = errno;
            RangePipe::giveBack(std::move(range.pipe), descriptorsShort);
            errno = error;
        }
        return sent;
    }
    if (file.sealed()) {
        off_t offset = static_cast<off_t>(range.next);
        return sendfile(m_socket, file.descriptor(), &offset, static_cast<size_t>(wanted));
    }
    if (range.diskRead != nullptr) {
        DiskRangeRead& read = *range.diskRead;
        if (!read.done.load(std::memory_order_acquire)) {
            return kAwaitingDisk;
        }
        // Offered to the socket as soon as it is there, and then let go of: what the socket did not take
        // is kept like a loop's read, or read again.
        int64_t sent = 0;  // the file ended
        if (read.error != 0) {
            errno = read.error;
            sent = -1;
        } else if (read.length > 0) {
            sent = sendReadLocked(range, read.bytes, read.length, wanted, offered);
        }
        const int error = errno;
        range.diskRead.reset();
        errno = error;
        return sent;
    }
    if (range.kept) {
        // Read before, and not taken by the socket then; read again below when another reader has taken
        // their room meanwhile.
        const ssize_t sent = range.kept->send(m_socket, wanted, offered);
        const int error = errno;
        if (range.kept->finished()) range.kept.reset();
        errno = error;
        if (offered > 0) return sent;
    }
    const int length = static_cast<int>(std::min<int64_t>(wanted, kRangeReadBytes));
    if (file.loopMayRead()) {
        // Only what the page cache holds: the bytes are read and then sent from the loop's buffer, so
        // that no page can leave the cache between the look and the send.
        std::unique_ptr<char[]>& buffer = loopReadBuffer();
        const int got = file.readWithoutWaiting(range.next, buffer.get(), length);
        if (got > 0) {
            return sendReadLocked(range, buffer, got, wanted, offered);
        }
        if (got == 0) {
            return 0;
        }
        if (errno != EAGAIN && errno != EOPNOTSUPP) {
            return -1;
        }
    }
    // A disk thread of the file's file system reads the next bytes; the loop sends them when they come.
    SessionRef self(this);
    const int diskLength = static_cast<int>(std::min<int64_t>(range.remaining(), kRangeReadBytes));
    range.diskRead = DiskRangeRead::start(range.file, range.next, diskLength, [self] { self->diskReadArrived(); });
    if (range.diskRead == nullptr) {
        errno = EBUSY;  // the disk threads could not be started
        return -1;
    }
    return kAwaitingDisk;
}

int64_t IoSession::sendReadLocked(FileRange& range, std::unique_ptr<char[]>& buffer, int got, int64_t wanted,
                                  int64_t& offered) {
    offered = std::min<int64_t>(wanted, got);
    const ssize_t sent = ::send(m_socket, buffer.get(), static_cast<size_t>(offered), MSG_NOSIGNAL);
    const int error = errno;
    const ssize_t taken = sent > 0 ? sent : 0;
    // What the socket did not take is kept for its next room rather than read again then, as far as the
    // budget of such bytes allows; a send that failed otherwise ends the range, and keeps nothing.
    if (taken < got && (sent >= 0 || error == EAGAIN || error == EWOULDBLOCK)) {
        const int64_t takenAt = taken > 0 ? EventLoops::tickOfRound() : range.takenAtMs;
        range.kept = KeptRangeBytes::keep(m_loops->keptRangeBytes(), m_remoteAddressForLog, buffer,
                                          static_cast<size_t>(taken), static_cast<size_t>(got), takenAt);
    }
    errno = error;
    return sent;
}

void IoSession::diskReadArrived() {
    // A read may come back long after the session ended (a disk that answered late), when its acceptor may
    // be gone: the session's own loops are reached only while its socket is open, which the acceptor's
    // stop closes before it goes. Only the session's loop sends: where no loop runs, the bytes wait.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_socket == -1 || m_loop < 0 || !m_loops->running()) return;
    m_loops->listResume(this, platform::nowMs());
}

bool IoSession::awaitSendReadyLocked() {
    // The rest goes when the socket can take it; the send stays in flight until then, and nothing runs
    // for the session meanwhile: EPOLLOUT joins the socket's registration (see wantedEventsLocked), and its
    // loop sends once epoll reports room (handleSendReady).
    if (m_socket == -1 || m_loop < 0) return false;
    m_awaitingRoom = true;
    if (syncRegistrationLocked()) return true;
    m_awaitingRoom = false;
    return false;
}

void IoSession::logSendFailure(int error) {
    if (isPeerHangUp(error)) {
        netLog(1, "client %s closed the connection on port %d while a reply was being sent (%s)",
               m_remoteAddressForLog.c_str(), m_acceptor->getPort(), std::strerror(error));
    } else {
        netLog(2, "sending to client %s on port %d failed: %s; the connection ends", m_remoteAddressForLog.c_str(),
               m_acceptor->getPort(), std::strerror(error));
    }
}
