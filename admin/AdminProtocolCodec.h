#pragma once

#include "netlib/ProtocolDecoder.h"
#include "netlib/ProtocolEncoder.h"

#include <string>

// The admin port's decoder: collects each session's bytes (session attribute "buffer") and hands every
// complete request to the handler as an AdminCommandData, in order (see AdminFrame.h for the layout,
// the caps and the key check). A length out of bounds closes the session with a warning; a wrong key
// closes it with the warning "the server key is not correct from <peer>" and no reply. Runs on the
// session's event loop.
class AdminProtocolDecoder : public ProtocolDecoder {
public:
    // `serverKey` is the `key` of conf/startup.xml.
    explicit AdminProtocolDecoder(std::string serverKey) : m_serverKey(std::move(serverKey)) {}
    void decode(IoSession* session, IoBuffer* received, ProtocolDecoderOutput* output) override;

    // Frees the session's collected bytes; the handler calls it when the session ends.
    static void releaseSession(IoSession* session);

private:
    const std::string m_serverKey;
};

// The admin port's encoder: an AdminCommandResponse becomes its command frame (only when the command
// is not empty) and its body frame. Runs on whichever thread writes the reply.
class AdminProtocolEncoder : public ProtocolEncoder {
public:
    void encode(IoSession* session, BaseObject* message, ProtocolEncoderOutput* output) override;
};
