#include "outputs/rtsp/RtspService.h"

#include <algorithm>

#include "outputs/rtsp/RTSPConnection.h"
#include "server/rtmpsessions/RtmpService.h"

RtspService::RtspService(const ServerStartupInfo& settings) {
    m_handler.setDecoder(&m_decoder);
    m_handler.setEncoder(&m_encoder);
    m_acceptor.handler = &m_handler;
    applyStreamingPortSettings(m_acceptor, settings);
    // A read is framed into requests only as far as the connection takes them and the rest is kept as
    // bytes: a read no larger than the requests one connection may hold keeps those bytes small too
    // (the RTMP port's large reads serve publishers; a player's requests and reports are small).
    m_acceptor.readChunk = std::min<int>(m_acceptor.readChunk, static_cast<int>(RTSPConnection::kMaxQueuedBytes));
}

int RtspService::closeSessions(const std::shared_ptr<void>& hold) {
    for (const SessionRef& session : m_openAtStop) m_handler.endPlayAtStop(session.get(), hold);
    return static_cast<int>(m_openAtStop.size());
}
