#pragma once

#include <memory>
#include <vector>

class IoSession;
class SessionRef;

// Closes the session once everything queued for it has gone to its socket, so that the peer reads what
// was said last (a player the end of its stream) before the connection ends; used as the server stops.
// `hold` is let go of then, or when the session ends first: while a peer that reads nothing keeps the
// queue full, it stays held, and whoever waits for it gives up in its own time. A session whose queue
// has gone but whose last send is still stuck in flight is left open: the end of the process closes it.
// The caller holds the session (a SessionRef); safe from any thread.
void closeWhenSent(IoSession& session, std::shared_ptr<void> hold);

// closeWhenSent for each of the sessions; returns how many there are.
int closeAllWhenSent(const std::vector<SessionRef>& sessions, const std::shared_ptr<void>& hold);
