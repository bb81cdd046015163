// The delivery side of a connection, on its delivery line: the sending with its back-pressure, the
// delivery routine that picks a sender, and the web folder's plain files.
#include "http/HttpConnection.h"

#include <cerrno>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "common/Log.h"
#include "common/RateLimitedLog.h"
#include "common/ReadRefusal.h"
#include "common/ServerUtil.h"
#include "http/HttpFileLookup.h"
#include "http/HttpMediaSenders.h"
#include "http/HttpParser.h"
#include "http/HttpReplies.h"
#include "http/HttpServerContext.h"
#include "http/HttpWebFolder.h"
#include "http/SplitFilePlan.h"
#include "http/StreamOnDemandStep.h"
#include "netlib/ClientFileCharge.h"
#include "netlib/DiskRangeRead.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "netlib/OpenedFile.h"
#include "netlib/SessionRef.h"
#include "netlib/SharedBytes.h"
#include "server/stats/ClientUserInfo.h"
#include "server/stats/StatisticManager.h"

namespace {

// Client types of the user statistics.
constexpr int kFlvFileViewer = 5;
constexpr int kMp4FileViewer = 6;
constexpr int kOtherFileViewer = 8;
// How long a blocking job of a delivery may wait for a thread of the pool, beyond its own limit.
constexpr int64_t kQueuedJobAllowanceMs = 60000;

// A viewer's entry in the statistics, removed when the last holder lets go of it.
struct ViewerRecord {
    // The id alone is kept: every file request enters a viewer, and a copy of the whole record would
    // cost its strings and its connection's count once more.
    explicit ViewerRecord(std::string enteredId) : id(std::move(enteredId)) {}
    ~ViewerRecord() { StatisticManager::getInstance().removeById(id); }
    ViewerRecord(const ViewerRecord&) = delete;
    ViewerRecord& operator=(const ViewerRecord&) = delete;
    const std::string id;
};

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string_view baseName(const std::string& path) { return std::string_view(path).substr(path.rfind('/') + 1); }

// Keeps the session open while a job of its delivery waits and runs (the idle sweep leaves it), until
// the job has run or the step that holds it is dropped.
using OpenWhileJob = std::shared_ptr<std::optional<SessionWait>>;

OpenWhileJob holdOpen(IoSession* session, int64_t jobLimitMs) {
    auto wait = std::make_shared<std::optional<SessionWait>>();
    wait->emplace(session, kQueuedJobAllowanceMs + jobLimitMs);
    return wait;
}

std::function<void()> releasingWhenRun(const OpenWhileJob& wait, std::function<void()> job) {
    return [wait, job = std::move(job)] {
        job();
        wait->reset();
    };
}

}  // namespace

int HttpConnection::write(const void* data, int length) {
    if (m_closed.load()) return -1;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int offset = 0; offset < length; offset += pieceBytes()) {
        const int count = std::min(pieceBytes(), length - offset);
        auto* buffer = new IoBuffer(count);
        buffer->putBytes(bytes + offset, count);
        queueBuffer(buffer);
    }
    return length;
}

IoBuffer* HttpConnection::passReplyBytes(IoBuffer* buffer) {
    if (m_replyHeaderSent) {
        if (!m_headOnly) return buffer;
        delete buffer;
        return nullptr;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(buffer->array()) + buffer->position(),
                                 static_cast<size_t>(buffer->remaining()));
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // No header whole in the reply's first bytes (the server makes none longer than a piece): HEAD
        // waits for its end, any other reply goes as it is.
        if (!m_headOnly) m_replyHeaderSent = true;
        return buffer;
    }
    m_replyHeaderSent = true;
    // A live stream goes on as if the request had not asked to close (replyIsLiveStream).
    const bool sayClose = m_closesAfterReply && !m_liveReply && bytes.compare(0, 5, "HTTP/") == 0;
    const bool cutBody = m_headOnly && end + 4 < bytes.size();
    if (!sayClose && !cutBody) return buffer;
    const std::string_view header = bytes.substr(0, end + 4);
    std::string text = sayClose ? headerSayingClose(header) : std::string(header);
    if (!m_headOnly) text.append(bytes.substr(end + 4));
    IoBuffer* passed = newReplyBuffer(text);
    delete buffer;
    return passed;
}

void HttpConnection::queueBuffer(IoBuffer* buffer) {
    if ((buffer = passReplyBytes(buffer)) == nullptr) return;
    HeldPiece piece;
    piece.buffer.reset(buffer);
    queuePiece(std::move(piece));
}

void HttpConnection::queueShared(const SharedBytesRef& bytes, int offset, int length) {
    if (m_headOnly) return;
    HeldPiece piece;
    piece.shared = bytes;
    piece.offset = offset;
    piece.length = length;
    queuePiece(std::move(piece));
}

void HttpConnection::continueAfterJob(std::function<void()> job, std::function<void()> then, int64_t jobLimitMs,
                                      BlockingJobPool::Kind kind) {
    const OpenWhileJob wait = holdOpen(m_session.get(), jobLimitMs);
    m_line.continueWith(HttpDeliveryLine::jobThen(releasingWhenRun(wait, std::move(job)), std::move(then), kind,
                                                  [this, wait] {
                                                      wait->reset();
                                                      refuseBusy();
                                                  }));
}

void HttpConnection::continueAfterDiskJob(std::string name, std::function<void()> job, std::function<void()> then,
                                          int64_t jobLimitMs) {
    const OpenWhileJob wait = holdOpen(m_session.get(), jobLimitMs);
    m_line.continueWith(
        HttpDeliveryLine::diskJobThen(std::move(name), releasingWhenRun(wait, std::move(job)), std::move(then)));
}

namespace {

// A session that has lost its connection has closed: nobody is left to answer, and the job, which may
// block or touch the disk, is not run on the calling thread (a serving one). A session that never had one
// (a test's) has both run at once.
void runWithoutConnection(const IoSession& session, const std::function<void()>& job,
                          const std::function<void()>& then) {
    if (session.isClosed()) return;
    job();
    then();
}

}  // namespace

void HttpConnection::continueAfterJob(IoSession* session, std::function<void()> job, std::function<void()> then,
                                      int64_t jobLimitMs, BlockingJobPool::Kind kind) {
    const std::shared_ptr<HttpConnection> connection = of(session);
    if (!connection) {
        runWithoutConnection(*session, job, then);
        return;
    }
    connection->continueAfterJob(std::move(job), std::move(then), jobLimitMs, kind);
}

void HttpConnection::continueAfterDiskJob(IoSession* session, std::string name, std::function<void()> job,
                                          std::function<void()> then, int64_t jobLimitMs) {
    const std::shared_ptr<HttpConnection> connection = of(session);
    if (!connection) {
        runWithoutConnection(*session, job, then);
        return;
    }
    connection->continueAfterDiskJob(std::move(name), std::move(job), std::move(then), jobLimitMs);
}

void HttpConnection::continueAfterStreamOnDemand(IoSession* session, const std::string& app, const std::string& name,
                                                std::function<void(bool created)> then) {
    const std::shared_ptr<HttpConnection> connection = of(session);
    if (!connection) {
        then(false);
        return;
    }
    connection->continueWith(streamOnDemandStep(connection->m_line, app, name, std::move(then)));
}

void HttpConnection::refuseBusy() {
    static RateLimitedLog busyLog(1000);
    if (const std::optional<uint64_t> heldBack = busyLog.due()) {
        logWarn("the blocking job queue is full (%zu waiting): a request of %s is refused as busy (%llu more "
                "since the last such line)",
                BlockingJobPool::shared().queuedJobs(), m_session->getRemoteIpForLog().c_str(),
                static_cast<unsigned long long>(*heldBack));
    }
    if (replyBegun()) {
        m_session->close();  // a reply already under way cannot turn into a refusal
    } else {
        sendStatus("503 Service Unavailable");
    }
}

void HttpConnection::refuseDiskNotAnswering() {
    // The request's step may still run on its disk thread (the disk stopped while it ran), with the request's
    // members and reply state: the answer is queued here without them, and what the step sends when it
    // returns is dropped. Its file found kept open goes with the connection.
    bool begun = false;
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        // Into the send queue at once, whatever its room, so that the close once it is sent follows it.
        begun = m_replyBegun || !m_held.empty();
        if (!begun) m_session->write(newReplyBuffer(diskNotAnsweringReplyText(true, m_headOnly)));
        m_replyBegun = true;
        m_repliesEnded = true;
    }
    if (begun) {
        m_session->close();
    } else {
        m_session->closeWhenSent();
    }
}

bool HttpConnection::replyBegun() {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return m_replyBegun;
}

void HttpConnection::sendFileBody(const std::shared_ptr<OpenedFile>& file, int64_t offset, int64_t length,
                                  std::unique_ptr<IoBuffer> head, bool paced) {
    if (m_headOnly || length <= 0) {
        // HEAD: the header alone; the file is not read.
        if (head) queueBuffer(head.release());
        return;
    }
    const int64_t readNow = bodyBytesReadNow(*file, length);
    if (readNow > 0) {
        if (!head) head = std::make_unique<IoBuffer>(static_cast<int>(readNow));
        const int wanted = static_cast<int>(readNow);
        uint8_t* const into = head->reserveTail(wanted);
        const int count = m_onDisk ? DiskRangeRead::readOnDisk(*file, offset, into, wanted)
                                   : file->readAt(offset, into, wanted);
        if (count != wanted) {
            logWarn("file %s ended %lld bytes before its announced length; the connection of %s is closed",
                    file->path().c_str(), static_cast<long long>(length - std::max(count, 0)),
                    m_session->getRemoteIpForLog().c_str());
            m_session->close();
            return;
        }
        head->commitWritten(count);
    }
    if (head) queueBuffer(head.release());
    // The session's worker sends the rest of the file from here on; the delivery goes on at once, and what
    // it queues next leaves after the whole range.
    if (readNow < length && !m_closed.load()) {
        HeldPiece range;
        range.file = m_viewerRecord ? OpenedFile::keptWith(file, m_viewerRecord) : file;
        range.offset = offset + readNow;
        range.length = length - readNow;
        range.pauseMs = paced ? kPiecePauseMs : 0;
        queuePiece(std::move(range));
    }
    touch();
}

int64_t HttpConnection::bodyBytesReadNow(const OpenedFile& file, int64_t length) const {
    // Only the disk threads read files: elsewhere (the worker, a step of the line) a small body of a
    // descriptor goes out as a file range too, after the head; a file held in memory is read anywhere.
    if (length <= kInlineFileBytes && (file.descriptor() < 0 || m_onDisk)) return length;
    // A step on the disk threads reads the first piece of a body that the session's loop would have to
    // have read from a disk, before the head goes: a disk that does not answer it holds the step, which
    // is given up for a 503, rather than a reply whose head has gone. (A copy in memory and a sealed file
    // never wait for a disk.) The piece is no larger than those the send queue takes of a reply, which
    // cuts off a session whose queue one buffer would fill.
    if (m_onDisk && file.descriptor() >= 0 && file.memory() == nullptr && !file.sealed()) {
        return std::min<int64_t>({length, kRangeReadBytes, pieceBytes()});
    }
    return 0;
}

std::shared_ptr<OpenedFile> HttpConnection::openFile(const std::string& path) {
    if (!m_opened.path.empty() && m_opened.path == path) return m_opened.file;
    // The worker opens nothing: it serves only files its resolution found kept open.
    if (m_onWorker) {
        errno = 0;  // no reason of the file's
        return nullptr;
    }
    return heldHere(OpenedFile::open(path));
}

std::shared_ptr<OpenedFile> HttpConnection::heldHere(std::shared_ptr<OpenedFile> file) const {
    return ClientFileCharge::heldBy(m_session->clientFiles(), std::move(file));
}

OpenFileCache::Found HttpConnection::heldHere(OpenFileCache::Found found) const {
    found.file = heldHere(std::move(found.file));
    return found;
}

std::optional<OpenFileCache::Found> HttpConnection::takeFound(bool web, const std::string& target) {
    if (!m_found || m_found->web != web || m_found->target != target) return std::nullopt;
    OpenFileCache::Found found = std::move(m_found->found);
    m_found.reset();
    return found;
}

void HttpConnection::sendHtmlFile(const std::string& path) {
    const std::shared_ptr<OpenedFile> file = openFile(path);
    if (!file) {
        logReadRefusal("read file error", path, errno);
        sendStatus("404 Not Found");
        return;
    }
    const int64_t length = file->size();
    const std::string header = fileReplyHeader(path, length, m_closesAfterReply);
    // Room for a small body after the header: header and body then go out as one buffer.
    const int64_t inlineBytes = length <= kInlineFileBytes ? length : 0;
    auto head = std::make_unique<IoBuffer>(static_cast<int>(header.size() + inlineBytes));
    head->putString(header);
    sendFileBody(file, 0, length, std::move(head));
}

void HttpConnection::handleWebRequest(const std::string& path) {
    if (std::optional<OpenFileCache::Found> file = takeFound(true, path)) {
        deliverWebFile(path, std::move(*file));
        return;
    }
    // A path the checks refuse names no file: nothing is there to look at.
    const std::optional<std::string> filePath = webFolderFilePath(m_context.rootFolder, path);
    if (!filePath) {
        deliverWebFile(path, {});
        return;
    }
    continueOnDisk(*filePath, [this, path] {
        deliverWebFile(path, heldHere(findWebFolderFile(m_context.files, m_context.rootFolder, path)));
    });
}

void HttpConnection::deliverWebFile(const std::string& path, OpenFileCache::Found file) {
    if (file.path.empty()) {
        logDebug("file doesn't exist %s", path.c_str());
        sendStatus("404 Not Found");
        return;
    }
    m_filePath = file.path;
    m_opened = std::move(file);
    vodThread();
}

void HttpConnection::vodThread() {
    if (m_onWorker || m_onDisk) {
        deliver();
        return;
    }
    // A file here is named by its path (a finished split folder by the folder), a file of another node
    // by where its split folder would lie here.
    continueOnDisk(m_filePath.empty() ? m_lookUpPath : m_filePath, [this] { deliver(); });
}

HttpDeliveryLine::Step HttpConnection::stepOnDisk(std::string name, HttpDeliveryLine::Step step) {
    return HttpDeliveryLine::onDisk(std::move(name), std::move(step), [this] { refuseDiskNotAnswering(); });
}

void HttpConnection::continueOnDisk(std::string name, std::function<void()> action) {
    m_line.continueWith(stepOnDisk(std::move(name), HttpDeliveryLine::once([this, action] {
        // Set however the action ends (an exception goes on to the line's handler).
        struct OnDisk {
            bool& flag;
            explicit OnDisk(bool& set) : flag(set) { flag = true; }
            ~OnDisk() { flag = false; }
        } onDisk(m_onDisk);
        action();
    })));
}

void HttpConnection::deliver() {
    if (m_closed.load()) {
        m_opened = {};
        return;
    }
    const HttpParser& parser = *m_request;
    chooseSender(parser.getParameter("start"), parser);
    // The viewer the sender entered (enterViewer) is removed once the last holder of its record lets
    // go: the sender's steps on the line, and a file range still being sent (sendFileBody).
    std::shared_ptr<void> record = std::move(m_viewerRecord);
    // What the sender still sends from the file holds its own copy; the connection lets go of it.
    m_opened = {};
    if (!m_onWorker && record) m_line.continueWith(HttpDeliveryLine::once([record] {}));
}

void HttpConnection::enterViewer(int type) {
    ClientUserInfo viewer;
    viewer.ip = m_session->getRemoteIp();
    viewer.setConnectTime(LocalDateTime::now());
    viewer.connection = m_clientConnection;
    viewer.type = type;
    std::string id = viewer.getId();
    setUserId(id);
    StatisticManager::getInstance().addUserInfo(viewer);
    m_viewerRecord = std::make_shared<ViewerRecord>(std::move(id));
}

HttpConnection::FileSender HttpConnection::senderOf(const std::string& path, const std::string& channel,
                                                    const std::string& referer) {
    // A piece or file inside a split folder goes out as a plain file.
    if (path.find(".vsplit") != std::string::npos) return FileSender::kSplitPiece;
    if (ServerUtil::endsWithIgnoringCase(path, ".flv") && channel.empty()) return FileSender::kFlv;
    if (ServerUtil::endsWithIgnoringCase(path, ".mp4") && channel.empty()) {
        return referer.find(".swf") != std::string::npos ? FileSender::kMp4Flash : FileSender::kMp4Range;
    }
    if (ServerUtil::isSupportedVodFormat(baseName(path))) return FileSender::kSplit;
    return FileSender::kPlain;
}

void HttpConnection::chooseSender(const std::string& start, const HttpParser& parser) {
    HttpMediaSenders& senders = *m_context.senders;
    if (m_fromCluster) {
        senders.sendClusterSplitFile(*this, start, m_urlPath);
        return;
    }
    if (m_splitFinished) {
        senders.sendSplitFileByMeta(*this, start, m_filePath);
        return;
    }
    switch (senderOf(m_filePath, m_channel, parser.getHeader("Referer"))) {
        case FileSender::kSplitPiece:
            sendHtmlFile(m_filePath);
            break;
        case FileSender::kFlv:
            enterViewer(kFlvFileViewer);
            senders.sendFlvFile(*this, start, m_filePath);
            break;
        case FileSender::kMp4Flash:
            enterViewer(kMp4FileViewer);
            logDebug("Process mp4 file by flash, %s", m_filePath.c_str());
            senders.sendMp4File(*this, start, m_filePath);
            break;
        case FileSender::kMp4Range:
            enterViewer(kMp4FileViewer);
            logDebug("Process mp4 file by HTML5, %s", m_filePath.c_str());
            senders.sendMp4Range(*this, m_filePath);
            break;
        case FileSender::kSplit: {
            // The request's own split folder: a channel's pieces lie in its subfolder, and the whole
            // file's finished folder must not answer for it.
            const SplitFolder split = SplitFolder::ofFile(m_filePath, m_channel);
            if (isRegularFile(split.finishMarker())) {
                senders.sendSplitFileByMeta(*this, start, split.folder);
            } else {
                senders.sendSplitFile(*this, start, m_filePath);
            }
            break;
        }
        case FileSender::kPlain: {
            // A small file leaves whole with its head before the call returns: a viewer entered for it
            // would be listed and removed within the call, seen by nobody.
            const std::shared_ptr<OpenedFile> file = openFile(m_filePath);
            if (file && file->size() > kInlineFileBytes && !m_headOnly) enterViewer(kOtherFileViewer);
            sendHtmlFile(m_filePath);
            break;
        }
    }
}
