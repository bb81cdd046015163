#include "netlib/IoSession.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/AddressGroup.h"
#include "netlib/EventLoops.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoHandler.h"
#include "netlib/NetLog.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/OpenedFile.h"
#include "netlib/ProtocolEncoder.h"
#include "netlib/SharedBytes.h"
#include "platform/Clock.h"

namespace {

const char* const kProtocolContext = "protocol_context";

}  // namespace

IoSession::IoSession(int socket, NioSocketAcceptor* acceptor, int id, std::string remoteAddress, int localPort,
                     std::string remoteAddressForLog)
    : m_loops(&acceptor->loops()),
      m_loop(acceptor->loops().next()),
      m_epoll(acceptor->loops().epollOf(m_loop)),
      m_socket(socket),
      m_id(id),
      m_acceptor(acceptor),
      m_lastIoTime(platform::nowMs()),
      m_acceptedTick(m_lastIoTime.load()),
      m_lastQueuedTick(m_lastIoTime.load()),
      m_lastSentQueuedTick(m_lastIoTime.load()),
      m_remoteAddress(std::move(remoteAddress)),
      m_remoteAddressForLog(remoteAddressForLog.empty() ? m_remoteAddress : std::move(remoteAddressForLog)),
      m_addressGroup(::addressGroup(m_remoteAddressForLog)),
      m_files(std::make_shared<ClientFiles>(m_loops->shortage().addresses(), m_addressGroup)),
      m_localPort(localPort) {
    s_allocated.fetch_add(1, std::memory_order_relaxed);
}

std::atomic<int64_t> IoSession::s_allocated{0};

IoSession::~IoSession() {
    s_allocated.fetch_sub(1, std::memory_order_relaxed);
    m_sendQueue.truncate(0);  // the send in flight, if any, too
    // A session that was never ended (the acceptor could not take it on) still owns its descriptor.
    if (m_socket != -1) {
        ::close(m_socket);
    }
}

void IoSession::freeShell() { EventLoops::freeAfterRound(this); }

void IoSession::touch() { m_lastIoTime.store(EventLoops::tickOfRound(), std::memory_order_relaxed); }

void IoSession::requestAnswered() {
    if (m_requestsInProgress.fetch_sub(1, std::memory_order_relaxed) == 1 && m_acceptor != nullptr) {
        m_acceptor->noteActivity(this);
    }
}

void IoSession::write(BaseObject* message) {
    if (m_handler != nullptr && m_handler->getEncoder() != nullptr) {
        // Asked before encoding: once a buffer is in the send queue a worker may send and delete it.
        bool isBuffer = std::strcmp(message->getClassName(), "IoBuffer") == 0;
        try {
            ProtocolEncoderOutput output(this);
            m_handler->getEncoder()->encode(this, message, &output);
            m_handler->messageSent(this, message);
        } catch (...) {
            // Writers are any thread (a stream delivering to many clients): a failure here ends this
            // session only. A buffer may already be in the queue, which owns it then.
            netLog(3, "writing to the session of %s failed: %s; the session is closed", m_remoteAddressForLog.c_str(),
                   currentExceptionText());
            clearWriteQueue();
            shutdownSocket();
        }
        if (!isBuffer) {
            delete message;
        }
    } else {
        // Nothing can encode it; the session took it, so it must not leak.
        delete message;
    }
    touch();
}

void IoSession::enqueueWrite(IoBuffer* buffer, SendTiming timing) {
    SendEntry entry;
    entry.buffer = buffer;
    enqueueEntry(entry, timing);
}

void IoSession::enqueueShared(const uint8_t* head, int headLength, SharedBytes* shared, int offset, int length,
                              SendTiming timing) {
    SendEntry entry;
    if (headLength < 0 || headLength > SendEntry::kMaxHead || offset < 0 || length < 0 ||
        offset > shared->size() - length) {
        netLog(3, "a shared write to %s was refused: head %d bytes, slice %d+%d of %d", m_remoteAddressForLog.c_str(),
               headLength, offset, length, shared->size());
        return;
    }
    std::memcpy(entry.head, head, static_cast<size_t>(headLength));
    entry.headEnd = static_cast<uint8_t>(headLength);
    shared->retain();
    entry.shared = shared;
    entry.sharedNext = offset;
    entry.sharedEnd = offset + length;
    enqueueEntry(entry, timing);
}

void IoSession::writeFileRange(std::shared_ptr<OpenedFile> file, int64_t offset, int64_t length, int pieceBytes,
                               int pauseMs) {
    if (!file || offset < 0 || length < 0 || pieceBytes <= 0 || pauseMs < 0) {
        netLog(3, "a file range for %s was refused: %lld+%lld in pieces of %d, pause %d ms; the session is closed",
               m_remoteAddressForLog.c_str(), static_cast<long long>(offset), static_cast<long long>(length), pieceBytes,
               pauseMs);
        close();
        return;
    }
    if (length == 0) return;
    SendEntry entry;
    entry.range = new FileRange;
    entry.range->file = std::move(file);
    entry.range->next = offset;
    entry.range->end = offset + length;
    entry.range->pieceBytes = pieceBytes;
    entry.range->pauseMs = pauseMs;
    entry.range->pieceLeft = static_cast<int>(std::min<int64_t>(pieceBytes, length));
    entry.range->takenAtMs = EventLoops::tickOfRound();
    enqueueEntry(entry, SendTiming::kAtOnce);
}

void IoSession::whenRoomFor(int bytes, std::function<void()> callback) { addNotice(bytes, std::move(callback)); }

void IoSession::runOnWorker(std::function<void()> callback) { addNotice(kNoRoomNeeded, std::move(callback)); }

void IoSession::addNotice(int bytes, std::function<void()> callback) {
    std::function<void()> dropped;  // destroyed outside the lock
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed.load() || m_socket == -1) {
            dropped = std::move(callback);
        } else {
            m_roomNotices.emplace_back(bytes, std::move(callback));
            due = isDue(m_roomNotices.back());
        }
    }
    if (due) m_acceptor->loops().listRoomNotices(this);
}

std::vector<IoSession::RoomNotice> IoSession::takeDueRoomNotices() {
    std::vector<RoomNotice> due;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed.load() || m_socket == -1) return due;
    auto waiting = std::stable_partition(m_roomNotices.begin(), m_roomNotices.end(),
                                         [this](const RoomNotice& notice) { return !isDue(notice); });
    std::move(waiting, m_roomNotices.end(), std::back_inserter(due));
    m_roomNotices.erase(waiting, m_roomNotices.end());
    return due;
}

bool IoSession::hasDueRoomNoticeLocked() const {
    return std::any_of(m_roomNotices.begin(), m_roomNotices.end(),
                       [this](const RoomNotice& notice) { return isDue(notice); });
}

void IoSession::enqueueEntry(SendEntry& entry, SendTiming timing) {
    if (m_closed.load()) {
        entry.dispose();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed.load()) {  // closed while the caller was on its way here
            entry.dispose();
            return;
        }
        const int64_t now = EventLoops::tickOfRound();
        // Nothing waits before this entry: whatever was sent long ago is no lag.
        if (m_sendQueue.empty()) m_lastSentQueuedTick.store(now, std::memory_order_relaxed);
        entry.tick = now;
        entry.serial = m_queuedEntries++;
        m_sendQueue.push(entry);
        m_lastQueuedTick.store(now, std::memory_order_relaxed);
        m_queuedBuffers.store(m_sendQueue.size() - m_inFlight, std::memory_order_relaxed);
        m_queuedBytes.fetch_add(entry.remaining(), std::memory_order_relaxed);
        if (entry.shared != nullptr) m_queuedSharedBytes.fetch_add(entry.remaining(), std::memory_order_relaxed);
        if (entry.range != nullptr) m_queuedFileBytes.fetch_add(entry.range->remaining(), std::memory_order_relaxed);
    }
    int bytes = getQueuedBytes();
    int buffers = getQueuedBuffers();
    if (bytes <= m_acceptor->maxQueuedBytes && buffers <= maxQueuedBuffers) {
        flush(timing);
        return;
    }
    cutOff(bytes, buffers);
}

void IoSession::cutOff(int bytes, int buffers) {
    // Writers on other threads may pass the limits at the same moment: one of them tells.
    if (!m_cutOff.exchange(true)) {
        netLog(2,
               "close a connection %s, socket %d because that buffer size is too big, buffer byte size is %d and "
               "buffer packet size is %d",
               m_remoteAddressForLog.c_str(), getSocket(), bytes, buffers);
        std::string reader;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            reader = m_readerForLog;
        }
        if (reader.empty()) reader = "the connection of " + m_remoteAddressForLog + " on port " + std::to_string(m_localPort);
        if (bytes > m_acceptor->maxQueuedBytes) {
            netLog(3, "%s is cut off: %d bytes in %d buffers wait for it, more than %s (%d bytes)", reader.c_str(), bytes,
                   buffers, m_acceptor->maxQueuedBytesSetting, m_acceptor->maxQueuedBytes);
        } else {
            netLog(3, "%s is cut off: %d bytes in %d buffers wait for it, more than the %d buffers a connection may queue",
                   reader.c_str(), bytes, buffers, maxQueuedBuffers);
        }
    }
    clearWriteQueue();
    shutdownSocket();
}

void IoSession::setReaderForLog(std::string reader) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readerForLog = std::move(reader);
}

std::string IoSession::readerForLog() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_readerForLog;
}

bool IoSession::hasUnhandledBytes() const {
    if (m_receiving.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    int waiting = 0;
    return m_socket != -1 && ::ioctl(m_socket, FIONREAD, &waiting) == 0 && waiting > 0;
}

bool IoSession::canWrite(int extraBytes) const {
    return getQueuedBytes() + getQueuedFileBytes() + extraBytes < m_acceptor->maxQueuedBytes &&
           getQueuedBuffers() < canWriteBufferLimit;
}

bool IoSession::takeForSendLocked() {
    if (m_closed.load() || m_inFlight >= m_sendQueue.size()) {
        return false;
    }
    // A file range is sent alone: it is taken only first, and nothing joins it.
    if (m_inFlight > 0 && (m_sendQueue.at(0).range != nullptr || m_sendQueue.at(m_inFlight).range != nullptr)) {
        return false;
    }
    SendEntry& entry = m_sendQueue.at(m_inFlight++);
    m_lastSentQueuedTick.store(entry.tick, std::memory_order_relaxed);
    m_queuedBuffers.store(m_sendQueue.size() - m_inFlight, std::memory_order_relaxed);
    m_queuedBytes.fetch_sub(entry.remaining(), std::memory_order_relaxed);
    if (entry.shared != nullptr) m_queuedSharedBytes.fetch_sub(entry.remaining(), std::memory_order_relaxed);
    return true;
}

void IoSession::clearWriteQueueLocked() {
    // The entries of the send in flight stay with it until they are sent or the session goes.
    m_sendQueue.truncate(m_inFlight);
    m_queuedBuffers.store(0, std::memory_order_relaxed);
    m_queuedBytes.store(0, std::memory_order_relaxed);
    m_queuedSharedBytes.store(0, std::memory_order_relaxed);
    int64_t fileBytes = 0;
    for (int i = 0; i < m_inFlight; ++i) {
        if (m_sendQueue.at(i).range != nullptr) fileBytes += m_sendQueue.at(i).range->remaining();
    }
    m_queuedFileBytes.store(fileBytes, std::memory_order_relaxed);
}

void IoSession::dropQueueLocked() {
    m_sendQueue.truncate(0);
    m_inFlight = 0;
    m_sending.store(false);
    m_queuedBuffers.store(0, std::memory_order_relaxed);
    m_queuedBytes.store(0, std::memory_order_relaxed);
    m_queuedSharedBytes.store(0, std::memory_order_relaxed);
    m_queuedFileBytes.store(0, std::memory_order_relaxed);
}

void IoSession::clearWriteQueue() {
    std::lock_guard<std::mutex> lock(m_mutex);
    clearWriteQueueLocked();
}

uint64_t IoSession::writeMark() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queuedEntries;
}

void IoSession::clearWriteQueueAfter(uint64_t mark) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int first = m_inFlight;
    while (first < m_sendQueue.size() && m_sendQueue.at(first).serial < mark) ++first;
    m_sendQueue.truncate(first);
    int bytes = 0;
    int sharedBytes = 0;
    int64_t fileBytes = 0;
    for (int i = 0; i < m_sendQueue.size(); ++i) {
        const SendEntry& entry = m_sendQueue.at(i);
        if (i >= m_inFlight) bytes += entry.remaining();
        if (i >= m_inFlight && entry.shared != nullptr) sharedBytes += entry.remaining();
        if (entry.range != nullptr) fileBytes += entry.range->remaining();
    }
    m_queuedBuffers.store(m_sendQueue.size() - m_inFlight, std::memory_order_relaxed);
    m_queuedBytes.store(bytes, std::memory_order_relaxed);
    m_queuedSharedBytes.store(sharedBytes, std::memory_order_relaxed);
    m_queuedFileBytes.store(fileBytes, std::memory_order_relaxed);
}

void IoSession::close() {
    // A session may be closed more than once (its peer went first, or two layers end it): only the close
    // that ends the connection says so.
    const int socket = getSocket();
    if (socket != -1 && !m_closed.load()) {
        netLog(1, "connection of %s (socket %d) closed by the server", m_remoteAddressForLog.c_str(), socket);
    }
    clearWriteQueue();
    shutdownSocket();
}

void IoSession::closeWhenSent(std::shared_ptr<void> hold) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // One that drains already (an earlier call's) ends as its peer closes, and this caller's hold
        // with it: closing it now could reset the connection before the peer has read its last bytes.
        const bool draining = m_draining.load();
        if ((!m_closed.load() || draining) && m_socket != -1) {
            holdUntilEndLocked(std::move(hold));
            // Entries stay queued until the kernel has taken them whole: an empty queue has nothing in
            // flight. The kernel may still hold what it took, though, while a slow peer's window is full:
            // the connection ends as after the last send, so that no reset drops those bytes.
            if (draining) return;
            if (m_sendQueue.empty()) {
                finishSendingLocked();
            } else {
                m_closeWhenSent = true;
            }
            return;
        }
    }
    close();
}

void IoSession::holdUntilEndLocked(std::shared_ptr<void> hold) {
    if (hold == nullptr) return;
    if (m_closeHold == nullptr) {
        m_closeHold = std::move(hold);
        return;
    }
    // Every caller's hold is let go of at the end, none before.
    m_closeHold = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(std::move(m_closeHold),
                                                                                            std::move(hold));
}

void IoSession::shutdownSocket() {
    std::lock_guard<std::mutex> lock(m_mutex);
    shutdownSocketLocked();
}

bool IoSession::peerReadSinceLastLook(int64_t nowTick) {
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    int unsent = 0;
    if (!lock.owns_lock() || m_socket == -1 || ::ioctl(m_socket, SIOCOUTQ, &unsent) != 0) return false;
    const bool read = m_unsentAtLastLook != -1 && unsent < m_unsentAtLastLook;
    m_unsentAtLastLook = unsent;
    if (read) m_lastIoTime.store(nowTick, std::memory_order_relaxed);
    return read;
}

bool IoSession::shutdownSocketUnlessSending(std::string& reader) {
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    reader = m_readerForLog;
    shutdownSocketLocked();
    return true;
}

void IoSession::endForDescriptors() {
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    if (lock.owns_lock()) {
        endForDescriptorsLocked();
        return;
    }
    m_endAsked.store(true, std::memory_order_release);
    // Its loop's list of sends wakes it, and a listed send takes the lock first (flushNow).
    if (m_loop >= 0) m_loops->listSend(this);
}

void IoSession::endForDescriptorsLocked() {
    m_endAsked.store(false, std::memory_order_relaxed);
    // The socket is shut down under the same lock: nothing sends any more, so the files the queue holds
    // go now rather than when the loop ends the session, and their descriptors count as given back.
    shutdownSocketLocked();
    dropQueueLocked();
}

bool IoSession::endIfAskedLocked() {
    if (!m_endAsked.load(std::memory_order_acquire)) return false;
    endForDescriptorsLocked();
    return true;
}

void IoSession::shutdownSocketLocked() {
    const bool draining = m_draining.exchange(false);
    if ((!m_closed.exchange(true) || draining) && m_socket != -1) {
        ::shutdown(m_socket, SHUT_RDWR);
    }
}

void IoSession::endConnection() {
    std::vector<RoomNotice> dropped;  // destroyed outside the lock
    std::shared_ptr<void> closeHold;  // likewise
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed.store(true);
        dropped.swap(m_roomNotices);
        closeHold.swap(m_closeHold);
        if (m_socket != -1) {
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_socket, nullptr);
            ::close(m_socket);
            m_socket = -1;
        }
        m_registered = false;
        m_receiveWatched = false;
        m_armedEvents = 0;
        m_awaitingRoom = false;
        // Nothing sends any more once the socket is gone: the send in flight lets go of what it
        // holds too (an open file, say) rather than keeping it until the session is deleted.
        dropQueueLocked();
    }
    // The unrun notices are gone before the protocol hears of the end.
    dropped.clear();
    closeHold.reset();
}

void IoSession::finishSendingLocked() {
    netLog(2, "close a connection %s once its replies were sent", m_remoteAddressForLog.c_str());
    // A paused session is not read, so it could not drain: it closes at once.
    if (m_receivePaused.load() || m_socket == -1) {
        shutdownSocketLocked();
        return;
    }
    if (!m_closed.exchange(true)) {
        m_draining.store(true);
        ::shutdown(m_socket, SHUT_WR);
    }
}

uint32_t IoSession::wantedEventsLocked() const {
    uint32_t events = 0;
    if (m_receiveWatched && m_receivePaused.load()) {
        // Paused, only the peer's end is asked for (as while reading, a receive of nothing ends the
        // session); hang-ups and errors are reported anyway.
        events = EPOLLRDHUP;
    } else if (m_receiveWatched && !m_receiveSetAside) {
        events = NioSocketAcceptor::receiveEvents;
    }
    if (m_awaitingRoom) events |= EPOLLOUT;
    // One-shot once read in batches: epoll reports the socket once, and its loop reads it in its turns.
    if (events != 0 && m_readsInBatches.load(std::memory_order_relaxed) && !m_receivePaused.load()) {
        events |= EPOLLONESHOT;
    }
    return events;
}

bool IoSession::syncRegistrationLocked() {
    if (m_socket == -1 || m_epoll == -1) return false;
    const uint32_t wanted = wantedEventsLocked();
    if (wanted == m_armedEvents) return true;
    if (wanted == 0) {
        // Nothing wanted (a send waited before the receive side was registered, or a session read in
        // batches is set aside for its turns): a one-shot registration reports once more at most and finds
        // nothing to do; any other is taken out, since it would report room, or a hang-up, at every wait.
        if (!m_registered || (m_armedEvents & EPOLLONESHOT) != 0) return true;
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_socket, nullptr);
        m_registered = false;
        m_armedEvents = 0;
        return true;
    }
    epoll_event event{};
    event.events = wanted;
    event.data.ptr = &m_context;
    if (epoll_ctl(m_epoll, m_registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, m_socket, &event) != 0) return false;
    m_registered = true;
    m_armedEvents = wanted;
    return true;
}

bool IoSession::registerReceive() {
    m_receiveHandOver.fetch_add(1, std::memory_order_release);
    // The readiness registered here can reach the loop before epoll_ctl returns, and the loop may
    // end the session and close the descriptor. endConnection takes the session mutex before closing,
    // so holding it here puts this use of the descriptor before the close in the program's own order,
    // not only in the kernel's (which the thread checker cannot see).
    std::lock_guard<std::mutex> lock(m_mutex);
    m_receiveWatched = true;
    if (syncRegistrationLocked()) return true;
    m_receiveWatched = false;
    return false;
}

void IoSession::readInBatches() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // From now on epoll reports the socket once and then leaves it to the loop's turns. A session not
    // registered yet takes the one-shot registration when it is.
    if (!m_readsInBatches.exchange(true, std::memory_order_relaxed)) (void)syncRegistrationLocked();
}

void IoSession::watchReceiveAgain() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A paused session is registered anew as it is resumed, an ended one no more. A closed one that has
    // not ended yet is watched too: its shut-down socket is reported, and its loop then ends it.
    m_receiveSetAside = false;
    (void)syncRegistrationLocked();
}

bool IoSession::takeOneShotReport(bool receiveReported) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A registration made anew meanwhile (a pause, a resume on another thread) is armed as it is.
    if ((m_armedEvents & EPOLLONESHOT) != 0) m_armedEvents = 0;
    // A paused or closed one was reported for its end, which its loop handles at once.
    const bool setAside = receiveReported && !m_receivePaused.load() && !m_closed.load();
    if (setAside) m_receiveSetAside = true;
    return setAside;
}

void IoSession::watchAgainAfterReport() {
    std::lock_guard<std::mutex> lock(m_mutex);
    (void)syncRegistrationLocked();
}

void IoSession::pauseReceive() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed.load() || m_socket == -1 || m_epoll == -1 || m_receivePaused.exchange(true)) return;
    (void)syncRegistrationLocked();
}

void IoSession::resumeReceive() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_receivePaused.exchange(false) || m_closed.load() || m_socket == -1) return;
    // Read again at once, as a session just registered is, whether or not its turns had set it aside.
    m_receiveSetAside = false;
    (void)syncRegistrationLocked();
}

int IoSession::getSocket() const {
    if (m_closed.load()) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_socket;
}

void IoSession::setAttribute(const std::string& name, BaseObject* value) {
    if (name == kProtocolContext) {
        m_protocolContext.store(value, std::memory_order_release);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_attributes[name] = value;
}

BaseObject* IoSession::getAttribute(const std::string& name) const {
    if (name == kProtocolContext) return protocolContext();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_attributes.find(name);
    return found == m_attributes.end() ? nullptr : found->second;
}

void IoSession::removeAttribute(const std::string& name) {
    if (name == kProtocolContext) {
        m_protocolContext.store(nullptr, std::memory_order_release);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_attributes.erase(name);
}

void IoSession::setIntAttribute(const std::string& name, int value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_intAttributes[name] = value;
}

int IoSession::getIntAttribute(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_intAttributes.find(name);
    return found == m_intAttributes.end() ? 0 : found->second;
}
