#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/ProtocolDecoder.h"
#include "netlib/ProtocolEncoder.h"

void ProtocolDecoderOutput::write(BaseObject* message) {
    if (!m_handler->isHandshake(*message) && !m_session->getAcceptor()->admitWholeMessage(m_session)) {
        delete message;  // the port had no room for the session, which is closed
        return;
    }
    m_handler->messageReceived(m_session, message);
}

void ProtocolEncoderOutput::write(IoBuffer* buffer) {
    if (buffer != nullptr) {
        m_session->enqueueWrite(buffer);
    }
}
