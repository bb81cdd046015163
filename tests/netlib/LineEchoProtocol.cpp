/*
 * The decoder, encoder and handler of the line echo test protocol. decode appends each receive to
 * a buffer kept as a session attribute and hands every whole line on as its own IoBuffer.
 * messageReceived acts on a few command lines and writes the rest back unchanged, and
 * sessionClosed deletes the attribute. Counters and held SessionRefs sit behind each object's
 * mutex, so test threads can read them while loop threads change them. sessionClosed wakes the
 * condition variable that waitAllClosed waits on.
 */
#include "tests/netlib/LineEchoProtocol.h"

#include "platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>

#include "netlib/EventLoops.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"

namespace {
// The attribute key that decode creates the buffer under and sessionClosed deletes it by.
const char partialLineName[] = "partial_line";

// A message the encoder cannot encode.
class UnencodableMessage : public BaseObject {
public:
    const char* getClassName() const override { return "UnencodableMessage"; }
};

// True only when the remaining count equals the text's length and the array's first bytes equal
// the text, so "hello" without its newline, or a longer line, does not match.
bool isLine(const IoBuffer* line, const char* text) {
    const size_t length = std::strlen(text);
    return line->remaining() == static_cast<int>(length) && std::memcmp(line->array(), text, length) == 0;
}
}  // namespace

void LineDecoder::decode(IoSession* session, IoBuffer* received, ProtocolDecoderOutput* output) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_largestReceive = std::max(m_largestReceive, received->remaining());
        ++m_receiveCount;
        // One entry per receive, so a test can tell whether several receives came in the same turn
        // of a loop.
        m_receiveRounds.push_back(EventLoops::roundOfThisLoop());
    }
    auto* partial = static_cast<IoBuffer*>(session->getAttribute(partialLineName));
    if (partial == nullptr) {
        // Sized to the first receive; later receives are appended to the same buffer by putBuffer.
        partial = new IoBuffer(received->remaining());
        session->setAttribute(partialLineName, partial);
    }
    partial->putBuffer(received);
    const uint8_t* bytes = partial->array();
    int lineStart = partial->position();
    for (int i = lineStart; i < partial->limit(); ++i) {
        if (bytes[i] == '\n') {
            // The length counts the newline: with "ab\ncd" the line holds 3 bytes, lineStart
            // becomes 3 and "cd" waits for the rest.
            auto* line = new IoBuffer(i + 1 - lineStart);
            line->putBytes(bytes + lineStart, i + 1 - lineStart);
            lineStart = i + 1;
            if (!output->write(line)) delete line;  // the port refused the session
        }
    }
    // Dropping the lines handed on and compacting keeps only the unfinished tail for the next
    // receive.
    partial->setPosition(lineStart);
    partial->compact();
}

int LineDecoder::largestReceive() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_largestReceive;
}

int LineDecoder::receiveCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_receiveCount;
}

std::vector<uint64_t> LineDecoder::receiveRounds() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_receiveRounds;
}

void BufferEncoder::encode(IoSession*, BaseObject* message, ProtocolEncoderOutput* output) {
    // Throwing here is how the "encodefail" line makes the encoder fail; any class other than
    // IoBuffer is written nowhere.
    if (std::strcmp(message->getClassName(), "UnencodableMessage") == 0) throw std::runtime_error("cannot encode");
    if (std::strcmp(message->getClassName(), "IoBuffer") == 0) {
        output->write(static_cast<IoBuffer*>(message));
    }
}

LineEchoHandler::LineEchoHandler() {
    setDecoder(&decoder);
    setEncoder(&encoder);
}

bool LineEchoHandler::isHandshake(const BaseObject& message) const {
    return std::strcmp(message.getClassName(), "IoBuffer") == 0 &&
           isLine(static_cast<const IoBuffer*>(&message), "hello\n");
}

std::string LineEchoHandler::key(IoSession* session) {
    return session->getRemoteIp() + "#" + std::to_string(session->getId());
}

void LineEchoHandler::sessionCreated(IoSession* session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_created;
    // operator[] adds a zero count at creation, so a session that is never closed shows 0 and the
    // tear-down's check of exactly 1 catches it.
    m_closeCounts[key(session)];
    m_lastRemoteAddress = session->getRemoteIp();
    // The session is counted before the throw, so a refused set-up must still be closed once.
    if (throwOnCreate) throw std::runtime_error("set-up refused");
}

void LineEchoHandler::sessionClosed(IoSession* session) {
    // No receive may have come, in which case the attribute is null and the delete does nothing.
    delete session->getAttribute(partialLineName);
    session->removeAttribute(partialLineName);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_closeCounts[key(session)];
        ++m_closed;
    }
    m_changed.notify_all();
}

void LineEchoHandler::messageReceived(IoSession* session, BaseObject* message) {
    auto* line = static_cast<IoBuffer*>(message);
    if (isLine(line, "quit\n")) {
        delete line;
        session->close();
        return;
    }
    if (isLine(line, "throw\n") || isLine(line, "nomem\n")) {
        const bool noMemory = isLine(line, "nomem\n");
        delete line;
        // The line is deleted first because the exception leaves the method and nothing else owns
        // the line.
        if (noMemory) throw std::bad_alloc();
        throw std::runtime_error("line refused");
    }
    if (isLine(line, "encodefail\n")) {
        delete line;
        session->write(new UnencodableMessage());
        return;
    }
    const bool wait = isLine(line, "wait\n");
    const bool pause = isLine(line, "pause\n");
    if (wait || pause) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The SessionRef keeps the session allocated after it ends, until releaseHeld clears the
        // list.
        m_held.emplace_back(session);
    }
    // The deadline comes from platform::nowMs, so a test's manual clock decides when the wait
    // ends.
    if (wait) session->keepOpenUntil(platform::nowMs() + waitOpenMs.load());
    if (isLine(line, "batch\n")) session->readInBatches();
    // The line goes back as it came; write hands the buffer to the send queue.
    session->write(message);
    // Reading stops only after the echo is queued, so the client still gets "pause" back.
    if (pause) session->pauseReceive();
}

std::vector<SessionRef> LineEchoHandler::heldSessions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

bool LineEchoHandler::waitAllClosed(int atLeast, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns false if the time-out passes before the predicate holds; the predicate is checked
    // again on each wake.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_created >= atLeast && m_closed == m_created; });
}

std::map<std::string, int> LineEchoHandler::closeCounts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closeCounts;
}

int LineEchoHandler::createdCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_created;
}

std::string LineEchoHandler::lastRemoteAddress() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastRemoteAddress;
}

void LineEchoHandler::releaseHeld() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.clear();
}
