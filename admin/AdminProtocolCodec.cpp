#include "admin/AdminProtocolCodec.h"

#include "admin/AdminFrame.h"
#include "admin/AdminMessages.h"
#include "common/CommandFrame.h"
#include "common/Log.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"

#include <cstring>

namespace {

const char* const kBufferAttribute = "buffer";

// The bytes of a session not yet taken up by a request. A string rather than an IoBuffer: a large body
// arrives in many blocks, and the string's doubling growth keeps that linear.
class PendingBytes : public BaseObject {
public:
    const char* getClassName() const override { return "AdminPendingBytes"; }
    std::string bytes;
};

}  // namespace

void AdminProtocolDecoder::decode(IoSession* session, IoBuffer* received, ProtocolDecoderOutput* output) {
    if (session->isClosed()) return;
    auto* pending = static_cast<PendingBytes*>(session->getAttribute(kBufferAttribute));
    if (pending == nullptr) {
        pending = new PendingBytes;
        session->setAttribute(kBufferAttribute, pending);
    }
    pending->bytes.append(reinterpret_cast<const char*>(received->array()) + received->position(),
                          static_cast<size_t>(received->remaining()));
    const std::string peer = session->getRemoteIp();
    const bool carriesKey = adminPeerSendsKey(peer);
    size_t taken = 0;
    for (;;) {
        AdminFrame frame;
        size_t consumed = 0;
        const char* field = "";
        const AdminFrameStatus status = parseAdminFrame(pending->bytes.data() + taken, pending->bytes.size() - taken,
                                                        carriesKey, m_serverKey, frame, consumed, &field);
        if (status == AdminFrameStatus::kIncomplete) break;
        if (status == AdminFrameStatus::kWrongKey) {
            logWarn("the server key is not correct from %s", session->getRemoteIpForLog().c_str());
            session->close();
            return;
        }
        if (status == AdminFrameStatus::kOversized) {
            logWarn("admin request from %s: the %s length is negative or too large; closing",
                    session->getRemoteIpForLog().c_str(), field);
            session->close();
            return;
        }
        taken += consumed;
        // Every complete request is served, also a second one that came in the same block: a client
        // that sends two requests at once must not wait for bytes it will never send.
        // The handler takes the request; one the port refused (the session is closed) is the decoder's.
        auto* request = new AdminCommandData(std::move(frame.command), std::move(frame.key), std::move(frame.body));
        if (!output->write(request)) delete request;
    }
    pending->bytes.erase(0, taken);
}

void AdminProtocolDecoder::releaseSession(IoSession* session) {
    if (BaseObject* pending = session->getAttribute(kBufferAttribute)) {
        session->removeAttribute(kBufferAttribute);
        delete pending;
    }
}

void AdminProtocolEncoder::encode(IoSession*, BaseObject* message, ProtocolEncoderOutput* output) {
    const auto* response = static_cast<const AdminCommandResponse*>(message);
    std::string bytes;
    const std::string command = response->getCommand();
    if (!command.empty()) appendCommandFrame(bytes, command);
    appendCommandFrame(bytes, response->getBody());
    auto* buffer = new IoBuffer(static_cast<int>(bytes.size()) + 1);
    buffer->putBytes(bytes.data(), static_cast<int>(bytes.size()));
    output->write(buffer);
}
