#pragma once

#include "netlib/IoHandler.h"
#include "server/rtmpsessions/RTMPHandler.h"

#include <memory>

class IoBuffer;
class MemoryBudget;
class RtmpContext;

// The RTMP port's reaction to session events: every new session gets its codec state, its connection
// and its handshake; handshake bytes are answered here, decoded messages go to the shared RTMPHandler,
// and the session's objects are torn down when it ends. One session's events run under its event lock.
class RTMPIoHandler : public IoHandler {
public:
    RTMPIoHandler() : RTMPIoHandler(std::make_unique<RTMPHandler>()) {}
    // `handler` executes what the sessions send (tests put one of their own behind the port).
    explicit RTMPIoHandler(std::unique_ptr<RTMPHandler> handler) : m_handler(std::move(handler)) {}
    ~RTMPIoHandler() override = default;

    // The budget that every session's unfinished messages and held input are charged to (not owned; it
    // outlives the sessions); none: each session is bounded on its own only. Before the port opens.
    void setInputBudget(MemoryBudget* budget) { m_inputBudget = budget; }

    void exceptionCaught(IoSession* session) override;
    void sessionCreated(IoSession* session) override;
    void sessionClosed(IoSession* session) override;
    void messageReceived(IoSession* session, BaseObject* message) override;
    void messageSent(IoSession*, BaseObject*) override {}
    // The client's handshake block (C0 and C1): the first message is the one after the handshake.
    bool isHandshake(const BaseObject& message) const override;

    RTMPHandler& handler() { return *m_handler; }
    // The server stops: the session's player, if it has one, is told that its stream has ended
    // (RTMPConnection::endPlayAtStop). Any thread.
    void endPlayAtStop(IoSession* session);

private:
    void handleHandshake(RtmpContext* context, IoBuffer* c1, IoSession* session);

    const std::unique_ptr<RTMPHandler> m_handler;
    MemoryBudget* m_inputBudget = nullptr;
};
