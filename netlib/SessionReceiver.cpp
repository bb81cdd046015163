#include "netlib/SessionReceiver.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "netlib/IoBuffer.h"
#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/NetLog.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/ProtocolDecoder.h"
#include "netlib/SessionRegistry.h"

namespace {

// Marks the session's receive under way (IoSession::beginReceive) until it ends, by end() or however the
// scope is left (an exception from the protocol included).
class ReceiveMark {
public:
    explicit ReceiveMark(IoSession* session) : m_session(session) { m_session->beginReceive(); }
    ~ReceiveMark() { end(); }
    ReceiveMark(const ReceiveMark&) = delete;
    ReceiveMark& operator=(const ReceiveMark&) = delete;

    void end() {
        if (m_session != nullptr) m_session->endReceive();
        m_session = nullptr;
    }

private:
    IoSession* m_session;
};

}  // namespace

SessionReceiver::SessionReceiver(NioSocketAcceptor& acceptor, SessionRegistry& registry)
    : m_acceptor(acceptor), m_registry(registry) {}

bool SessionReceiver::handleReceive(IoSession* session, IoBuffer& received, int chunk) {
    session->acquireReceiveSide();
    // A session whose reading is paused is reported only for a hang-up or an error: nothing more can
    // reach its peer. One whose end was asked (IoSession::endForDescriptors) reads nothing more either.
    const bool draining = session->isDraining();
    if ((session->isClosed() && !draining) || session->isReceivePaused() || session->endAsked()) {
        m_registry.closeSession(session);
        return false;
    }
    // Until the protocol has had what comes, the session is not taken for a silent one.
    ReceiveMark mark(session);
    // Only this loop (the session's receive side) closes the descriptor, so it is read without the lock.
    int socket = session->receiveSocket();
    const int limit = session->readLimit();
    if (limit > 0 && limit < chunk) chunk = limit;
    received.clear();
    const ssize_t count = recv(socket, received.reserveTail(chunk), static_cast<size_t>(chunk), 0);
    int error = count < 0 ? errno : 0;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        return false;
    }
    if (count <= 0) {
        if (isPeerHangUp(error)) {
            netLog(1, "client %s closed the connection on port %d", session->getRemoteIpForLog().c_str(),
                   m_acceptor.getPort());
        } else {
            netLog(2, "receiving from client %s on port %d failed: %s; the connection ends",
                   session->getRemoteIpForLog().c_str(), m_acceptor.getPort(), std::strerror(error));
        }
        mark.end();  // before the session is handed to deferred deletion
        m_registry.closeSession(session);
        return false;
    }
    if (draining) {
        return true;  // the peer's bytes after the end are dropped
    }
    received.commitWritten(static_cast<int>(count));
    m_acceptor.totalBytesReceived.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    if (IoHandler* handler = m_acceptor.handler) {
        if (ProtocolDecoder* decoder = handler->getDecoder()) {
            ProtocolDecoderOutput output(session, handler);
            decoder->decode(session, &received, &output);
        } else {
            // Without a decoder every receive is a message.
            if (m_acceptor.admitWholeMessage(session)) handler->messageReceived(session, &received);
        }
    }
    session->countReceived(static_cast<int>(count));
    return true;
}
