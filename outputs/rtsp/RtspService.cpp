#include "outputs/rtsp/RtspService.h"

#include "server/rtmpsessions/RtmpService.h"

RtspService::RtspService(const ServerStartupInfo& settings) {
    m_handler.setDecoder(&m_decoder);
    m_handler.setEncoder(&m_encoder);
    m_acceptor.handler = &m_handler;
    applyStreamingPortSettings(m_acceptor, settings);
}

int RtspService::closeSessions(const std::shared_ptr<void>& hold) {
    for (const SessionRef& session : m_openAtStop) m_handler.endPlayAtStop(session.get(), hold);
    return static_cast<int>(m_openAtStop.size());
}
