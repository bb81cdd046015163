// The connection's life and the part of its request entry that runs on the event loop.
#include "http/HttpConnection.h"

#include "common/Log.h"
#include "http/HTTPPacket.h"
#include "http/HttpParser.h"
#include "http/HttpReplies.h"
#include "http/HttpServerContext.h"
#include "http/HttpUrlHandler.h"
#include "http/HttpUrlHandlerRegistry.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "netlib/BaseObject.h"
#include "platform/Clock.h"

namespace {

// How long a refused connection waits for its last reply to go out before it closes anyway.
constexpr int64_t kCloseAfterReplyLimitMs = 10000;

bool hasControlCharacter(const std::string& text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

// The method of a request line as a log line shows it: the visible characters it begins with, at most 32,
// since it comes from the client.
std::string shownMethod(const std::string& header) {
    size_t length = 0;
    while (length < header.size() && length < 32 && header[length] > ' ' && header[length] < 0x7F) ++length;
    return header.substr(0, length);
}

// The checks that need nothing but the request: its framing, its method, its target and the access
// rules. "" when the request may be served.
std::string entryRefusal(const HTTPPacket& request, const HttpServerContext& context) {
    if (!request.valid) return "404 Not Found";
    // The parser reads nothing of a request whose method it does not know (OPTIONS, DELETE, ...): the
    // access rules would take it for one without a Host.
    int headerLength = 0;
    uint32_t contentLength = 0;
    if (HttpLengthAnaly::analyze(request.header.data(), static_cast<int>(request.header.size()), &headerLength,
                                 &contentLength) < 0) {
        logWarn("a request with method \"%s\" is refused with 400: the server serves GET, HEAD and POST only",
                shownMethod(request.header).c_str());
        return "400 Bad Request";
    }
    // The target becomes a path: nothing may hide in it that a file name cannot hold.
    if (request.url.empty() || hasControlCharacter(request.url)) return "400 Bad Request";
    const HttpParser& parser = *request.parsed();
    return context.accessRefusal(parser.getHeader("Referer"), parser.getHeader("Host"));
}

// What the session's attribute holds: the session's own reference to its connection.
class ConnectionHolder : public BaseObject {
public:
    explicit ConnectionHolder(std::shared_ptr<HttpConnection> held) : connection(std::move(held)) {}
    const char* getClassName() const override { return "HttpConnectionHolder"; }

    const std::shared_ptr<HttpConnection> connection;
};

std::shared_ptr<HttpConnection> copyHeld(const BaseObject* value) {
    return value != nullptr ? static_cast<const ConnectionHolder*>(value)->connection : nullptr;
}

}  // namespace

void HttpConnection::attach(IoSession* session, const HttpServerContext& context) {
    session->setAttribute(kAttribute, new ConnectionHolder(std::make_shared<HttpConnection>(session, context)));
}

void HttpConnection::detachAndClose(IoSession* session) {
    const std::shared_ptr<HttpConnection> connection = of(session);
    if (!connection) return;
    // Once the attribute is gone no look-up (of) can reach the holder: they copy under the same lock.
    BaseObject* holder = session->getAttribute(kAttribute);
    session->removeAttribute(kAttribute);
    delete holder;
    connection->close();
}

std::shared_ptr<HttpConnection> HttpConnection::of(IoSession* session) {
    return session->copyAttribute(kAttribute, &copyHeld);
}

HttpConnection::HttpConnection(IoSession* session, const HttpServerContext& context)
    : m_session(session),
      m_clientConnection(std::make_shared<ClientConnection>([session] { session->close(); })),
      m_context(context),
      m_backlog(session, kMaxQueuedRequests, kMaxQueuedBodyBytes),
      m_line([this](const char* reason) {
          logError("HTTP delivery to %s failed: %s; the connection is closed", m_session->getRemoteIpForLog().c_str(),
                   reason);
          m_session->close();
      }) {}

int HttpConnection::pieceBytes() const { return m_context.pieceBytes; }

void HttpConnection::handleRequest(HTTPPacket* request) {
    std::string refusal = entryRefusal(*request, m_context);
    if (!holdsReply() && m_waiting.empty() && !isBehind() && takesTurn()) {
        dispatch(*request, refusal);
        return;
    }
    // A reply is still held, the client has not taken the earlier replies, or the connection has had
    // its share of this round: this one waits, and the socket is not read meanwhile, so that a client
    // that never reads is no longer read either.
    auto owned = std::make_shared<HTTPPacket>(std::move(*request));
    m_waiting.push_back([this, owned, refusal = std::move(refusal)] { dispatch(*owned, refusal); });
    awaitRoom();
}

void HttpConnection::dispatch(HTTPPacket& request, const std::string& refusal) {
    const bool last = request.closesConnection;
    answerOrQueue(request, refusal);
    if (last) closeAfterReply();
}

void HttpConnection::answerOrQueue(HTTPPacket& request, const std::string& refusal) {
    // Nothing is being delivered, so a reply made now cannot overtake an earlier one, and the request's
    // members are the worker's. What answersAtOnce found goes with the request to the line otherwise.
    std::optional<FoundFile> foundNow;
    if (m_line.idle()) {
        m_found.reset();
        if (!refusal.empty() || answersAtOnce(request)) {
            answerAtOnce(request, refusal);
            m_found.reset();
            return;
        }
        foundNow.swap(m_found);
    }
    // Allocated only for a request that goes to the line: one answered at once costs none.
    auto found = std::make_shared<std::optional<FoundFile>>(std::move(foundNow));
    auto owned = std::make_shared<HTTPPacket>(std::move(request));
    const auto bodyBytes = static_cast<int64_t>(owned->body.size());
    // A refusal counts against the backlog like any request: a client that pipelines refused requests
    // behind a busy line is held to the same bound.
    takeBacklog(bodyBytes);
    postTask([this, owned, bodyBytes, refusal, found] {
        // Given back however the request ends (an exception goes on to the line's handler), and the
        // found file let go of.
        struct GiveBack {
            HttpConnection& connection;
            int64_t bytes;
            ~GiveBack() {
                connection.m_found.reset();
                connection.giveBackBacklog(bytes);
            }
        } giveBack{*this, bodyBytes};
        m_found.swap(*found);
        if (refusal.empty()) {
            serve(*owned);
        } else {
            beginReply(owned->head, owned->closesConnection);
            sendStatus(refusal);
        }
    });
}

void HttpConnection::beginReply(bool headOnly, bool closesAfter) {
    m_headOnly = headOnly;
    m_replyHeaderSent = false;
    m_closesAfterReply = closesAfter;
    m_liveReply = false;
}

void HttpConnection::closeAfterReply() {
    // The task starts once what the tasks before it made has gone into the send queue (postTask), file
    // ranges included, which the session then sends before it closes.
    postTask([this] {
        if (!m_liveReply) m_session->closeWhenSent();
    });
}

void HttpConnection::replyIsLiveStream(IoSession* session) {
    if (const std::shared_ptr<HttpConnection> connection = of(session)) connection->m_liveReply = true;
}

void HttpConnection::takeBacklog(int64_t bodyBytes) { m_backlog.take(bodyBytes); }

void HttpConnection::giveBackBacklog(int64_t bodyBytes) { m_backlog.giveBack(bodyBytes); }

bool HttpConnection::admitsBody(const HTTPPacket& head) const {
    const HttpUrlHandler* handler = m_context.handlers != nullptr ? m_context.handlers->match(head.url) : nullptr;
    return handler == nullptr || handler->admitsBody(head);
}

void HttpConnection::refuseAndClose(const std::string& status, const std::string& reason) {
    inOrder([this, status, reason] {
        postTask([this, status, reason] {
            beginReply(false, true);
            if (reason.empty()) {
                sendStatus(status);
            } else {
                queueBuffer(newReplyBuffer(statusReplyText(status, reason + "\n")));
            }
            closeWhenSent();
        });
    });
}

void HttpConnection::postTask(HttpDeliveryLine::Task task) {
    // A task starts once what the tasks before it made has gone into the send queue: a client that does
    // not read holds the server to one reply's pieces.
    m_line.postStep([this, task = std::move(task)] {
        if (holdsReply()) return waitUntilSent();
        {
            std::lock_guard<std::mutex> lock(m_sendMutex);
            m_replyBegun = false;
        }
        task();
        return HttpDeliveryLine::Next::done();
    });
}

void HttpConnection::closeWhenSent() {
    auto asked = std::make_shared<bool>(false);
    m_line.continueWith([this, asked] {
        if (holdsReply()) return waitUntilSent();
        if (!*asked) {
            // The session closes itself once its queue has gone out; a client that stops reading is cut
            // off at the time limit.
            *asked = true;
            m_session->closeWhenSent();
            return HttpDeliveryLine::Next::whenResumed(kCloseAfterReplyLimitMs);
        }
        m_session->close();
        return HttpDeliveryLine::Next::done();
    });
}

bool HttpConnection::rememberHandler(HttpUrlHandler* handler) {
    std::lock_guard<std::mutex> lock(m_handlersMutex);
    if (m_handlersTold) return false;
    for (HttpUrlHandler* known : m_usedHandlers) {
        if (known == handler) return true;
    }
    m_usedHandlers.push_back(handler);
    return true;
}

void HttpConnection::close() {
    std::vector<HttpUrlHandler*> handlers;
    {
        std::lock_guard<std::mutex> lock(m_handlersMutex);
        m_handlersTold = true;
        handlers.swap(m_usedHandlers);
    }
    for (HttpUrlHandler* handler : handlers) handler->Close(m_session.get());
    m_clientConnection->sessionEnded();
    m_closed.store(true);
    // Nothing is sent for a closed connection: the pieces its replies could not queue yet and the
    // requests waiting behind them go now, not when a line still running lets go of the connection.
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_held.clear();
    }
    m_waiting.clear();
    // The line's steps reach the connection by `this`: it stays until nothing of the line runs any more,
    // and goes then, with what the line kept of its last request, unless a look-up (of) still holds it.
    m_line.end([self = shared_from_this()] {});
}

void HttpConnection::sendStatus(const std::string& status) { queueBuffer(newReplyBuffer(statusReplyText(status))); }
