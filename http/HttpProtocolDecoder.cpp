#include "http/HttpProtocolDecoder.h"

#include "common/Log.h"
#include "http/HttpConnection.h"
#include "http/HttpRequestFramer.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

constexpr const char* kPendingAttribute = "buffer";
// Set once no further request of the connection is read: one was refused, or one ends the connection
// after its reply. What the client sends afterwards is dropped unread.
constexpr const char* kEndedAttribute = "http.ended";

void refuse(IoSession* session, const char* status, const char* reason) {
    session->setIntAttribute(kEndedAttribute, 1);
    if (const std::shared_ptr<HttpConnection> connection = HttpConnection::of(session)) {
        connection->refuseAndClose(status, reason);
    } else {
        session->close();
    }
}

// Appends the received bytes to the pending ones. The storage doubles when it is full, so that a large
// body arriving in many receives is copied a bounded number of times.
IoBuffer* appendPending(IoSession* session, IoBuffer* pending, IoBuffer* received) {
    if (pending->capacity() - pending->limit() < received->remaining()) {
        const int64_t wanted = std::max<int64_t>(int64_t{pending->remaining()} * 2,
                                                 int64_t{pending->remaining()} + received->remaining());
        auto* larger = new IoBuffer(static_cast<int>(std::min<int64_t>(wanted, std::numeric_limits<int>::max())));
        larger->putBuffer(pending);
        delete pending;
        pending = larger;
        session->setAttribute(kPendingAttribute, pending);
    }
    pending->putBuffer(received);
    return pending;
}

}  // namespace

void HttpProtocolDecoder::decode(IoSession* session, IoBuffer* received, ProtocolDecoderOutput* output) {
    if (session->getIntAttribute(kEndedAttribute) != 0) return;
    // Most requests arrive whole in one receive and are framed straight from it; only the bytes of an
    // incomplete request are copied into the session's buffer.
    auto* pending = static_cast<IoBuffer*>(session->getAttribute(kPendingAttribute));
    IoBuffer* source = received;
    if (pending != nullptr) {
        pending = appendPending(session, pending, received);
        source = pending;
    }
    const char* data = reinterpret_cast<const char*>(source->array() + source->position());
    const size_t size = static_cast<size_t>(source->remaining());
    size_t offset = 0;
    std::shared_ptr<HttpConnection> connection = HttpConnection::of(session);
    HttpRequestFramer::BodyCheck bodyCheck;
    if (connection != nullptr) {
        bodyCheck = [connection = std::move(connection), session](const HTTPPacket& head) {
            if (!connection->admitsBody(head)) return false;
            // An admitted upload has said what it came for: its body, up to the upload cap, may take longer
            // than the port gives a new connection to send its first request. Refused (the port's sessions
            // are full), the session is already being closed.
            if (HttpRequestFramer::isUpload(head)) (void)session->getAcceptor()->admitWholeMessage(session);
            return true;
        };
    }
    for (;;) {
        HttpRequestFramer::Result result = HttpRequestFramer::frame(data + offset, size - offset, bodyCheck);
        if (result.kind == HttpRequestFramer::Result::kPacket) {
            offset += result.consumed;
            const bool last = result.packet->closesConnection;
            if (last) session->setIntAttribute(kEndedAttribute, 1);
            output->write(result.packet.get());
            if (!last) continue;
            // The connection closes after this request's reply: requests pipelined behind it are not
            // answered.
            offset = size;
        }
        if (result.kind == HttpRequestFramer::Result::kRefuse) {
            if (*result.reason == '\0') {
                logWarn("HTTP request from %s refused with \"%s\"; the connection is closed",
                        session->getRemoteIpForLog().c_str(), result.status);
            } else {
                logWarn("HTTP request from %s refused with \"%s\" (%s); the connection is closed",
                        session->getRemoteIpForLog().c_str(), result.status, result.reason);
            }
            refuse(session, result.status, result.reason);
            offset = size;
        } else if (result.kind == HttpRequestFramer::Result::kDrop) {
            logWarn("HTTP request header from %s is longer than %zu bytes; the connection is closed",
                    session->getRemoteIpForLog().c_str(), HttpRequestFramer::kMaxHeaderBytes);
            session->close();
            offset = size;
        }
        break;
    }
    if (offset == size) {
        if (pending != nullptr) {
            session->removeAttribute(kPendingAttribute);
            delete pending;
        }
        return;
    }
    if (pending != nullptr) {
        pending->skip(static_cast<int>(offset));
        return;
    }
    auto* rest = new IoBuffer(static_cast<int>(size - offset));
    rest->putBytes(data + offset, static_cast<int>(size - offset));
    session->setAttribute(kPendingAttribute, rest);
}
