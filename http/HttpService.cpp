/*
 * Builds the HTTP port. The send-queue size is settled first. The shared context is then filled
 * from the settings, or taken as given. Last, setUpAcceptor wires the port's own file cache, codec
 * and handler into the acceptor.
 */
#include "http/HttpService.h"

#include "common/Log.h"
#include "http/HttpConnection.h"
#include "server/config/ServerStartupInfo.h"
#include "server/core/RootFolder.h"

namespace {

int sendQueueBytes(const ServerStartupInfo& settings) {
    // A size below the minimum is raised to it, with a warning: 40000 becomes 65536.
    if (settings.http_buffer_size >= HttpService::kMinimumBufferSize) return settings.http_buffer_size;
    logWarn("http_buffer_size %d is too small; %d is used", settings.http_buffer_size, HttpService::kMinimumBufferSize);
    return HttpService::kMinimumBufferSize;
}

}  // namespace

HttpService::HttpService(const ServerStartupInfo& settings, const HttpUrlHandlerRegistry& handlers)
    : m_files(OpenFileCache::kDefaultEntries, HttpConnection::kInlineFileBytes), m_handler(m_context) {
    const int queueBytes = sendQueueBytes(settings);
    // This has to come before setUpAcceptor, because contextOf leaves the files pointer null and
    // only setUpAcceptor fills it in.
    m_context = contextOf(settings, queueBytes, handlers, m_senders, m_remote);
    setUpAcceptor(queueBytes);
}

HttpServerContext HttpService::contextOf(const ServerStartupInfo& settings, int sendQueueBytes,
                                         const HttpUrlHandlerRegistry& handlers, HttpMediaSenders& senders,
                                         HttpRemoteChecks& remote) {
    HttpServerContext context;
    context.settings = &settings;
    // A fifth, rounded down: a 65536-byte queue gives pieces of 13107 bytes.
    context.pieceBytes = sendQueueBytes / 5;
    context.runType = settings.runType;
    context.rootFolder = rootFolder();
    context.splitFileSeconds = settings.splitFileSeconds;
    context.handlers = &handlers;
    context.senders = &senders;
    context.remote = &remote;
    return context;
}

HttpService::HttpService(const HttpServerContext& context, int sendQueueBytes)
    : m_files(OpenFileCache::kDefaultEntries, HttpConnection::kInlineFileBytes), m_context(context), m_handler(m_context) {
    setUpAcceptor(sendQueueBytes);
}

void HttpService::setUpAcceptor(int sendQueueBytes) {
    // This replaces any files pointer that a hand-made context carried, so each port uses its own
    // cache.
    m_context.files = &m_files;
    m_handler.setDecoder(&m_decoder);
    m_handler.setEncoder(&m_encoder);
    m_acceptor.handler = &m_handler;
    m_acceptor.maxQueuedBytes = sendQueueBytes;
    m_acceptor.maxQueuedBytesSetting = "http_buffer_size";
    m_acceptor.maxSessions = 1000000;
    m_acceptor.firstMessageLimitMs = PortService::kFirstMessageLimitMs;
}

bool HttpService::bind(int port) { return m_acceptor.bind(port); }
