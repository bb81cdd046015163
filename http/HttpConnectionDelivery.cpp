// The delivery side of a connection, on its delivery thread: the byte sink with its back-pressure, the
// delivery routine that picks a sender, and the web folder's plain files.
#include "http/HttpConnection.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "common/File64.h"
#include "common/Log.h"
#include "common/ServerUtil.h"
#include "http/HttpMediaSenders.h"
#include "http/HttpParser.h"
#include "http/HttpReplies.h"
#include "http/HttpServerContext.h"
#include "http/HttpWebFolder.h"
#include "http/SplitFilePlan.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "netlib/SharedBytes.h"
#include "server/stats/ClientUserInfo.h"
#include "server/stats/StatisticManager.h"

namespace {

// Client types of the user statistics.
constexpr int kFlvFileViewer = 5;
constexpr int kMp4FileViewer = 6;
constexpr int kOtherFileViewer = 8;
// The pause between two pieces of a body, which keeps one connection to about a piece per 10 ms.
constexpr auto kPiecePause = std::chrono::milliseconds(10);

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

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

bool HttpConnection::waitForRoom(int bytes) {
    // An empty queue takes anything, so that a piece larger than the limit cannot wait forever.
    while (!m_closed.load() && !m_session->isClosed() && m_session->getQueuedBuffers() > 0 &&
           !m_session->canWrite(bytes)) {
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
    if (m_onWorker) {
        HeldPiece piece;
        piece.buffer.reset(buffer);
        offerOnWorker(std::move(piece));
        return;
    }
    if (!waitForRoom(buffer->remaining())) {
        delete buffer;
        return;
    }
    m_session->write(buffer);
}

void HttpConnection::queueShared(const SharedBytesRef& bytes, int offset, int length) {
    if (m_headOnly) return;
    HeldPiece piece;
    piece.shared = bytes;
    piece.offset = offset;
    piece.length = length;
    if (m_onWorker) {
        offerOnWorker(std::move(piece));
    } else if (waitForRoom(length)) {
        sendPiece(*m_session.get(), piece);
    }
}

void HttpConnection::sendFileBody(File64& file, int64_t length, std::unique_ptr<IoBuffer> head, bool paced) {
    static const uint8_t kNoHead = 0;
    if (m_headOnly) {
        // HEAD: the header alone; the file is not read.
        if (head) queueBuffer(head.release());
        return;
    }
    int64_t remaining = length;
    while (!m_closed.load() && remaining > 0) {
        // Each piece is read straight into the block that the send queue then sends from.
        const int wanted = static_cast<int>(std::min<int64_t>(pieceBytes(), remaining));
        const SharedBytesRef piece = SharedBytesRef::adopt(SharedBytes::allocate(wanted));
        const int count = file.read(piece->data(), wanted);
        if (count <= 0) {
            logWarn("file %s ended %lld bytes before its announced length; the connection of %s is closed",
                    file.getFileName().c_str(), static_cast<long long>(remaining), m_session->getRemoteIp().c_str());
            m_session->close();
            return;
        }
        if (head) {
            // The reply header and the first piece go out as one buffer: one send for a small file.
            head->putBytes(piece->data(), count);
            queueBuffer(head.release());
        } else if (waitForRoom(count)) {
            m_session->enqueueShared(&kNoHead, 0, piece.get(), 0, count);
        }
        remaining -= count;
        touch();
        if (paced && remaining > 0) std::this_thread::sleep_for(kPiecePause);
    }
    if (head) queueBuffer(head.release());
}

void HttpConnection::sendHtmlFile(const std::string& path) {
    File64 file;
    if (!isRegularFile(path) || !file.open(path.c_str(), true, false)) {
        logError("read file error %s", path.c_str());
        sendStatus("404 Not Found");
        return;
    }
    file.seekToEnd();
    const int64_t length = file.getPosition();
    file.seekToBegin();
    const std::string header = fileReplyHeader(path, length);
    // The header and the first piece go out in one buffer: one send for a small file.
    auto head = std::make_unique<IoBuffer>(static_cast<int>(header.size() + std::min<int64_t>(length, pieceBytes())));
    head->putString(header);
    sendFileBody(file, length, std::move(head));
}

void HttpConnection::handleWebRequest(const std::string& path) {
    const std::optional<std::string> file = webFolderFile(m_context.rootFolder, path);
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
    // Harmless when the viewer was never entered (split deliveries are not).
    StatisticManager::getInstance().removeUserInfo(viewer);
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
    } else if (ServerUtil::endsWithIgnoringCase(m_filePath, ".flv") && m_channel.empty()) {
        viewer.type = kFlvFileViewer;
        StatisticManager::getInstance().addUserInfo(viewer);
        senders.sendFlvFile(*this, start, m_filePath);
    } else if (ServerUtil::endsWithIgnoringCase(m_filePath, ".mp4") && m_channel.empty()) {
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
