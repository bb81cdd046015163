#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/ProtocolDecoder.h"
#include "netlib/ProtocolEncoder.h"

void ProtocolDecoderOutput::write(BaseObject* message) {
    m_session->noteWholeMessage();
    m_handler->messageReceived(m_session, message);
}

void ProtocolEncoderOutput::write(IoBuffer* buffer) {
    if (buffer != nullptr) {
        m_session->enqueueWrite(buffer);
    }
}
