#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/ProtocolDecoder.h"
#include "netlib/ProtocolEncoder.h"

bool ProtocolDecoderOutput::write(BaseObject* message) {
    if (!m_handler->isHandshake(*message) && !m_session->getAcceptor()->admitWholeMessage(m_session)) return false;
    m_handler->messageReceived(m_session, message);
    return true;
}

void ProtocolEncoderOutput::write(IoBuffer* buffer) {
    if (buffer != nullptr) {
        m_session->enqueueWrite(buffer);
    }
}
