// The requests a connection answers on its event loop, without its delivery line: replies that need
// no waiting, with what the send queue cannot take yet held until it has room.
#include "http/HttpConnection.h"

#include <algorithm>
#include <exception>

#include "common/Log.h"
#include "http/HTTPPacket.h"
#include "netlib/EventLoops.h"
#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"

int HttpConnection::HeldPiece::queuedBytes(int pieceBytes) const {
    if (buffer) return buffer->remaining();
    // A file range counts as at most one piece: the rest is read only as the peer takes it.
    return static_cast<int>(file ? std::min<int64_t>(length, pieceBytes) : length);
}

bool HttpConnection::isBehind() const {
    return m_session->getQueuedBytes() + m_session->getQueuedFileBytes() >= pieceBytes();
}

bool HttpConnection::takesTurn() {
    const uint64_t round = EventLoops::roundOfThisLoop();
    if (round == 0) return true;
    if (round != m_turnRound) {
        m_turnRound = round;
        m_turnRequests = 0;
    }
    return m_turnRequests++ < kRequestsPerRound;
}

void HttpConnection::inOrder(std::function<void()> step) {
    if (!holdsReply() && m_waiting.empty()) {
        step();
    } else {
        m_waiting.push_back(std::move(step));
    }
}

void HttpConnection::answerAtOnce(HTTPPacket& request, const std::string& refusal) {
    m_onWorker = true;
    try {
        if (refusal.empty()) {
            serve(request);
        } else {
            beginReply(request.head, request.closesConnection);
            sendStatus(refusal);
        }
    } catch (const std::exception& error) {
        failOnWorker(error.what());
    } catch (...) {
        failOnWorker("unknown exception");
    }
    m_onWorker = false;
    awaitRoom();
}

void HttpConnection::awaitRoom() {
    std::unique_lock<std::mutex> lock(m_sendMutex);
    if (!m_held.empty()) {
        askForRoomLocked();
    } else if (!m_waiting.empty()) {
        // Requests wait for the client to catch up (isBehind), or for the next round of the loop
        // (takesTurn): the notice comes once less than a piece is left to the client, and a notice
        // asked for while the loop runs its notices runs in its next round.
        if (!m_roomAwaited) {
            m_roomAwaited = true;
            const int queueLimit = m_session->getAcceptor()->maxQueuedBytes;
            m_session->whenRoomFor(std::max(1, queueLimit - pieceBytes()), [self = shared_from_this()] { self->sendHeld(); });
        }
    } else {
        lock.unlock();
        if (m_pausedForRoom) {
            m_pausedForRoom = false;
            m_backlog.release();
        }
        return;
    }
    // Held by the backlog, so that answering a request does not resume reading while the room is awaited.
    m_backlog.hold();
    m_pausedForRoom = true;
}

void HttpConnection::askForRoomLocked() {
    if (m_roomAwaited || m_held.empty()) return;
    m_roomAwaited = true;
    // A piece as large as the queue's limit goes into an empty queue: the notice must come then.
    const int queueLimit = m_session->getAcceptor()->maxQueuedBytes;
    const int bytes = std::min(m_held.front().queuedBytes(pieceBytes()), queueLimit - 1);
    m_session->whenRoomFor(bytes, [self = shared_from_this()] { self->sendHeld(); });
}

void HttpConnection::failOnWorker(const char* reason) {
    // Part of the reply may be out already: the connection cannot go on.
    logError("HTTP reply to %s failed: %s; the connection is closed", m_session->getRemoteIpForLog().c_str(), reason);
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_held.clear();
    }
    m_waiting.clear();
    m_session->close();
}

void HttpConnection::queuePiece(HeldPiece piece) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (m_repliesEnded) return;
    m_replyBegun = true;
    // An empty queue takes anything, so that a piece larger than the limit is not held forever.
    if (m_held.empty() &&
        (m_session->getQueuedBuffers() == 0 || m_session->canWrite(piece.queuedBytes(pieceBytes())))) {
        sendPiece(piece);
    } else {
        m_held.push_back(std::move(piece));
        askForRoomLocked();
    }
}

void HttpConnection::sendPiece(HeldPiece& piece) {
    static const uint8_t kNoHead = 0;
    if (piece.buffer) {
        m_session->write(piece.buffer.release());
    } else if (piece.file) {
        m_session->writeFileRange(std::move(piece.file), piece.offset, piece.length, pieceBytes(), piece.pauseMs);
    } else {
        m_session->enqueueShared(&kNoHead, 0, piece.shared.get(), static_cast<int>(piece.offset),
                                 static_cast<int>(piece.length));
    }
}

bool HttpConnection::holdsReply() {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return !m_held.empty();
}

HttpDeliveryLine::Next HttpConnection::waitUntilSent() {
    // The notice that drains the held pieces resumes the line; one that came meanwhile finds the line
    // still running this step, and the line then runs it again at once.
    return HttpDeliveryLine::Next::whenResumed();
}

void HttpConnection::sendHeld() {
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_roomAwaited = false;
        while (!m_held.empty()) {
            const int bytes = m_held.front().queuedBytes(pieceBytes());
            if (m_session->getQueuedBuffers() > 0 && !m_session->canWrite(bytes)) {
                askForRoomLocked();
                break;
            }
            sendPiece(m_held.front());
            m_held.pop_front();
        }
        if (!m_held.empty()) return;
    }
    // The line's step that made them goes on.
    m_line.resume();
    // Each step may hold pieces again or leave the client behind; the steps after it then wait for the
    // next notice.
    while (!holdsReply() && !m_waiting.empty() && !isBehind() && takesTurn()) {
        std::function<void()> step = std::move(m_waiting.front());
        m_waiting.pop_front();
        step();
    }
    awaitRoom();
}
