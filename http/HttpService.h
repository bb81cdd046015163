#pragma once

#include <string>

#include "http/FileMediaSenders.h"
#include "http/HTTPIoHandler.h"
#include "http/HttpProtocolDecoder.h"
#include "http/HttpProtocolEncoder.h"
#include "http/HttpRemoteChecks.h"
#include "http/HttpServerContext.h"
#include "http/OpenFileCache.h"
#include "netlib/CloseWhenSent.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/SessionRef.h"
#include "server/core/PortService.h"

class HttpMediaSenders;
class HttpRemoteChecks;
class HttpUrlHandlerRegistry;
class ServerStartupInfo;

// The HTTP port: an acceptor with the HTTP codec and HTTPIoHandler. The send queue of a session holds
// http_buffer_size bytes and bodies go out in fifths of it; each request is checked against the
// running access rules of the security settings. Made by start-up after the URL handler registry.
class HttpService : public PortService {
public:
    // Below this, a fifth of the send queue would not hold a useful piece (nor a reply header).
    static constexpr int kMinimumBufferSize = 65536;

    // The settings and the registry are not owned and outlive the service.
    HttpService(const ServerStartupInfo& settings, const HttpUrlHandlerRegistry& handlers);
    // A port with a context made by hand (tests); what its pointers name outlives the service. Either
    // port keeps open files in a cache of its own.
    HttpService(const HttpServerContext& context, int sendQueueBytes);
    // The context of the server's port with a send queue of that many bytes: the settings' values, the
    // registry's handlers, and the senders and remote checks given (none of them owned).
    static HttpServerContext contextOf(const ServerStartupInfo& settings, int sendQueueBytes,
                                       const HttpUrlHandlerRegistry& handlers, HttpMediaSenders& senders,
                                       HttpRemoteChecks& remote);
    [[nodiscard]] bool bind(int port) override;
    std::string errorText() const override { return m_acceptor.errorText(); }
    uint64_t bytesSent() const override { return m_acceptor.totalBytesSent.load(); }

    // Test hook, before bind: how often the idle sweep runs and after how long without traffic a
    // connection (whose reply waits for nothing) is closed.
    void setIdleLimits(int sweepPeriodMs, int limitMs) {
        m_acceptor.idleSweepPeriodMs = sweepPeriodMs;
        m_acceptor.idleLimitMs = limitMs;
    }
    // Test hook, before bind: the sockets' send buffer (a small one lets a client that does not read hold
    // the server's send queue up within a few kilobytes).
    void setSocketSendBuffer(int bytes) { m_acceptor.sendBufferSize = bytes; }
    // Stops the acceptor and ends its sessions (tests).
    void stop() { m_acceptor.stop(); }
    void stopAccepting(std::chrono::steady_clock::time_point) override { m_openAtStop = m_acceptor.stopAccepting(); }
    // A reply without a length (a live FLV or TS body) ends with its connection; the others are cut
    // where they stand once what is queued has gone out.
    int closeSessions(const std::shared_ptr<void>& hold) override { return closeAllWhenSent(m_openAtStop, hold); }
    int getPort() const { return m_acceptor.getPort(); }
    // The port's open-file cache (tests count what its requests cost).
    const OpenFileCache& files() const { return m_files; }
    int connectionCount() const { return m_acceptor.sessionCount(); }

private:
    void setUpAcceptor(int sendQueueBytes);

    FileMediaSenders m_senders;
    OpenFileCache m_files;
    ServerRemoteChecks m_remote;
    HttpServerContext m_context;
    HttpProtocolDecoder m_decoder;
    HttpProtocolEncoder m_encoder;
    HTTPIoHandler m_handler;
    std::vector<SessionRef> m_openAtStop;  // the connections open when the port closed
    NioSocketAcceptor m_acceptor;
};
