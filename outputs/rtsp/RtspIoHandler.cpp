/*
 * Ties an RTSP session's life to its connection object, which lives in a session attribute from
 * sessionCreated until sessionClosed detaches it under the session's handler mutex. Requests reach
 * the connection through messageReceived. endPlayAtStop, which may run on any thread, looks the
 * connection up under the same mutex, so it sees either a live connection or none.
 */
#include "outputs/rtsp/RtspIoHandler.h"

#include <memory>

#include "common/Log.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "outputs/rtsp/RTSPConnection.h"
#include "outputs/rtsp/RTSPPacket.h"
#include "outputs/rtsp/RtspProtocolCodec.h"

void RtspIoHandler::exceptionCaught(IoSession*) { logDebug("rtsp ExceptionCaught"); }

void RtspIoHandler::sessionCreated(IoSession* session) {
    session->setAttribute(RTSPConnection::kAttribute, new RTSPConnection(session));
    logDebug("Enter rtsp SessionCreated, the socket is %d", session->getSocket());
}

void RtspIoHandler::messageReceived(IoSession* session, BaseObject* message) {
    // The holder frees a message that is not a packet or finds no connection; ownership passes on
    // only when the packet is posted.
    std::unique_ptr<BaseObject> owned(message);
    auto* packet = dynamic_cast<RTSPPacket*>(message);
    if (packet == nullptr) {
        logWarn("the data is not packet");
        return;
    }
    auto* connection = static_cast<RTSPConnection*>(session->getAttribute(RTSPConnection::kAttribute));
    if (connection == nullptr) return;
    owned.release();
    connection->post(std::unique_ptr<RTSPPacket>(packet));
}

void RtspIoHandler::endPlayAtStop(IoSession* session, std::shared_ptr<void> hold) {
    // The session's end removes the connection under the same lock before it may free it.
    std::lock_guard<std::recursive_mutex> lock(session->getHandlerMutex());
    auto* connection = static_cast<RTSPConnection*>(session->getAttribute(RTSPConnection::kAttribute));
    if (connection != nullptr) connection->endPlayAtStop(std::move(hold));
}

void RtspIoHandler::sessionClosed(IoSession* session) {
    RTSPConnection* connection = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(session->getHandlerMutex());
        connection = static_cast<RTSPConnection*>(session->getAttribute(RTSPConnection::kAttribute));
        session->removeAttribute(RTSPConnection::kAttribute);
    }
    // close runs outside the lock, once the connection can no longer be reached. The decoder's
    // pending bytes are freed here too; deleting a null buffer is a no-op.
    if (connection != nullptr) connection->close();
    delete static_cast<IoBuffer*>(session->getAttribute(RtspProtocolDecoder::kBufferAttribute));
    session->removeAttribute(RtspProtocolDecoder::kBufferAttribute);
    logDebug("Enter rtsp SessionClosed, the socket is %d", session->getSocket());
}
