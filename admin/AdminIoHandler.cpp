#include "admin/AdminIoHandler.h"

#include "admin/AdminFrame.h"
#include "admin/AdminMessages.h"
#include "admin/AdminProtocolCodec.h"
#include "common/Log.h"
#include "common/RateLimitedLog.h"
#include "netlib/IoSession.h"
#include "netlib/ReceiveBacklog.h"
#include "server/remote/RegisterInfo.h"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

// The requests of one session that wait for their turn. Shared by the session (through its attribute),
// the runner's job serving it and the list of sessions waiting for the runner, since these may still
// hold it when the session has ended.
struct AdminSessionCommands {
    explicit AdminSessionCommands(IoSession* owner)
        : session(owner), backlog(owner, AdminIoHandler::kMaxQueuedRequests, AdminIoHandler::kMaxQueuedBytes) {}

    std::mutex mutex;
    IoSession* session = nullptr;  // guarded by mutex; null once the session ended
    std::string peer;         // the session's address text, which registrations keep
    std::string peerForLog;   // the same address as log lines show it
    std::deque<std::unique_ptr<AdminCommandData>> waiting;  // guarded by mutex
    bool serving = false;  // guarded by mutex: a job of the runner serves (or is to serve) the waiting requests
    // The requests read and not answered yet (keep-alives answered at once excluded); also held while
    // the runner has no room for the session's job.
    ReceiveBacklog backlog;

    // Writes the reply unless the session has ended. The backlog holds the session (SessionRef), and
    // sessionClosed, which takes the same mutex, clears `session` first.
    void reply(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (session != nullptr) session->write(new AdminCommandResponse(text));
    }
};

namespace {

const char* const kCommandsAttribute = "admin.commands";

class CommandsAttribute : public BaseObject {
public:
    explicit CommandsAttribute(std::shared_ptr<AdminSessionCommands> shared) : commands(std::move(shared)) {}
    const char* getClassName() const override { return "AdminSessionCommands"; }
    const std::shared_ptr<AdminSessionCommands> commands;
};

bool isKeepAlive(const AdminCommandData& request) {
    const std::string command = request.getCommand();
    return command == "Register" || command == "Ping";
}

// What a request holds of the server's memory while it waits.
int64_t bytesOf(const AdminCommandData& request) {
    return static_cast<int64_t>(request.getCommand().size() + request.getKey().size() + request.getBody().size());
}

}  // namespace

void AdminIoHandler::sessionCreated(IoSession* session) {
    auto commands = std::make_shared<AdminSessionCommands>(session);
    commands->peer = session->getRemoteIp();
    commands->peerForLog = session->getRemoteIpForLog();
    session->setAttribute(kCommandsAttribute, new CommandsAttribute(commands));
    if (m_loopbackOnly && !isLoopbackPeer(commands->peer)) {
        logWarn("admin connection from %s refused: the server has no key, so only this machine is served",
                commands->peerForLog.c_str());
        session->close();
    }
}

void AdminIoHandler::sessionClosed(IoSession* session) {
    AdminProtocolDecoder::releaseSession(session);
    auto* attribute = static_cast<CommandsAttribute*>(session->getAttribute(kCommandsAttribute));
    if (attribute == nullptr) return;
    session->removeAttribute(kCommandsAttribute);
    {
        std::lock_guard<std::mutex> lock(attribute->commands->mutex);
        attribute->commands->session = nullptr;
        attribute->commands->waiting.clear();
    }
    delete attribute;
}

void AdminIoHandler::messageReceived(IoSession* session, BaseObject* message) {
    std::unique_ptr<AdminCommandData> request(static_cast<AdminCommandData*>(message));
    auto* attribute = static_cast<CommandsAttribute*>(session->getAttribute(kCommandsAttribute));
    if (attribute == nullptr) return;
    const std::shared_ptr<AdminSessionCommands> commands = attribute->commands;
    {
        std::lock_guard<std::mutex> lock(commands->mutex);
        if (commands->serving || !isKeepAlive(*request)) {
            commands->backlog.take(bytesOf(*request));
            commands->waiting.push_back(std::move(request));
            if (commands->serving) return;
            commands->serving = true;
        }
    }
    if (request) {
        // A keep-alive with nothing before it: answered here, it costs one registry lookup.
        commands->reply(serve(session, commands->peer, *request));
        return;
    }
    if (submit(commands)) return;
    // No room in the runner: the session is not read until its job has been taken up.
    commands->backlog.hold();
    static RateLimitedLog refusedLog(1000);
    if (const std::optional<uint64_t> heldBack = refusedLog.due()) {
        logWarn("admin: the command runner's queue is full; the commands of %s wait, and the connection is not read, "
                "until it has room (%llu more since the last such line)",
                commands->peerForLog.c_str(), static_cast<unsigned long long>(*heldBack));
    }
    {
        std::lock_guard<std::mutex> lock(m_refusedMutex);
        m_refused.push_back(commands);
    }
    // Jobs may have ended meanwhile, with nothing to take up yet.
    takeUpRefused();
}

bool AdminIoHandler::submit(const std::shared_ptr<AdminSessionCommands>& commands) {
    return m_runner->start([this, commands] {
        serveWaiting(commands);
        // The job has left the runner's queue room: sessions that found none are taken up.
        takeUpRefused();
    });
}

void AdminIoHandler::takeUpRefused() {
    std::lock_guard<std::mutex> lock(m_refusedMutex);
    while (!m_refused.empty()) {
        const std::shared_ptr<AdminSessionCommands> commands = m_refused.front();
        bool ended = false;
        {
            std::lock_guard<std::mutex> commandsLock(commands->mutex);
            ended = commands->session == nullptr;
        }
        if (!ended && !submit(commands)) return;
        m_refused.pop_front();
        commands->backlog.release();
    }
}

void AdminIoHandler::serveWaiting(const std::shared_ptr<AdminSessionCommands>& commands) {
    for (;;) {
        std::unique_ptr<AdminCommandData> request;
        IoSession* session = nullptr;
        {
            std::lock_guard<std::mutex> lock(commands->mutex);
            if (commands->waiting.empty()) {
                commands->serving = false;
                return;
            }
            request = std::move(commands->waiting.front());
            commands->waiting.pop_front();
            session = commands->session;
        }
        std::string reply;
        try {
            reply = serve(session, commands->peer, *request);
        } catch (const std::exception& error) {
            logWarn("admin command %s from %s failed: %s", request->getCommand().c_str(), commands->peerForLog.c_str(),
                    error.what());
        } catch (...) {
            logWarn("admin command %s from %s failed", request->getCommand().c_str(), commands->peerForLog.c_str());
        }
        commands->reply(reply);
        commands->backlog.giveBack(bytesOf(*request));
    }
}

std::string AdminIoHandler::serve(IoSession* session, const std::string& peer, const AdminCommandData& request) {
    const std::string command = request.getCommand();
    if (command == "Register") return registerProgram(peer, request.getBody());
    if (command == "Ping") return pingProgram(request.getBody());
    return m_handler.dispatch(session, command, request.getBody(), false, true);
}

std::string AdminIoHandler::registerProgram(const std::string& peer, const std::string& body) {
    auto info = std::make_unique<RegisterInfo>();
    info->fromJsonText(body);
    info->ip = peer;  // whatever the body says
    const std::string protocol = info->protocol;
    const int id = m_handler.registerEngine(std::move(info));
    logInfo("Register Pull/Transfer Engine: protocol %s", protocol.c_str());
    return std::to_string(id);
}

std::string AdminIoHandler::pingProgram(const std::string& body) {
    const size_t comma = body.find(',');
    const int id = std::atoi(body.substr(0, comma).c_str());
    const std::string data = comma == std::string::npos ? std::string() : body.substr(comma + 1);
    return m_handler.pingEngine(id, data) ? "ok" : "error";
}
