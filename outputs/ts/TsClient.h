#pragma once

#include "netlib/SessionRef.h"
#include "server/stats/UserActiver.h"

#include <string>

// One HTTP-TS player: the session its transport stream goes to, made by the /ts/ handler and kept by
// it until the connection closes or a later request replaces it. The engine's mux steps (one at a
// time) alone read and change the delivery state.
class TsClient : public UserActiver {
public:
    // The session is held (the engine may still list the client for a while after its connection
    // closed); `userId` is that of the player's statistics record.
    TsClient(IoSession* session, const std::string& userId) : m_session(session) { setUserId(userId); }

    IoSession* session() const { return m_session.get(); }

    // Delivery state: whether the player gets the current segment (it joins at a segment's start when
    // its send queue has room for it), and how many segment starts in a row found no room.
    bool joined = false;
    int missedStarts = 0;

private:
    const SessionRef m_session;
};
