/*
 * Each session shares one hold; the result is the vector's size.
 */
#include "netlib/CloseWhenSent.h"

#include "netlib/IoSession.h"
#include "netlib/SessionRef.h"

int closeAllWhenSent(const std::vector<SessionRef>& sessions, const std::shared_ptr<void>& hold) {
    for (const SessionRef& session : sessions) session->closeWhenSent(hold);
    return static_cast<int>(sessions.size());
}
