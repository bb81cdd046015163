#pragma once

#include <memory>
#include <vector>

class IoSession;
class SessionRef;

// Closes the session once everything queued for it has gone to its socket, so that the peer reads what
// was said last (a player the end of its stream) before the connection ends; used as the server stops.
// A session whose last send is still stuck then (its peer does not read) is left open: the end of the
// process closes it. `hold` is let go of once that is decided, or when the session ends first.
// The caller holds the session (a SessionRef); safe from any thread.
void closeWhenSent(IoSession& session, std::shared_ptr<void> hold);

// closeWhenSent for each of the sessions; returns how many there are.
int closeAllWhenSent(const std::vector<SessionRef>& sessions, const std::shared_ptr<void>& hold);
