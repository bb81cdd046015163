#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/ProtocolDecoder.h"
#include "netlib/ProtocolEncoder.h"

bool ProtocolDecoderOutput::write(BaseObject* message) {
    // Asked in this order so that a session past its first message (every media message) pays no look at
    // the message's kind.
    if (!m_session->hasWholeMessage() && !m_handler->isHandshake(*message) &&
        !m_session->getAcceptor()->admitWholeMessage(m_session)) {
        return false;
    }
    m_handler->messageReceived(m_session, message);
    return true;
}

void ProtocolEncoderOutput::write(IoBuffer* buffer) {
    if (buffer != nullptr) {
        m_session->enqueueWrite(buffer);
    }
}
