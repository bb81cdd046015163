#include "outputs/rtsp/RtspProtocolCodec.h"

#include "common/Log.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "outputs/rtsp/RtspRequestFramer.h"

void RtspProtocolDecoder::decode(IoSession* session, IoBuffer* received, ProtocolDecoderOutput* output) {
    auto* pending = static_cast<IoBuffer*>(session->getAttribute(kBufferAttribute));
    if (pending == nullptr) {
        pending = new IoBuffer();
        session->setAttribute(kBufferAttribute, pending);
    }
    pending->putBytes(received->array() + received->position(), received->remaining());
    while (pending->hasRemaining()) {
        RtspRequestFramer::Result result = RtspRequestFramer::frame(
            reinterpret_cast<const char*>(pending->array() + pending->position()), static_cast<size_t>(pending->remaining()));
        if (result.kind == RtspRequestFramer::Result::kNeedMore) break;
        if (result.kind == RtspRequestFramer::Result::kDrop) {
            logWarn("RTSP client %s sent a header block it never ends; the session is closed",
                    session->getRemoteIpForLog().c_str());
            pending->clear();
            session->close();
            return;
        }
        pending->skip(static_cast<int>(result.consumed));
        if (result.packet) output->write(result.packet.release());
    }
    pending->compact();
}

void RtspProtocolEncoder::encode(IoSession*, BaseObject* message, ProtocolEncoderOutput* output) {
    output->write(dynamic_cast<IoBuffer*>(message));
}
