#include "netlib/CloseWhenSent.h"

#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/SessionRef.h"

void closeWhenSent(IoSession& session, std::shared_ptr<void> hold) {
    // Room for as much as the queue may ever hold means that nothing is queued any more. The notice runs
    // on the session's worker after the send that emptied the queue has returned: a send still in
    // flight then waits for room in the socket.
    const int everything = session.getAcceptor()->maxQueuedBytes - 1;
    IoSession* own = &session;
    session.whenRoomFor(everything, [own, hold = std::move(hold)] {
        if (!own->isSending()) own->close();
    });
}

int closeAllWhenSent(const std::vector<SessionRef>& sessions, const std::shared_ptr<void>& hold) {
    for (const SessionRef& session : sessions) closeWhenSent(*session.get(), hold);
    return static_cast<int>(sessions.size());
}
