#include "server/rtmpsessions/RTMPIoHandler.h"

#include "common/Log.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "rtmp/Packet.h"
#include "rtmp/RTMPHandshake.h"
#include "rtmp/RtmpContext.h"
#include "rtmp/RtmpInputBudget.h"
#include "rtmp/RtmpProtocolDecoder.h"
#include "server/rtmpsessions/RTMPConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <exception>
#include <mutex>

namespace {

bool isLocal(IoSession* session) { return session->getRemoteIp() == "127.0.0.1"; }

int identity(const void* object) { return static_cast<int>(reinterpret_cast<uintptr_t>(object)); }

}  // namespace

void RTMPIoHandler::exceptionCaught(IoSession* session) {
    logWarn("ExceptionCaught, close session");
    if (session != nullptr) session->close();
}

void RTMPIoHandler::sessionCreated(IoSession* session) {
    std::lock_guard<std::recursive_mutex> lock(session->getHandlerMutex());
    const bool local = isLocal(session);
    if (!local) logDebug("Enter SessionCreated, the socket is %d %d", session->getSocket(), identity(this));
    // Replies and small media messages go out at once instead of waiting for the peer's delayed ACK.
    const int one = 1;
    ::setsockopt(session->getSocket(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto* context = new RtmpContext();
    context->mode = RtmpContext::kServerMode;
    if (m_inputBudget != nullptr) context->budgetHolder = makeRtmpInputHolder(*m_inputBudget, session);
    // Until it publishes, a client sends commands and acknowledgements only: a read of more than a
    // held input's worth would be held whole if the command before it makes the connection wait.
    session->setReadLimit(RtmpProtocolDecoder::kMaxHeldInput);
    session->setAttribute("protocol_context", context);
    context->connection = new RTMPConnection(session, context);
    session->setAttribute("rtmp.conn", context->connection);
    session->setAttribute("rtmp.handshake", new RTMPHandshake());
    if (!local) logDebug("Exit SessionCreated %d", session->getSocket());
}

void RTMPIoHandler::messageReceived(IoSession* session, BaseObject* message) {
    if (session == nullptr || message == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(session->getHandlerMutex());
    auto* context = static_cast<RtmpContext*>(session->protocolContext());
    if (context == nullptr) return;
    // The decoder hands over packets, and the client's handshake block as a buffer.
    auto* packet = dynamic_cast<Packet*>(message);
    if (packet == nullptr) {
        handleHandshake(context, static_cast<IoBuffer*>(message), session);
        return;
    }
    auto* connection = static_cast<RTMPConnection*>(context->connection);
    if (connection == nullptr) return;
    m_handler->messageReceived(connection, context, packet);
}

bool RTMPIoHandler::isHandshake(const BaseObject& message) const {
    return dynamic_cast<const Packet*>(&message) == nullptr;
}

void RTMPIoHandler::handleHandshake(RtmpContext* context, IoBuffer* c1, IoSession* session) {
    auto* handshake = static_cast<RTMPHandshake*>(session->getAttribute("rtmp.handshake"));
    if (handshake == nullptr) return;
    IoBuffer* reply = handshake->generateResponse(c1);
    session->removeAttribute("rtmp.handshake");
    delete handshake;
    if (reply == nullptr) {
        logWarn("RTMP handshake with %s failed: no reply could be made, session closed",
                session->getRemoteIpForLog().c_str());
        context->state = RtmpContext::kFailed;
        session->close();
        return;
    }
    context->storeHandshakeBytes(reply, 9, 1528);
    session->write(reply);
}

void RTMPIoHandler::endPlayAtStop(IoSession* session) {
    std::lock_guard<std::recursive_mutex> lock(session->getHandlerMutex());
    if (auto* connection = static_cast<RTMPConnection*>(session->getAttribute("rtmp.conn"))) connection->endPlayAtStop();
}

void RTMPIoHandler::sessionClosed(IoSession* session) {
    std::lock_guard<std::recursive_mutex> lock(session->getHandlerMutex());
    const bool local = isLocal(session);
    if (!local) logDebug("Enter SessionClosed, the socket is %d %d", session->getSocket(), identity(this));
    auto* context = static_cast<RtmpContext*>(session->getAttribute("protocol_context"));
    // Whatever the connection's end throws, the session's objects below still go: the input budget's
    // holder above all, whose eviction step names this session and must not outlive it. The failure is
    // passed on once they are gone, for the port to log.
    std::exception_ptr failure;
    if (auto* connection = static_cast<RTMPConnection*>(session->getAttribute("rtmp.conn"))) {
        session->removeAttribute("rtmp.conn");
        if (context != nullptr) context->connection = nullptr;
        try {
            m_handler->connectionClosed(connection, context);
        } catch (...) {
            failure = std::current_exception();
        }
        // Threads that may still use the connection (the stream it published, a play step on a pool)
        // hold it: the last of them frees it, and lets go of its context and session then.
        connection->sessionLetsGo();
    }
    if (context != nullptr) {
        // What the peer left unfinished goes now, even while a holder of the connection keeps the context.
        RtmpProtocolDecoder::endSession(context);
        session->removeAttribute("protocol_context");
        context->sessionLetsGo();
    }
    if (BaseObject* handshake = session->getAttribute("rtmp.handshake")) {
        session->removeAttribute("rtmp.handshake");
        delete handshake;
    }
    if (!local) logDebug("Exit SessionClosed %d", session->getSocket());
    if (failure) std::rethrow_exception(failure);
}
