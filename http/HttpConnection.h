#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/DataOutputStream.h"
#include "http/HttpDeliveryLine.h"
#include "http/HttpPacing.h"
#include "netlib/BaseObject.h"
#include "netlib/SessionRef.h"
#include "server/config/OutputStreamEntry.h"
#include "server/remote/RegisterInfo.h"
#include "server/stats/ClientConnection.h"
#include "server/stats/UserActiver.h"

class ClientUserInfo;
class File64;
class HTTPPacket;
class HttpParser;
class HttpUrlHandler;
class IoBuffer;
class IoSession;
struct HttpServerContext;

// One HTTP client connection, kept in the session attribute "http.conn" from sessionCreated to
// sessionClosed. Its request entry applies the access rules, offers the request to the URL handlers,
// and otherwise resolves the path to an on-demand file (a file of a VOD application, a finished split
// folder, a file on another cluster node) or to a file of the web folder, and delivers it. It also
// carries what the senders of one delivery share, and is the byte sink (DataOutputStream) through which
// replies larger than the send queue go out.
//
// Threads: handleRequest and refuseAndClose run on the session's I/O worker; they apply the access
// rules there and answer a refused request at once when nothing is being delivered, and otherwise hand
// the request to the connection's delivery line (HttpDeliveryLine, on the shared pools), which serves
// requests one at a time, in order. Every member that describes the current request (filePath,
// channel, urlPath, output, splitFinished, fromCluster, clusterNode, requestHeader) belongs to that
// line. close runs once, on the thread that ends the session; it only sets `closed`, which every
// delivery step watches, and hands the connection to deferred deletion once its line has ended. The
// connection holds its session by a SessionRef, so whatever its delivery still does after the session
// ended (a reply waiting minutes for a piece or another program's answer) finds the session allocated,
// closed, and dropping writes.
class HttpConnection : public DataOutputStream, public UserActiver, public BaseObject {
public:
    static constexpr const char* kAttribute = "http.conn";
    // What one connection may have waiting for its delivery (the request being served included): beyond
    // either limit its socket is not read until the delivery has caught up, so a client that pipelines
    // without reading its replies holds at most this much of the server's memory.
    static constexpr int kMaxQueuedRequests = 8;
    static constexpr int64_t kMaxQueuedBodyBytes = 2 * 1024 * 1024;

    // The session is held (SessionRef) until the connection is deleted; the context is not owned and
    // outlives the connection.
    HttpConnection(IoSession* session, const HttpServerContext& context);
    ~HttpConnection() override = default;
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    const char* getClassName() const override { return "HttpConnection"; }

    // ---- the session's I/O worker ----
    // The request entry; the packet stays the caller's (its texts are moved out when it waits).
    void handleRequest(HTTPPacket* request);
    // The framing refused a request: answer `status` after whatever is still being delivered, then
    // close the connection.
    void refuseAndClose(const std::string& status);
    // Whether the body of the request whose header this is may be read (the URL handler that will
    // serve it checks its login now, so that no body byte of a refused request is kept).
    [[nodiscard]] bool admitsBody(const HTTPPacket& head) const;

    // ---- the thread that ends the session ----
    // Tells every URL handler that served the connection, sets `closed` and hands the connection to
    // deferred deletion once its delivery has ended. The caller has removed it from the session.
    void close();

    // ---- the delivery line (senders) ----
    // The sink of replies larger than the send queue: the bytes go out in pieces; -1 once the connection
    // is closed, else length.
    int write(const void* data, int length) override;
    // Hands the buffer to the session once its send queue has room (waiting in 1 ms steps); the session
    // owns it then. Deleted when the connection closed meanwhile. For a HEAD request only the reply's
    // header goes out. Paced senders ask hasRoomFor first, so that it does not wait.
    void queueBuffer(IoBuffer* buffer);
    // Waits (1 ms steps) until the session's send queue has room for `bytes` more; false once the
    // connection has closed.
    [[nodiscard]] bool waitForRoom(int bytes);
    // Whether the send queue takes `bytes` more now (an empty queue takes anything, so that a piece
    // larger than the limit cannot wait forever).
    [[nodiscard]] bool hasRoomFor(int bytes) const;
    // The current delivery goes on as steps on the connection's line, before its next request
    // (HttpDeliveryLine::continueWith).
    void continueWith(HttpDeliveryLine::Step step) { m_line.continueWith(std::move(step)); }
    // Next on the line: `job` (a call that blocks, up to about `jobLimitMs`) on the blocking pool, then
    // `then` on the line unless the connection has ended. Until the job ends, its wait in the pool's
    // queue included, the connection is producing a reply: the idle sweep leaves it open.
    void continueAfterJob(std::function<void()> job, std::function<void()> then, int64_t jobLimitMs);
    // For URL handlers, which know the session: continueAfterJob on the session's connection; without
    // one (a session served by no connection), `job` then `then` at once on the calling thread.
    static void continueAfterJob(IoSession* session, std::function<void()> job, std::function<void()> then,
                                 int64_t jobLimitMs);
    // Sends `length` bytes of the open file from its position, in pieces, `head` (may be null) before
    // the first piece in the same buffer, as steps after the current task. Whole files pause 10 ms
    // after each piece; byte ranges (`paced` false) go as fast as the send queue takes them. A file that
    // ends early or cannot be read closes the connection, since the announced length can no longer be
    // kept.
    void sendFileBody(std::unique_ptr<File64> file, int64_t length, std::unique_ptr<IoBuffer> head, bool paced = true);
    // Sends a whole file as a 200 reply with the Content-Type of its name's ending (contentTypeOfFile).
    void sendHtmlFile(const std::string& path);
    // A path that names a file of the web folder: delivers it, or answers "404 Not Found".
    void handleWebRequest(const std::string& path);
    // The delivery routine of a resolved request: records the viewer and runs the sender that the
    // file and the request's flags call for.
    void vodThread();
    // "HTTP/1.1 <status>\r\nContent-Length: 0\r\n\r\n" as one buffer, through queueBuffer.
    void sendStatus(const std::string& status);
    // Milliseconds to wait before a paced tag with that media timestamp goes out (HttpPacing).
    int pacingDelay(int timestamp) const { return m_pacing.delayMs(timestamp); }
    HttpPacing& pacing() { return m_pacing; }

    // Once what is queued has gone out (or after a time-out), closes the connection: the end of a reply
    // without a length. Waits as steps after the current task.
    void closeWhenSent();

    IoSession* session() const { return m_session.get(); }
    const HttpServerContext& context() const { return m_context; }
    bool isClosed() const { return m_closed.load(); }
    int pieceBytes() const;
    const std::string& filePath() const { return m_filePath; }
    const std::string& requestHeader() const { return m_requestHeader; }
    const std::string& channel() const { return m_channel; }
    const std::string& urlPath() const { return m_urlPath; }
    bool splitFinished() const { return m_splitFinished; }
    bool fromCluster() const { return m_fromCluster; }
    const RegisterInfo& clusterNode() const { return m_clusterNode; }
    // The VOD application's output named by the "channel" parameter, or null.
    const OutputStreamEntry* output() const { return m_output.get(); }

private:
    // HEAD: what of the buffer belongs to the reply's header (the buffer itself, a new one, or null).
    IoBuffer* headerPartOf(IoBuffer* buffer);
    // What is left of a body that sendFileBody sends; one step sends what the pacing and the send
    // queue allow.
    struct FileBody;
    HttpDeliveryLine::Next sendFilePieces(FileBody& body);
    // Steps of the request entry on the delivery line: URL handlers, then resolution and delivery.
    void serve(HTTPPacket& request);
    void resolveFile(const HTTPPacket& request, const HttpParser& parser);
    void resolveSplitFolder(const std::string& app, const std::string& file, const HTTPPacket& request);
    // Asks the other cluster nodes for the file and delivers it from the one that has it; false when
    // none has it.
    bool deliverFromCluster(const HTTPPacket& request);
    // Records a handler about to serve the connection, so that it is told at close; false when the
    // connection has closed already (the handler is then not asked).
    [[nodiscard]] bool rememberHandler(HttpUrlHandler* handler);
    void postTask(HttpDeliveryLine::Task task);
    // The request backlog: taken on the I/O worker when a request is posted, given back by the delivery
    // when it is done; reading pauses while the backlog is over its limits.
    void takeBacklog(int64_t bodyBytes);
    void giveBackBacklog(int64_t bodyBytes);
    void chooseSender(ClientUserInfo& viewer, const std::string& start, const HttpParser& parser);

    const SessionRef m_session;
    // How the statistics records of this connection's viewers end it; marked ended by close().
    const std::shared_ptr<ClientConnection> m_clientConnection;
    const HttpServerContext& m_context;
    std::atomic<bool> m_closed{false};
    HttpDeliveryLine m_line;

    std::mutex m_backlogMutex;
    int m_queuedRequests = 0;      // m_backlogMutex
    int64_t m_queuedBodyBytes = 0; // m_backlogMutex

    std::mutex m_handlersMutex;
    std::vector<HttpUrlHandler*> m_usedHandlers;  // m_handlersMutex; not owned
    bool m_handlersTold = false;                  // m_handlersMutex: close has told them

    // The current request, on the delivery line.
    std::string m_filePath;
    std::string m_requestHeader;
    std::string m_channel;
    std::string m_urlPath;
    bool m_splitFinished = false;
    bool m_fromCluster = false;
    RegisterInfo m_clusterNode;
    std::unique_ptr<OutputStreamEntry> m_output;
    // HEAD: the current request's reply goes out without its body; m_replyHeaderSent once its header
    // has gone (every later byte of the reply is dropped).
    bool m_headOnly = false;
    bool m_replyHeaderSent = false;
    // Set by the first paced tag of the connection; kept for its later requests.
    HttpPacing m_pacing;
};
