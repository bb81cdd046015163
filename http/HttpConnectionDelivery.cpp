// The delivery side of a connection, on its delivery line: the sending with its back-pressure, the
// delivery routine that picks a sender, and the web folder's plain files.
#include "http/HttpConnection.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/File64.h"
#include "common/Log.h"
#include "common/PathJoin.h"
#include "common/ServerUtil.h"
#include "http/HttpContentTypes.h"
#include "http/HttpMediaSenders.h"
#include "http/HttpParser.h"
#include "http/HttpReplies.h"
#include "http/HttpServerContext.h"
#include "http/SplitFilePlan.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "netlib/SessionRef.h"
#include "netlib/SharedBytes.h"
#include "server/stats/ClientUserInfo.h"
#include "server/stats/StatisticManager.h"

namespace {

// Client types of the user statistics.
constexpr int kFlvFileViewer = 5;
constexpr int kMp4FileViewer = 6;
constexpr int kOtherFileViewer = 8;
// The pause between two pieces of a body, which keeps one connection to about a piece per 10 ms.
constexpr int64_t kPiecePauseMs = 10;
// How long a blocking job of a delivery may wait for a thread of the pool, beyond its own limit.
constexpr int64_t kQueuedJobAllowanceMs = 60000;
// How soon a body whose send queue is full looks again.
constexpr int64_t kRoomPollMs = 1;

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool endsWithIgnoringCase(const std::string& text, const char* ending) {
    const size_t length = std::char_traits<char>::length(ending);
    return text.size() >= length && ::strcasecmp(text.c_str() + text.size() - length, ending) == 0;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The file of the web folder that a request path names: "/" is the index page; a path with a "." or
// ".." segment or a '\' (which another system would take as a separator) names none, and neither does
// one that leads out of the folder (through a link, say) or to something that is not a regular file.
std::optional<std::string> webFile(const std::string& rootFolder, const std::string& path) {
    if (path.empty()) return std::nullopt;
    const std::string name = path == "/" ? "index.html" : path.substr(path.front() == '/' ? 1 : 0);
    std::vector<std::string> segments;
    ServerUtil::split(name, "/", &segments);
    for (const std::string& segment : segments) {
        if (segment == "." || segment == ".." || segment.find('\\') != std::string::npos) return std::nullopt;
    }
    std::optional<std::string> file = joinOutsideName(joinPath(rootFolder, "web"), name);
    if (!file || !isRegularFile(*file)) return std::nullopt;
    return file;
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

bool HttpConnection::hasRoomFor(int bytes) const {
    return m_session->getQueuedBuffers() == 0 || m_session->canWrite(bytes);
}

bool HttpConnection::waitForRoom(int bytes) {
    while (!m_closed.load() && !m_session->isClosed() && !hasRoomFor(bytes)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !m_closed.load() && !m_session->isClosed();
}

IoBuffer* HttpConnection::headerPartOf(IoBuffer* buffer) {
    if (m_replyHeaderSent) {
        delete buffer;
        return nullptr;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(buffer->array()) + buffer->position(),
                                 static_cast<size_t>(buffer->remaining()));
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return buffer;
    m_replyHeaderSent = true;
    if (end + 4 == bytes.size()) return buffer;
    IoBuffer* header = newReplyBuffer(std::string(bytes.substr(0, end + 4)));
    delete buffer;
    return header;
}

void HttpConnection::queueBuffer(IoBuffer* buffer) {
    if (m_headOnly && (buffer = headerPartOf(buffer)) == nullptr) return;
    if (!waitForRoom(buffer->remaining())) {
        delete buffer;
        return;
    }
    m_session->write(buffer);
}

void HttpConnection::continueAfterJob(std::function<void()> job, std::function<void()> then, int64_t jobLimitMs) {
    auto wait = std::make_shared<std::optional<SessionWait>>();
    wait->emplace(m_session.get(), kQueuedJobAllowanceMs + jobLimitMs);
    m_line.continueWith(HttpDeliveryLine::jobThen(
        [wait, job = std::move(job)] {
            job();
            wait->reset();
        },
        std::move(then)));
}

void HttpConnection::continueAfterJob(IoSession* session, std::function<void()> job, std::function<void()> then,
                                      int64_t jobLimitMs) {
    auto* connection = static_cast<HttpConnection*>(session->getAttribute(kAttribute));
    if (connection == nullptr) {
        job();
        then();
        return;
    }
    connection->continueAfterJob(std::move(job), std::move(then), jobLimitMs);
}

struct HttpConnection::FileBody {
    std::unique_ptr<File64> file;
    int64_t remaining;
    std::unique_ptr<IoBuffer> head;
    bool paced;
};

void HttpConnection::sendFileBody(std::unique_ptr<File64> file, int64_t length, std::unique_ptr<IoBuffer> head, bool paced) {
    if (m_headOnly) {
        // HEAD: the header alone; the file is not read.
        if (head) queueBuffer(head.release());
        return;
    }
    auto body = std::make_shared<FileBody>(FileBody{std::move(file), length, std::move(head), paced});
    m_line.continueWith([this, body] { return sendFilePieces(*body); });
}

HttpDeliveryLine::Next HttpConnection::sendFilePieces(FileBody& body) {
    static const uint8_t kNoHead = 0;
    while (!m_closed.load() && !m_session->isClosed() && body.remaining > 0) {
        const int wanted = static_cast<int>(std::min<int64_t>(pieceBytes(), body.remaining));
        // The header and the first piece wait for room together, as they go out together.
        if (!hasRoomFor(wanted + (body.head ? body.head->remaining() : 0))) return HttpDeliveryLine::Next::after(kRoomPollMs);
        // Each piece is read straight into the block that the send queue then sends from.
        const SharedBytesRef piece = SharedBytesRef::adopt(SharedBytes::allocate(wanted));
        const int count = body.file->read(piece->data(), wanted);
        if (count <= 0) {
            logWarn("file %s ended %lld bytes before its announced length; the connection of %s is closed",
                    body.file->getFileName().c_str(), static_cast<long long>(body.remaining),
                    m_session->getRemoteIp().c_str());
            m_session->close();
            return HttpDeliveryLine::Next::done();
        }
        if (body.head) {
            // The reply header and the first piece go out as one buffer: one send for a small file.
            body.head->putBytes(piece->data(), count);
            queueBuffer(body.head.release());
        } else {
            m_session->enqueueShared(&kNoHead, 0, piece.get(), 0, count);
        }
        body.remaining -= count;
        touch();
        if (body.paced && body.remaining > 0) return HttpDeliveryLine::Next::after(kPiecePauseMs);
    }
    if (body.head) queueBuffer(body.head.release());
    return HttpDeliveryLine::Next::done();
}

void HttpConnection::sendHtmlFile(const std::string& path) {
    auto file = std::make_unique<File64>();
    if (!isRegularFile(path) || !file->open(path.c_str(), true, false)) {
        logError("read file error %s", path.c_str());
        sendStatus("404 Not Found");
        return;
    }
    file->seekToEnd();
    const int64_t length = file->getPosition();
    file->seekToBegin();
    std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length);
    const std::string type = contentTypeOfFile(path);
    if (!type.empty()) header += "\r\nContent-Type: " + type;
    header += "\r\nConnection: Keep-Alive\r\n\r\n";
    // The header and the first piece go out in one buffer: one send for a small file.
    auto head = std::make_unique<IoBuffer>(static_cast<int>(header.size() + std::min<int64_t>(length, pieceBytes())));
    head->putString(header);
    sendFileBody(std::move(file), length, std::move(head));
}

void HttpConnection::handleWebRequest(const std::string& path) {
    const std::optional<std::string> file = webFile(m_context.rootFolder, path);
    if (!file) {
        logDebug("file doesn't exist %s", path.c_str());
        sendStatus("404 Not Found");
        return;
    }
    m_filePath = *file;
    vodThread();
}

void HttpConnection::vodThread() {
    if (m_closed.load()) return;
    ClientUserInfo viewer;
    viewer.ip = m_session->getRemoteIp();
    viewer.setConnectTime(LocalDateTime::now());
    viewer.connection = m_clientConnection;
    setUserId(viewer.getId());
    const HttpParser parser(m_requestHeader.data(), static_cast<int>(m_requestHeader.size()));
    chooseSender(viewer, parser.getParameter("start"), parser);
    // Once the sender's steps are done; harmless when the viewer was never entered (split deliveries
    // are not).
    m_line.continueWith([viewer] {
        StatisticManager::getInstance().removeUserInfo(viewer);
        return HttpDeliveryLine::Next::done();
    });
}

void HttpConnection::chooseSender(ClientUserInfo& viewer, const std::string& start, const HttpParser& parser) {
    HttpMediaSenders& senders = *m_context.senders;
    if (m_fromCluster) {
        senders.sendClusterSplitFile(*this, start, m_urlPath);
    } else if (m_splitFinished) {
        senders.sendSplitFileByMeta(*this, start, m_filePath);
    } else if (m_filePath.find(".vsplit") != std::string::npos) {
        // A piece or file inside a split folder goes out as a plain file.
        sendHtmlFile(m_filePath);
    } else if (endsWithIgnoringCase(m_filePath, ".flv") && m_channel.empty()) {
        viewer.type = kFlvFileViewer;
        StatisticManager::getInstance().addUserInfo(viewer);
        senders.sendFlvFile(*this, start, m_filePath);
    } else if (endsWithIgnoringCase(m_filePath, ".mp4") && m_channel.empty()) {
        viewer.type = kMp4FileViewer;
        StatisticManager::getInstance().addUserInfo(viewer);
        if (parser.getHeader("Referer").find(".swf") != std::string::npos) {
            logDebug("Process mp4 file by flash, %s", m_filePath.c_str());
            senders.sendMp4File(*this, start, m_filePath);
        } else {
            logDebug("Process mp4 file by HTML5, %s", m_filePath.c_str());
            senders.sendMp4Range(*this, m_filePath);
        }
    } else if (ServerUtil::isSupportedVodFormat(baseName(m_filePath))) {
        // The request's own split folder: a channel's pieces lie in its subfolder, and the whole file's
        // finished folder must not answer for it.
        const SplitFolder split = SplitFolder::ofFile(m_filePath, m_channel);
        if (isRegularFile(split.finishMarker())) {
            senders.sendSplitFileByMeta(*this, start, split.folder);
        } else {
            senders.sendSplitFile(*this, start, m_filePath);
        }
    } else {
        viewer.type = kOtherFileViewer;
        StatisticManager::getInstance().addUserInfo(viewer);
        sendHtmlFile(m_filePath);
    }
}
