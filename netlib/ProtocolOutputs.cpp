#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/ProtocolDecoder.h"
#include "netlib/ProtocolEncoder.h"

bool ProtocolDecoderOutput::write(BaseObject* message) {
    // Asked in this order so that a session past its first message (every media message) pays no look at
    // the message's kind.
    NioSocketAcceptor* acceptor = m_session->getAcceptor();
    if (!m_session->hasWholeMessage()) {
        if (!m_handler->isHandshake(*message) && !acceptor->admitWholeMessage(m_session)) return false;
    } else if (acceptor->firstMessageSlots > 0) {
        // A port that bounds its sessions closes the one idle longest first: this one has just asked.
        acceptor->noteActivity(m_session);
    }
    m_handler->messageReceived(m_session, message);
    return true;
}

void ProtocolEncoderOutput::write(IoBuffer* buffer) {
    if (buffer != nullptr) {
        m_session->enqueueWrite(buffer);
    }
}
