#pragma once

#include <functional>
#include <mutex>

// The connection that a statistics record stands for, as the administration ends it ("DisconnectUser").
// The protocol that serves the client makes one per session, with the way to close that session, and
// marks it ended when the session ends: from then on close() does nothing, so a record that outlives its
// session can never cut another connection (a descriptor number is reused at once; a session object is
// not). Records share the object; safe from any thread.
class ClientConnection {
public:
    explicit ClientConnection(std::function<void()> closeSession) : closeSession_(std::move(closeSession)) {}
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Closes the session unless it has ended.
    void close();
    // The session has ended (or is about to): later close() calls do nothing. Waits for a close()
    // running on another thread, so the session is not touched after this returns.
    void sessionEnded();

private:
    std::mutex mutex_;
    std::function<void()> closeSession_;  // guarded by mutex_; empty once the session ended
};
