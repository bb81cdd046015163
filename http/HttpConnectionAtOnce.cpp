// The requests a connection answers on its I/O worker, without its delivery thread: replies that need
// no waiting, with what the send queue cannot take yet held until it has room.
#include "http/HttpConnection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "common/Log.h"
#include "http/HTTPPacket.h"
#include "http/HttpServerContext.h"
#include "http/HttpUrlHandler.h"
#include "http/HttpUrlHandlerRegistry.h"
#include "http/HttpWebFolder.h"
#include "netlib/IoSession.h"

void HttpConnection::answerAtOnce(HTTPPacket& request, const std::string& refusal) {
    m_onWorker = true;
    m_headOnly = request.head;
    m_replyHeaderSent = false;
    try {
        HttpUrlHandler* handler = m_context.handlers != nullptr ? m_context.handlers->match(request.url) : nullptr;
        if (!refusal.empty()) {
            sendStatus(refusal);
        } else if (handler != nullptr) {
            if (rememberHandler(handler)) handler->handleRequest(&request, m_session.get());
        } else if (const std::optional<WebTarget> target = webTargetOf(request); target && !target->file.empty()) {
            sendSmallFile(target->file);
        } else {
            logDebug("file doesn't exist %s", request.url.c_str());
            sendStatus("404 Not Found");
        }
    } catch (const std::exception& error) {
        failOnWorker(error.what());
    } catch (...) {
        failOnWorker("unknown exception");
    }
    m_onWorker = false;
    if (!m_held.empty()) sendHeldLater();
}

void HttpConnection::failOnWorker(const char* reason) {
    // Part of the reply may be out already: the connection cannot go on.
    logError("HTTP reply to %s failed: %s; the connection is closed", m_session->getRemoteIp().c_str(), reason);
    m_held.clear();
    m_session->close();
}

void HttpConnection::sendSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        if (fd >= 0) ::close(fd);
        logError("read file error %s", path.c_str());
        sendStatus("404 Not Found");
        return;
    }
    // The header is composed once the bytes are read, so that it announces what was read even when
    // the file changed since it was looked at.
    std::vector<char> bytes(static_cast<size_t>(info.st_size));
    const ssize_t count = bytes.empty() ? 0 : ::pread(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    if (count < 0) {
        logError("read file error %s", path.c_str());
        sendStatus("404 Not Found");
        return;
    }
    const std::string header = fileReplyHeader(path, count);
    auto* reply = new IoBuffer(static_cast<int>(header.size() + static_cast<size_t>(count)));
    reply->putString(header);
    reply->putBytes(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(count));
    queueBuffer(reply);
}

void HttpConnection::offerOnWorker(HeldPiece piece) {
    const int length = piece.buffer ? piece.buffer->remaining() : piece.length;
    // An empty queue takes anything, so that a piece larger than the limit is not held forever.
    if (m_held.empty() && (m_session->getQueuedBuffers() == 0 || m_session->canWrite(length))) {
        sendPiece(*m_session.get(), piece);
    } else {
        m_held.push_back(std::move(piece));
    }
}

void HttpConnection::sendPiece(IoSession& session, HeldPiece& piece) {
    static const uint8_t kNoHead = 0;
    if (piece.buffer) {
        session.write(piece.buffer.release());
    } else {
        session.enqueueShared(&kNoHead, 0, piece.shared.get(), piece.offset, piece.length);
    }
}

void HttpConnection::sendHeldLater() {
    // The delivery thread waits for the room; the requests that come meanwhile follow it there.
    auto held = std::make_shared<std::vector<HeldPiece>>(std::move(m_held));
    m_held.clear();
    postTask([this, held] {
        for (HeldPiece& piece : *held) {
            if (!waitForRoom(piece.buffer ? piece.buffer->remaining() : piece.length)) return;
            sendPiece(*m_session.get(), piece);
        }
    });
}
