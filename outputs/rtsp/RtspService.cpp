#include "outputs/rtsp/RtspService.h"

#include "server/config/ServerStartupInfo.h"

RtspService::RtspService(const ServerStartupInfo& settings) {
    m_handler.setDecoder(&m_decoder);
    m_handler.setEncoder(&m_encoder);
    m_acceptor.handler = &m_handler;
    m_acceptor.sendBufferSize = settings.sendBufferSize;
    m_acceptor.receiveBufferSize = settings.receiveBufferSize;
    m_acceptor.readChunk = settings.receiveMessageSize;
    m_acceptor.maxQueuedBytes = settings.max_buffer_size;
    m_acceptor.writeMergeDelayMs = settings.write_merge_ms;
    m_acceptor.maxSessions = 1000000;
}
