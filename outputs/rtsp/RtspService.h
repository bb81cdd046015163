#pragma once

#include "netlib/NioSocketAcceptor.h"
#include "netlib/SessionRef.h"
#include "outputs/rtsp/RtspIoHandler.h"
#include "outputs/rtsp/RtspProtocolCodec.h"
#include "server/core/PortService.h"

class ServerStartupInfo;

// The RTSP port: an acceptor with the RTSP codec and RtspIoHandler, sized by the start-up settings as
// the RTMP port is, except that one read takes at most the bytes of requests a connection may hold.
class RtspService : public PortService {
public:
    explicit RtspService(const ServerStartupInfo& settings);
    [[nodiscard]] bool bind(int port) override { return m_acceptor.bind(port); }
    std::string errorText() const override { return m_acceptor.errorText(); }
    uint64_t bytesSent() const override { return m_acceptor.totalBytesSent.load(); }
    void stopAccepting(std::chrono::steady_clock::time_point) override { m_openAtStop = m_acceptor.stopAccepting(); }
    // Players get an RTCP BYE per track before their connections close.
    int closeSessions(const std::shared_ptr<void>& hold) override;

private:
    RtspProtocolDecoder m_decoder;
    RtspProtocolEncoder m_encoder;
    RtspIoHandler m_handler;
    std::vector<SessionRef> m_openAtStop;  // the connections open when the port closed
    NioSocketAcceptor m_acceptor;
};
