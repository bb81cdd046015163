#pragma once

#include "netlib/IoHandler.h"

struct HttpServerContext;

// The HTTP port's reaction to session events: every new session gets its HttpConnection, every framed
// request goes to that connection's request entry, and a closing session tears the connection down.
//
// Threads: as IoHandler says. sessionClosed never waits: the connection goes once its delivery line
// has ended and nobody else holds it.
class HTTPIoHandler : public IoHandler {
public:
    // The context is not owned and outlives every session.
    explicit HTTPIoHandler(const HttpServerContext& context) : m_context(context) {}

    void exceptionCaught(IoSession*) override {}
    void sessionCreated(IoSession* session) override;
    void sessionClosed(IoSession* session) override;
    void messageReceived(IoSession* session, BaseObject* message) override;
    void messageSent(IoSession*, BaseObject*) override {}

private:
    const HttpServerContext& m_context;
};
