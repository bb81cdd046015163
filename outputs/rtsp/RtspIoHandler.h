#pragma once

#include "netlib/IoHandler.h"

#include <memory>

// The RTSP port's session events: a connection object per client (session attribute "rtsp.conn"), each
// framed request handed to it, and at the end the connection closed, which frees itself once its line
// is done (the event loop never waits for it).
class RtspIoHandler : public IoHandler {
public:
    void exceptionCaught(IoSession* session) override;
    void sessionCreated(IoSession* session) override;
    void sessionClosed(IoSession* session) override;
    void messageReceived(IoSession* session, BaseObject* message) override;
    void messageSent(IoSession*, BaseObject*) override {}
    // The server stops: the session's player, if it plays, gets an RTCP BYE per track, and the session
    // is closed once that has been sent (RTSPConnection::endPlayAtStop), holding `hold` until then.
    // Any thread.
    void endPlayAtStop(IoSession* session, std::shared_ptr<void> hold);
};
