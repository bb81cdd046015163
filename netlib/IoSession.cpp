#include "netlib/IoSession.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "netlib/IoBuffer.h"
#include "netlib/IoHandler.h"
#include "netlib/NetLog.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/ProtocolEncoder.h"
#include "platform/Clock.h"

IoSession::IoSession(int socket, NioSocketAcceptor* acceptor, int id, std::string remoteAddress, int localPort)
    : m_epoll(acceptor->nextWorkerEpoll()),
      m_socket(socket),
      m_id(id),
      m_acceptor(acceptor),
      m_remoteAddress(std::move(remoteAddress)),
      m_lastIoTime(platform::nowMs()),
      m_lastQueuedTick(m_lastIoTime.load()),
      m_lastSentQueuedTick(m_lastIoTime.load()),
      m_localPort(localPort) {}

IoSession::~IoSession() {
    clearWriteQueue();
    for (IoBuffer* buffer : m_inFlight) {
        delete buffer;
    }
    // A session that was never ended (the acceptor could not take it on) still owns its descriptor.
    if (m_sendReadyFd != -1) {
        ::close(m_sendReadyFd);
    }
    if (m_socket != -1) {
        ::close(m_socket);
    }
}

void IoSession::touch() { m_lastIoTime.store(platform::nowMs(), std::memory_order_relaxed); }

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
            netLog(3, "writing to the session of %s failed: %s; the session is closed", m_remoteAddress.c_str(),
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

void IoSession::enqueueWrite(IoBuffer* buffer) {
    if (m_closed.load()) {
        delete buffer;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed.load()) {  // closed while the caller was on its way here
            delete buffer;
            return;
        }
        const int64_t now = platform::nowMs();
        // Nothing waits before this buffer: whatever was sent long ago is no lag.
        if (m_sendQueue.empty() && m_inFlight.empty()) m_lastSentQueuedTick.store(now, std::memory_order_relaxed);
        m_sendQueue.push_back(buffer);
        m_sendQueueTicks.push_back(now);
        m_lastQueuedTick.store(now, std::memory_order_relaxed);
        m_queuedBuffers.store(static_cast<int>(m_sendQueue.size()), std::memory_order_relaxed);
        m_queuedBytes.fetch_add(buffer->limit(), std::memory_order_relaxed);
    }
    int bytes = getQueuedBytes();
    int buffers = getQueuedBuffers();
    if (bytes <= m_acceptor->maxQueuedBytes && buffers <= maxQueuedBuffers) {
        m_acceptor->flush(this);
        return;
    }
    netLog(2,
           "close a connection %s, socket %d because that buffer size is too big, buffer byte size is %d and "
           "buffer packet size is %d",
           m_remoteAddress.c_str(), getSocket(), bytes, buffers);
    clearWriteQueue();
    shutdownSocket();
}

bool IoSession::canWrite(int extraBytes) const {
    return static_cast<int64_t>(getQueuedBytes()) + extraBytes < m_acceptor->maxQueuedBytes &&
           getQueuedBuffers() < canWriteBufferLimit;
}

IoBuffer* IoSession::pollWriteQueueLocked() {
    if (m_closed.load() || m_sendQueue.empty()) {
        return nullptr;
    }
    IoBuffer* buffer = m_sendQueue.front();
    m_sendQueue.pop_front();
    m_lastSentQueuedTick.store(m_sendQueueTicks.front(), std::memory_order_relaxed);
    m_sendQueueTicks.pop_front();
    m_queuedBuffers.store(static_cast<int>(m_sendQueue.size()), std::memory_order_relaxed);
    m_queuedBytes.fetch_sub(buffer->limit(), std::memory_order_relaxed);
    return buffer;
}

void IoSession::clearWriteQueueLocked() {
    for (IoBuffer* buffer : m_sendQueue) {
        delete buffer;
    }
    m_sendQueue.clear();
    m_sendQueueTicks.clear();
    m_queuedBuffers.store(0, std::memory_order_relaxed);
    m_queuedBytes.store(0, std::memory_order_relaxed);
}

void IoSession::clearWriteQueue() {
    std::lock_guard<std::mutex> lock(m_mutex);
    clearWriteQueueLocked();
}

void IoSession::close() {
    netLog(2, "force close a connection %s, socket %d ", m_remoteAddress.c_str(), getSocket());
    clearWriteQueue();
    shutdownSocket();
}

void IoSession::shutdownSocket() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_closed.exchange(true) && m_socket != -1) {
        ::shutdown(m_socket, SHUT_RDWR);
    }
}

int IoSession::getSocket() const {
    if (m_closed.load()) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_socket;
}

void IoSession::setAttribute(const std::string& name, BaseObject* value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_attributes[name] = value;
}

BaseObject* IoSession::getAttribute(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_attributes.find(name);
    return found == m_attributes.end() ? nullptr : found->second;
}

void IoSession::removeAttribute(const std::string& name) {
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
