#pragma once

#include "admin/AdminIoHandler.h"
#include "admin/AdminProtocolCodec.h"
#include "netlib/CloseWhenSent.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/SessionRef.h"
#include "server/core/PortService.h"

class ServerStartupInfo;

// The admin port (`port` + 1): an acceptor of at most 1000 sessions with the admin codec and
// AdminIoHandler, keyed by the `key` of the start-up settings. With an empty key it serves only this
// machine and says so in the log when it is created. One peer address has at most a quarter of the
// sessions. So that silent connections cannot lock the port, those that have not yet sent a whole request
// (with the right key, when it is asked for) have slots of their own, kFirstRequestSlots in all and
// kFirstRequestSlotsPerAddress from one address (an IPv6 /64 counts as one), beside the 1000 of the
// sessions past their first request; when they are full, the oldest of those connections is closed for a
// new one; and a connection that has not sent one kFirstRequestLimitMs after it was taken on is closed.
// When the sessions past their first request are full (or those of an address group), the one idle longest,
// without a request in progress, is closed in favour of a newcomer's request, so that connections that
// ask now and then cannot keep this machine's programs out either.
class AdminService : public PortService {
public:
    static constexpr int kMaxSessions = 1000;
    static constexpr int kMaxSessionsPerAddress = kMaxSessions / 4;
    static constexpr int kFirstRequestSlots = 64;
    static constexpr int kFirstRequestSlotsPerAddress = 8;
    static constexpr int kFirstRequestLimitMs = 5000;
    static constexpr int kSweepPeriodMs = 1000;
    // A reply may be a whole configuration file or a relayed reply, up to the size of a request body.
    static constexpr int kMinQueuedBytes = 17 * 1024 * 1024;

    explicit AdminService(const ServerStartupInfo& settings);
    [[nodiscard]] bool bind(int port) override { return m_acceptor.bind(port); }
    std::string errorText() const override { return m_acceptor.errorText(); }
    uint64_t bytesSent() const override { return m_acceptor.totalBytesSent.load(); }

    // Stops the acceptor and ends its sessions (tests).
    void stop() { m_acceptor.stop(); }
    // The connections open now. Any thread.
    int connectionCount() const { return m_acceptor.sessionCount(); }
    void stopAccepting(std::chrono::steady_clock::time_point) override { m_openAtStop = m_acceptor.stopAccepting(); }
    // Each connection is closed once its reply has gone out.
    int closeSessions(const std::shared_ptr<void>& hold) override { return closeAllWhenSent(m_openAtStop, hold); }

private:
    AdminProtocolDecoder m_decoder;
    AdminProtocolEncoder m_encoder;
    AdminIoHandler m_handler;
    std::vector<SessionRef> m_openAtStop;  // the connections open when the port closed
    NioSocketAcceptor m_acceptor;  // last: stopped first, before the handler waits for its commands
};
