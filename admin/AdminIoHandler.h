#pragma once

#include "admin/AdminCommandRunner.h"
#include "admin/AdminHandler.h"
#include "netlib/IoHandler.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

struct AdminSessionCommands;
class AdminCommandData;

// The admin port's session handler. It answers the keep-alive commands of registered programs itself
// ("Register": a new registration with the peer's address, replied with its id; "Ping": "ok" or
// "error") and hands every other command to AdminHandler::dispatch. Replies go back in the order the
// requests came.
//
// Threads: the callbacks run on the acceptor's threads. A session's commands run one after another off
// the event loops (on the AdminCommandRunner), never on them; Register and Ping of a session with nothing
// waiting are answered at once on the worker, so a slow command never delays another program's
// keep-alive. A reply whose session has ended meanwhile is dropped.
//
// What a session may make the server hold is bounded: once kMaxQueuedRequests requests or
// kMaxQueuedBytes of them wait unanswered, its socket is not read until they are answered. When the
// runner's queue is full, the session is not read either, and its commands are taken up as soon as a
// job of the runner ends (which leaves room); no thread waits or polls for that.
//
// With an empty server key the port serves only this machine: a peer outside 127.0.0.0/8 and ::1 is
// closed when it connects.
class AdminIoHandler : public IoHandler {
public:
    static constexpr int kMaxQueuedRequests = 8;
    static constexpr int64_t kMaxQueuedBytes = 64 * 1024;

    // Runs the commands on a pool of threads of its own (AdminCommandPool).
    explicit AdminIoHandler(bool loopbackOnly)
        : AdminIoHandler(loopbackOnly, std::make_unique<AdminCommandPool>()) {}
    // Runs the commands with that runner (a fuzz target runs them on its own thread).
    AdminIoHandler(bool loopbackOnly, std::unique_ptr<AdminCommandRunner> runner)
        : m_loopbackOnly(loopbackOnly), m_runner(std::move(runner)) {}
    ~AdminIoHandler() override = default;

    void exceptionCaught(IoSession*) override {}
    void sessionCreated(IoSession* session) override;
    void sessionClosed(IoSession* session) override;
    // Takes the AdminCommandData.
    void messageReceived(IoSession* session, BaseObject* message) override;
    void messageSent(IoSession*, BaseObject*) override {}

private:
    // Hands the session's waiting requests to the runner; false when it has no room.
    [[nodiscard]] bool submit(const std::shared_ptr<AdminSessionCommands>& commands);
    // Hands the sessions that found no room to the runner, in order, while it takes them; each is read
    // again once taken up.
    void takeUpRefused();
    // Serves the session's waiting requests one after another until none is left.
    void serveWaiting(const std::shared_ptr<AdminSessionCommands>& commands);
    // The reply text of one request.
    std::string serve(IoSession* session, const std::string& peer, const AdminCommandData& request);
    std::string registerProgram(const std::string& peer, const std::string& body);
    std::string pingProgram(const std::string& body);

    AdminHandler m_handler;
    const bool m_loopbackOnly;
    std::mutex m_refusedMutex;
    std::deque<std::shared_ptr<AdminSessionCommands>> m_refused;  // m_refusedMutex: waiting for the runner
    // Last, so it is destroyed first: the pool waits for the commands still running.
    const std::unique_ptr<AdminCommandRunner> m_runner;
};
