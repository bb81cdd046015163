#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/DataOutputStream.h"
#include "http/HttpDeliveryLine.h"
#include "http/HttpPacing.h"
#include "http/OpenFileCache.h"
#include "netlib/IoBuffer.h"
#include "netlib/ReceiveBacklog.h"
#include "netlib/SessionRef.h"
#include "netlib/SharedBytes.h"
#include "server/config/OutputStreamEntry.h"
#include "server/remote/RegisterInfo.h"
#include "server/stats/ClientConnection.h"
#include "server/stats/UserActiver.h"

class HTTPPacket;
class HttpParser;
class HttpUrlHandler;
class IoSession;
class OpenedFile;
class VodInfo;
struct HttpServerContext;

// One HTTP client connection, held in the session attribute "http.conn" from sessionCreated to
// sessionClosed (attach, detachAndClose). Its request entry applies the access rules, offers the request to the URL handlers,
// and otherwise resolves the path to an on-demand file (a file of a VOD application, a finished split
// folder, a file on another cluster node) or to a file of the web folder, and delivers it. It also
// carries what the senders of one delivery share, and is the byte sink (DataOutputStream) through which
// replies larger than the send queue go out.
//
// Threads: handleRequest and refuseAndClose run on the session's event loop; they apply the access
// rules there. While nothing is being delivered, a request whose reply needs no waiting and no disk (a
// refusal, a web or VOD file kept open by the open-file cache whose sender only queues, a request its
// URL handler answers at once) is answered right there on the worker; what its reply cannot queue yet
// waits for a room notice of the session, and the requests after it wait with it, the socket unread.
// The worker makes no file-system call: it finds kept files, and web pages remembered missing, in memory
// (OpenFileCache::find) and sends a file's bytes from the kept descriptor (a file range) or from memory. Every other request goes to the
// connection's delivery line (HttpDeliveryLine, on the shared pools), which serves requests one at a
// time, in order, and once one has gone there the requests after it follow until the line is idle
// again, so replies keep the order of their requests. On the line, whatever touches the disk (a file
// looked up or opened, a sender reading its file, a folder listed, an upload written) runs on the disk
// threads (DiskWriterPool::calls()), named by the file or folder it touches, and the line goes on after
// it. A request that ends the connection (HTTPPacket::closesConnection; the framing reads nothing after
// it) is followed on the line by the close, once its reply has gone into the send queue whole and the
// queue has gone out, however the reply was made (at once, after a job, as paced file ranges). Every
// member that describes the current request (filePath, channel, urlPath, output, splitFinished,
// fromCluster, clusterNode, request) belongs to whichever of the two serves it. close runs once, on the
// thread that ends the session; it only sets `closed`, which every delivery step watches.
// Life: the connection is counted (std::shared_ptr). The session's attribute holds it until
// sessionClosed; whoever reaches it through the session takes a counted reference (of), and so does a
// room notice it asks for. The steps of its delivery line reach it by `this`: the line's end holds a
// reference until nothing of the line runs any more. So it is freed as soon as the last of them lets
// go, not after a delay: a flood of short connections does not keep one each for the session's deferred
// deletion. The connection holds its session by a SessionRef, so whatever its delivery still does after
// the session ended (a reply waiting minutes for a piece or another program's answer) finds the session
// allocated, closed, and dropping writes.
class HttpConnection : public DataOutputStream,
                       public UserActiver,
                       public std::enable_shared_from_this<HttpConnection> {
public:
    static constexpr const char* kAttribute = "http.conn";
    // What one connection may have waiting for its delivery (the request being served included): beyond
    // either limit its socket is not read until the delivery has caught up, so a client that pipelines
    // without reading its replies holds at most this much of the server's memory.
    static constexpr int kMaxQueuedRequests = 8;
    static constexpr int64_t kMaxQueuedBodyBytes = 2 * 1024 * 1024;
    // A file body up to this size goes in the head's buffer, read with one pread: for a small file that
    // costs less than a file range (no second entry, no second read), and head and body leave in one send.
    // A larger one goes out as a file range, read as the peer takes it (by a disk thread where the page
    // cache lacks it), so a reply made on the event loop never waits for the disk.
    static constexpr int64_t kInlineFileBytes = 16 * 1024;
    // The pause between two pieces of a whole file, which keeps one connection to about a piece per 10 ms.
    static constexpr int kPiecePauseMs = 10;
    // How long a look-up on the disk threads (a folder listed, a file's size) may take while the
    // connection waits for it (continueAfterDiskJob).
    static constexpr int64_t kDiskLookUpWaitMs = 10000;
    // The most requests a connection answers in one round of its event loop; the rest of
    // what it read waits for the next round (its socket unread meanwhile), so that a client pipelining
    // thousands of requests takes its turn beside every other connection of the loop, not before them.
    static constexpr int kRequestsPerRound = 16;

    // The session is held (SessionRef) until the connection is deleted; the context is not owned and
    // outlives the connection. Made by attach.
    HttpConnection(IoSession* session, const HttpServerContext& context);
    ~HttpConnection() override = default;
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // ---- the session's life (its event loop) ----
    // sessionCreated: a new connection, held by the session's attribute.
    static void attach(IoSession* session, const HttpServerContext& context);
    // sessionClosed: takes the connection out of the session and closes it; it is freed once the last
    // user lets go. Nothing without one.
    static void detachAndClose(IoSession* session);
    // The session's connection, counted, or null (a session served by none, or closed). Any thread.
    [[nodiscard]] static std::shared_ptr<HttpConnection> of(IoSession* session);

    // ---- the session's event loop ----
    // The request entry; the packet stays the caller's (its texts are moved out when it waits).
    void handleRequest(HTTPPacket* request);
    // The framing refused a request: answer `status` after whatever is still being delivered, then
    // close the connection. A `reason` (what the client can do instead) is the reply's text body.
    void refuseAndClose(const std::string& status, const std::string& reason = "");
    // Whether the body of the request whose header this is may be read (the URL handler that will
    // serve it checks its login now, so that no body byte of a refused request is kept).
    [[nodiscard]] bool admitsBody(const HTTPPacket& head) const;

    // ---- the thread that ends the session ----
    // Tells every URL handler that served the connection, sets `closed`, and ends its delivery line;
    // the line lets go of the connection once nothing of it runs any more. The caller has removed it
    // from the session.
    void close();

    // ---- the delivery line (senders) ----
    // The sink of replies larger than the send queue: the bytes go out in pieces; -1 once the connection
    // is closed, else length.
    int write(const void* data, int length) override;
    // Hands the buffer to the session's send queue, or, while the queue has no room for it or earlier
    // pieces wait, holds it until a room notice sends it, in order: nothing waits. Deleted when the
    // connection closed meanwhile. For a HEAD request only the reply's header goes out. Any thread that
    // serves the connection (its line, or its event loop answering at once).
    void queueBuffer(IoBuffer* buffer);
    // The same for `length` bytes of shared bytes from `offset`: the send queue points at them instead
    // of holding a copy. A HEAD request's reply has no body, so nothing goes out.
    void queueShared(const SharedBytesRef& bytes, int offset, int length);
    // Some pieces of the reply wait for room in the send queue: a step that makes more should end with
    // waitUntilSent() instead, so that a client that does not read holds the server to what it has made.
    [[nodiscard]] bool holdsReply();
    // Ends a step of the line until the held pieces have gone into the send queue (the room notice
    // resumes the line; the step then runs again).
    [[nodiscard]] HttpDeliveryLine::Next waitUntilSent();
    // Whether the request being served is a HEAD: its reply has a header and no body.
    bool headOnly() const { return m_headOnly; }
    // Whether the connection closes once the request being served has its reply (the client asked for
    // it, HTTPPacket::closesConnection): a reply that names the connection's fate says "Connection:
    // close" then instead of "Connection: Keep-Alive", and queueBuffer adds it to one that does not.
    bool closesAfterReply() const { return m_closesAfterReply; }
    // The current delivery goes on as steps on the connection's line, before its next request
    // (HttpDeliveryLine::continueWith).
    void continueWith(HttpDeliveryLine::Step step) { m_line.continueWith(std::move(step)); }
    // A step of the current delivery whose every run takes place on the disk threads, as a call on the file
    // or folder `name` (HttpDeliveryLine::onDisk), and that the client waits for no longer than for a
    // request: a run its disk does not answer in time is given up for refuseDiskNotAnswering ("503 Service
    // Unavailable" while nothing of the reply has gone, else the connection closes).
    HttpDeliveryLine::Step stepOnDisk(std::string name, HttpDeliveryLine::Step step);
    // Next on the line: `job` (a call that blocks, up to about `jobLimitMs`) on the blocking pool, then
    // `then` on the line unless the connection has ended. Until the job ends, its wait in the pool's
    // queue included, the connection is producing a reply: the idle sweep leaves it open. When the
    // pool's queue is full the client is told the server is busy ("503 Service Unavailable" when none of
    // the reply has gone yet; otherwise the connection closes, ending a reply without a length).
    void continueAfterJob(std::function<void()> job, std::function<void()> then, int64_t jobLimitMs,
                          BlockingJobPool::Kind kind);
    // For URL handlers, which know the session: continueAfterJob on the session's connection; without
    // one, nothing when the session has closed (it lost its connection then), else (a session served by no
    // connection) `job` then `then` at once on the calling thread.
    static void continueAfterJob(IoSession* session, std::function<void()> job, std::function<void()> then,
                                 int64_t jobLimitMs, BlockingJobPool::Kind kind);
    // The same with `job` on the disk threads, as a call on the file or folder `name` (the path it
    // touches): for a job that looks up, lists, opens, reads or writes files. The disk threads take every
    // such job, so none is refused as busy.
    void continueAfterDiskJob(std::string name, std::function<void()> job, std::function<void()> then,
                              int64_t jobLimitMs);
    static void continueAfterDiskJob(IoSession* session, std::string name, std::function<void()> job,
                                     std::function<void()> then, int64_t jobLimitMs);
    // For URL handlers, which know the session: next on the connection's line, the stream of app/name
    // asked for on demand (streamOnDemandStep), then `then` on the line with whether one was made.
    // Without a connection (a session served by none) nothing can resume it: `then` is told false.
    static void continueAfterStreamOnDemand(IoSession* session, const std::string& app, const std::string& name,
                                            std::function<void(bool created)> then);
    // For URL handlers, which know the session: the current request's reply is a live stream that goes
    // on after the request's own steps have ended (a player of HTTP-FLV or HTTP-TS), so a request that
    // asked to close the connection after its reply does not have it closed then: the stream goes on
    // until the client leaves or the server cuts it, as without the request's word, and its header does
    // not say "Connection: close" (called before the header is queued). Without a connection nothing is
    // to be done.
    static void replyIsLiveStream(IoSession* session);
    // Sends `length` bytes of the file from `offset` after `head` (may be null). A body of up to 16 KiB
    // is read into the head's buffer; a larger one is queued as a file range that the session's worker
    // sends in pieces, whole files (`paced`) pausing 10 ms after each piece, byte ranges as
    // fast as the peer takes them. On the disk threads its first piece (up to kRangeReadBytes, and no
    // more than a piece of the send queue) is read into the head's buffer first, so that a disk that does
    // not answer that read is answered with a 503 rather than a head without a body. Returns without
    // waiting for the body to go out; what is queued next follows it. A file that ends early closes the
    // connection, since the announced length can no longer be kept. HEAD: the head alone.
    void sendFileBody(const std::shared_ptr<OpenedFile>& file, int64_t offset, int64_t length,
                      std::unique_ptr<IoBuffer> head, bool paced = true);
    // The current request's file at `path` for reading: the one its resolution opened, else opened now
    // (on the disk threads: the worker only serves files its resolution found open); null when it cannot
    // be (the caller logs it; errno says why, 0 when the file gave no reason).
    std::shared_ptr<OpenedFile> openFile(const std::string& path);
    // Sends a whole file as a 200 reply with the Content-Type of its name's ending (contentTypeOfFile).
    void sendHtmlFile(const std::string& path);
    // A path that names a file of the web folder: delivers it, or answers "404 Not Found". On the line
    // the file is looked up on the disk threads, and delivered in the same step, unless the worker found
    // it kept open.
    void handleWebRequest(const std::string& path);
    // The delivery routine of a resolved request: records the viewer and runs the sender that the
    // file and the request's flags call for. On the line the sender runs on the disk threads (it opens
    // and reads the file): in the step that looked the file up, or in a step of its own named by it.
    void vodThread();
    // "HTTP/1.1 <status>\r\nContent-Length: 0\r\n\r\n" as one buffer, through queueBuffer.
    void sendStatus(const std::string& status);
    // Milliseconds to wait before a paced tag with that media timestamp goes out (HttpPacing).
    int pacingDelay(int timestamp) const { return m_pacing.delayMs(timestamp); }
    HttpPacing& pacing() { return m_pacing; }

    // Once what is queued has gone out (or after a time-out), closes the connection: the end of a reply
    // without a length. Waits after the current task for room notices, not on a thread.
    void closeWhenSent();

    IoSession* session() const { return m_session.get(); }
    const HttpServerContext& context() const { return m_context; }
    bool isClosed() const { return m_closed.load(); }
    int pieceBytes() const;
    const std::string& filePath() const { return m_filePath; }
    // The current request's header, parsed.
    const HttpParser& request() const { return *m_request; }
    const std::string& channel() const { return m_channel; }
    const std::string& urlPath() const { return m_urlPath; }
    bool splitFinished() const { return m_splitFinished; }
    bool fromCluster() const { return m_fromCluster; }
    const RegisterInfo& clusterNode() const { return m_clusterNode; }
    // The VOD application's output named by the "channel" parameter, or null.
    const OutputStreamEntry* output() const { return m_output.get(); }

private:
    // A piece of a reply made on the event loop that the send queue could not take yet: a buffer of
    // its own, a slice of shared bytes, or a range of an open file (sent as the peer takes
    // it).
    struct HeldPiece {
        std::unique_ptr<IoBuffer> buffer;
        SharedBytesRef shared;
        std::shared_ptr<OpenedFile> file;
        int64_t offset = 0;
        int64_t length = 0;
        int pauseMs = 0;  // a file range: the pause after each of its pieces
        // What the piece adds to the send queue when it is queued.
        int queuedBytes(int pieceBytes) const;
    };

    // A buffer of the current reply on its way to the send queue: the buffer itself, a new one, or null
    // for nothing. The reply's header is read once, in its first buffer: when the connection closes
    // after the reply, it says "Connection: close" (headerSayingClose), whichever sender or URL handler
    // made it; HEAD: nothing after the header goes out.
    IoBuffer* passReplyBytes(IoBuffer* buffer);
    // ---- answers on the event loop (HttpConnectionAtOnce.cpp) ----
    // Runs the step now when no reply made on the worker waits for room, else after it (and after the
    // steps that wait before it), in order.
    void inOrder(std::function<void()> step);
    // The request entry once every earlier reply is queued.
    void dispatch(HTTPPacket& request, const std::string& refusal);
    // Serves the request on the worker when it may be, else queues it on the line.
    void answerOrQueue(HTTPPacket& request, const std::string& refusal);
    // Next on the line, after everything the request before has left there: once its reply is whole
    // in the send queue, the session closes as soon as the queue has gone out (a client that stops
    // reading is left to the idle sweep, as any other), unless that reply is a live stream.
    void closeAfterReply();
    // A reply begins: the members that describe how it goes out are set, whether it is the reply to a
    // HEAD and whether the connection closes after it. On whichever serves the request.
    void beginReply(bool headOnly, bool closesAfter);
    // Whether the request's reply needs no waiting and no disk: its URL handler says so, or it names a
    // web path the checks refuse (the 404), or a file the open-file cache keeps open whose sender only
    // queues (sendsAtOnce), with no sign-on check. Looks in memory alone.
    [[nodiscard]] bool answersAtOnce(const HTTPPacket& request) const;
    // Serves the request on the worker, or refuses it with `refusal` when that is not ""; what the send
    // queue cannot take goes out later, in order.
    void answerAtOnce(HTTPPacket& request, const std::string& refusal);
    // A reply on the worker threw: logged, and the connection closes.
    void failOnWorker(const char* reason);
    // A piece of the current reply: into the send queue when it has room and nothing is held before it,
    // otherwise held until the queue has room. Any thread that serves the connection.
    void queuePiece(HeldPiece piece);
    // Under m_sendMutex.
    void sendPiece(HeldPiece& piece);
    // Under m_sendMutex: a room notice for the first held piece, unless one is asked for already.
    void askForRoomLocked();
    // The room notice (on the worker): queues the held pieces that fit; once none is held, resumes a
    // line that waits for them and runs the worker's steps that waited.
    void sendHeld();
    // On the worker: while pieces are held or requests wait, the socket is not read and a room notice is
    // asked for (one at a time); otherwise reading goes on.
    void awaitRoom();
    // The pool refused a job of the current request: "503 Service Unavailable", or a close once part of
    // the reply has gone (logged at most once a second for the process).
    void refuseBusy();
    // The disk of the current request's file has not answered its step in time: "503 Service Unavailable"
    // with Retry-After, or a close once part of the reply has gone. The step may still run and send what it
    // found when its disk lets it return: nothing more goes out, and the connection closes once the 503 has.
    void refuseDiskNotAnswering();
    // Part of the current request's reply has been queued.
    [[nodiscard]] bool replyBegun();
    // The client has a piece or more of earlier replies still to take.
    [[nodiscard]] bool isBehind() const;
    // Counts one more request answered in this round of the loop; false once the round's share
    // (kRequestsPerRound) is used up. Always true off the loops.
    [[nodiscard]] bool takesTurn();
    // Steps of the request entry (on the delivery line, or on the worker for what answersAtOnce
    // admits): URL handlers, then resolution and delivery.
    void serve(HTTPPacket& request);
    // A request of a VOD application: its sign-on checked (the sign-on service is asked on the
    // blocking pool), then resolveSignedOn.
    void resolveFile(const HTTPPacket& request, const HttpParser& parser, const VodInfo& application);
    // "401 Unauthorized", logged with what the token was ("no", "an invalid").
    void refuseSignOn(const VodInfo& application, const char* token);
    // The file, split folder, other node's file or web page the request's target names: the file and
    // the split folder are looked up on the disk threads, as a call on the file's path in its
    // application's folder, unless the worker found the file kept open; a file found there is delivered
    // in the same step.
    void resolveSignedOn(const std::string& url, const VodInfo& application);
    // What the disk threads found for a VOD request (HttpConnectionResolve.cpp).
    struct VodLookUp;
    void resolveLookedUp(const std::string& file, const std::string& url, VodLookUp lookUp);
    void resolveSplitFolder(const std::string& splitFolder, bool finished, const std::string& url);
    // Asks the other cluster nodes for the file (on the blocking pool) and delivers it from the one
    // that has it, or answers "404 Not Found" (logged as the split folder here or not says).
    void deliverFromCluster(const std::string& url, bool splitFolderHere);
    // Records a handler about to serve the connection, so that it is told at close; false when the
    // connection has closed already (the handler is then not asked).
    [[nodiscard]] bool rememberHandler(HttpUrlHandler* handler);
    void postTask(HttpDeliveryLine::Task task);
    // The request backlog: taken on the event loop when a request is posted, given back by the delivery
    // when it is done; reading pauses while the backlog is over its limits.
    void takeBacklog(int64_t bodyBytes);
    void giveBackBacklog(int64_t bodyBytes);
    // The sender of a file resolved on this node (neither a finished split folder nor another node's):
    // by its name's ending, the request's channel and, for MP4, whether a Flash player asks.
    enum class FileSender { kSplitPiece, kFlv, kMp4Flash, kMp4Range, kSplit, kPlain };
    static FileSender senderOf(const std::string& path, const std::string& channel, const std::string& referer);
    // Whether that sender only queues its reply (a file range or a small read), so that it may run on
    // the event loop; the others pace or cut the file.
    static bool sendsAtOnce(FileSender sender);
    void chooseSender(const std::string& start, const HttpParser& parser);
    // vodThread's routine itself, on the worker or on the disk threads.
    void deliver();
    // How many of a body's `length` bytes sendFileBody reads into the head's buffer where it runs now; the
    // rest goes as a file range.
    [[nodiscard]] int64_t bodyBytesReadNow(const OpenedFile& file, int64_t length) const;
    // The file (of a Found) as the connection takes it from the cache or the disk: counted with its client
    // until the last copy goes, whether or not a range of it is queued (ClientFileCharge::heldBy).
    std::shared_ptr<OpenedFile> heldHere(std::shared_ptr<OpenedFile> file) const;
    OpenFileCache::Found heldHere(OpenFileCache::Found found) const;
    // Next on the line: `action` as a step on the disk threads, as a call on the file or folder `name`;
    // a delivery it leads to (vodThread) runs in the same step. A step that the disk does not answer in
    // time is answered by refuseDiskNotAnswering instead.
    void continueOnDisk(std::string name, std::function<void()> action);
    // Delivers the web folder's file that handleWebRequest found.
    void deliverWebFile(const std::string& path, OpenFileCache::Found file);
    // Lists the request's client in the statistics as a viewer of that type, with a record
    // (m_viewerRecord) whose last holder removes it again.
    void enterViewer(int type);

    const SessionRef m_session;
    // How the statistics records of this connection's viewers end it; marked ended by close().
    const std::shared_ptr<ClientConnection> m_clientConnection;
    const HttpServerContext& m_context;
    std::atomic<bool> m_closed{false};
    ReceiveBacklog m_backlog;  // requests read and not answered yet; also held while waiting for room
    HttpDeliveryLine m_line;


    std::mutex m_handlersMutex;
    std::vector<HttpUrlHandler*> m_usedHandlers;  // m_handlersMutex; not owned
    bool m_handlersTold = false;                  // m_handlersMutex: close has told them

    // The current request, on the delivery line.
    std::string m_filePath;
    // The path the look-up of the current VOD request was named by (its file in its application's
    // folder): the name of its sender's disk calls when the file lies on another node.
    std::string m_lookUpPath;
    std::shared_ptr<const HttpParser> m_request;
    std::string m_channel;
    std::string m_urlPath;
    bool m_splitFinished = false;
    bool m_fromCluster = false;
    RegisterInfo m_clusterNode;
    std::unique_ptr<OutputStreamEntry> m_output;
    // HEAD: the current request's reply goes out without its body. m_replyHeaderSent once its header
    // has gone (for HEAD every later byte of the reply is dropped).
    bool m_headOnly = false;
    bool m_replyHeaderSent = false;
    // The current request ends the connection after its reply; m_liveReply once a URL handler has made
    // that reply a live stream (replyIsLiveStream).
    bool m_closesAfterReply = false;
    bool m_liveReply = false;
    // The statistics record of the current request's viewer while its sender runs (vodThread), when the
    // sender entered one.
    std::shared_ptr<void> m_viewerRecord;
    // Set by the first paced tag of the connection; kept for its later requests.
    HttpPacing m_pacing;
    // The event loop's own: set while it answers a request itself (the line is idle then, so no other
    // thread touches the request's members); what its replies could not queue yet, and the steps of
    // later requests that wait for it.
    bool m_onWorker = false;
    // The line's own: set while a step of it runs on the disk threads (continueOnDisk).
    bool m_onDisk = false;
    // The file answersAtOnce found for a request's target, a web folder path or a VOD application's
    // "app/file", handed with the request to whoever serves it (the worker, or the line), so that
    // serving it does not look up the same target again. Set by the worker while the line is idle, and
    // by the line's task of that request.
    struct FoundFile {
        bool web;
        std::string target;
        OpenFileCache::Found found;
    };
    mutable std::optional<FoundFile> m_found;
    // The found file of `target`, taken from m_found, or nothing.
    std::optional<OpenFileCache::Found> takeFound(bool web, const std::string& target);
    // The file the current request resolved to, opened (openFile), while its sender runs.
    OpenFileCache::Found m_opened;
    std::mutex m_sendMutex;
    std::deque<HeldPiece> m_held;  // m_sendMutex
    bool m_roomAwaited = false;    // m_sendMutex; a room notice is asked for
    bool m_replyBegun = false;     // m_sendMutex; a piece of the current request's reply was queued
    bool m_repliesEnded = false;   // m_sendMutex; a disk that did not answer ended the replies: none is queued
    // The event loop's own: requests that wait for held pieces or for the client to catch up.
    std::deque<std::function<void()>> m_waiting;
    bool m_pausedForRoom = false;  // reading was paused until the room comes
    uint64_t m_turnRound = 0;      // the loop's round of the requests counted in m_turnRequests
    int m_turnRequests = 0;
};
