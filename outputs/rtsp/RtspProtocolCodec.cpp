/*
 * Appends each read to the session's pending buffer and frames requests from its front while the
 * connection's backlog takes them. When the backlog is full, the rest stays in the compacted
 * buffer and resume is registered to go on once there is room. framedAll tells the backlog that
 * everything received has been framed. The buffer is created on the first read and freed by the
 * handler's sessionClosed.
 */
#include "outputs/rtsp/RtspProtocolCodec.h"

#include "common/Log.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "outputs/rtsp/RTSPConnection.h"
#include "outputs/rtsp/RtspRequestFramer.h"

void RtspProtocolDecoder::decode(IoSession* session, IoBuffer* received, ProtocolDecoderOutput* output) {
    auto* pending = static_cast<IoBuffer*>(session->getAttribute(kBufferAttribute));
    if (pending == nullptr) {
        pending = new IoBuffer();
        session->setAttribute(kBufferAttribute, pending);
    }
    pending->putBytes(received->array() + received->position(), received->remaining());
    frameRequests(session, *pending, *output);
}

void RtspProtocolDecoder::resume(IoSession* session) {
    auto* pending = static_cast<IoBuffer*>(session->getAttribute(kBufferAttribute));
    IoHandler* handler = session->getHandler();
    // There is nothing to do for a session that is closed, has no handler, or has no pending
    // buffer.
    if (pending == nullptr || handler == nullptr || session->isClosed()) return;
    ProtocolDecoderOutput output(session, handler);
    frameRequests(session, *pending, output);
}

void RtspProtocolDecoder::frameRequests(IoSession* session, IoBuffer& pending, ProtocolDecoderOutput& output) {
    auto* connection = static_cast<RTSPConnection*>(session->getAttribute(RTSPConnection::kAttribute));
    while (pending.hasRemaining()) {
        // The backlog is checked before each request, so a pipelined burst is framed only as far
        // as the connection admits it.
        if (connection != nullptr && !connection->backlog().takesRequest()) {
            pending.compact();
            connection->backlog().waitForRoom([session] { resume(session); });
            return;
        }
        RtspRequestFramer::Result result = RtspRequestFramer::frame(
            reinterpret_cast<const char*>(pending.array() + pending.position()), static_cast<size_t>(pending.remaining()));
        if (result.kind == RtspRequestFramer::Result::kNeedMore) break;
        if (result.kind == RtspRequestFramer::Result::kDrop) {
            logWarn("RTSP client %s sent a header block it never ends; the session is closed",
                    session->getRemoteIpForLog().c_str());
            pending.clear();
            session->close();
            return;
        }
        // Skipped frames and requests both consume their bytes; a skip carries no packet.
        pending.skip(static_cast<int>(result.consumed));
        // The handler takes the request; one the port refused (the session is closed) is the decoder's.
        if (RTSPPacket* request = result.packet.release()) {
            if (!output.write(request)) delete request;
        }
    }
    pending.compact();
    if (connection != nullptr) connection->backlog().framedAll();
}

void RtspProtocolEncoder::encode(IoSession*, BaseObject* message, ProtocolEncoderOutput* output) {
    // A message that is not an IoBuffer reaches the output as null.
    output->write(dynamic_cast<IoBuffer*>(message));
}
