#pragma once

#include "common/MemoryBudget.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/SessionRef.h"
#include "rtmp/RtmpProtocolDecoder.h"
#include "rtmp/RtmpProtocolEncoder.h"
#include "server/core/PortService.h"
#include "server/rtmpsessions/RTMPIoHandler.h"

class ServerStartupInfo;

// Sizes a streaming port's acceptor (RTMP, RTSP) from the start-up settings: socket buffers, read
// chunk, send-queue limit, write merging and a session count that never limits.
void applyStreamingPortSettings(NioSocketAcceptor& acceptor, const ServerStartupInfo& settings);

// The RTMP port: an acceptor with the RTMP codec and RTMPIoHandler, sized by the start-up settings, and
// the memory budget of its clients' unfinished messages and held input (rtmp_input_memory_mb, shared out
// by rtmp/RtmpInputBudget.h).
// Creating it also connects the play engines to the live-channel store and the user statistics.
class RtmpService : public PortService {
public:
    explicit RtmpService(const ServerStartupInfo& settings);
    [[nodiscard]] bool bind(int port) override;
    std::string errorText() const override { return m_acceptor.errorText(); }
    uint64_t bytesSent() const override { return m_acceptor.totalBytesSent.load(); }

    // Stops the acceptor and ends its sessions (tests).
    void stop() { m_acceptor.stop(); }
    void stopAccepting(std::chrono::steady_clock::time_point) override { m_openAtStop = m_acceptor.stopAccepting(); }
    // Players are told that their stream has ended before their connections close.
    int closeSessions(const std::shared_ptr<void>& hold) override;
    int sessionCount() const { return m_acceptor.sessionCount(); }

private:
    MemoryBudget m_inputBudget;  // outlives the sessions, which the acceptor ends first
    RtmpProtocolDecoder m_decoder;
    RtmpProtocolEncoder m_encoder;
    RTMPIoHandler m_handler;
    std::vector<SessionRef> m_openAtStop;  // the connections open when the port closed
    NioSocketAcceptor m_acceptor;
};
