/*
 * Binds each new session to an HttpConnection and routes framed HTTPPacket messages to it. On
 * close it detaches the connection and frees any leftover "buffer" attribute.
 */
#include "http/HTTPIoHandler.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "common/Log.h"
#include "http/HTTPPacket.h"
#include "http/HttpConnection.h"
#include "netlib/IoSession.h"

void HTTPIoHandler::sessionCreated(IoSession* session) {
    // A reply goes out as soon as it is queued, not after the peer's delayed acknowledgement.
    const int one = 1;
    ::setsockopt(session->getSocket(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    HttpConnection::attach(session, m_context);
}

void HTTPIoHandler::messageReceived(IoSession* session, BaseObject* message) {
    const std::shared_ptr<HttpConnection> connection = HttpConnection::of(session);
    if (!connection) return;
    // Anything that is not an HTTPPacket is logged and dropped, since the cast below relies on the
    // class name.
    if (std::strcmp(message->getClassName(), "HTTPPacket") != 0) {
        logWarn("the data is not packet");
        return;
    }
    connection->handleRequest(static_cast<HTTPPacket*>(message));
}

void HTTPIoHandler::sessionClosed(IoSession* session) {
    HttpConnection::detachAndClose(session);
    // Whatever object the session still keeps under "buffer" is deleted here, once the connection
    // is detached.
    if (BaseObject* pending = session->getAttribute("buffer")) {
        session->removeAttribute("buffer");
        delete pending;
    }
}
