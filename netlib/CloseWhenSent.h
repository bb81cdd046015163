#pragma once

#include <memory>
#include <vector>

class SessionRef;

// IoSession::closeWhenSent for each of the sessions, all holding `hold` until they close (the server's
// stop waits for it); returns how many there are.
int closeAllWhenSent(const std::vector<SessionRef>& sessions, const std::shared_ptr<void>& hold);
