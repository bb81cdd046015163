#include "netlib/NioSocketAcceptor.h"

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "netlib/IoSession.h"
#include "netlib/SessionRef.h"

NioSocketAcceptor::NioSocketAcceptor() : NioSocketAcceptor(EventLoops::shared()) {}

NioSocketAcceptor::NioSocketAcceptor(EventLoops& loops)
    : m_loops(loops), m_registry(*this), m_listeners(*this, m_registry), m_receiver(*this, m_registry) {}

NioSocketAcceptor::~NioSocketAcceptor() { stop(); }

bool NioSocketAcceptor::admitWholeMessage(IoSession* session) {
    if (!session->hasWholeMessage()) return m_registry.admitFirstMessage(session);
    m_registry.noteActivity(session);
    return true;
}

void NioSocketAcceptor::noteActivity(IoSession* session) { m_registry.noteActivity(session); }

bool NioSocketAcceptor::bind(int port) {
    m_port = port;
    // A peer that resets the connection must not kill the process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (!m_loops.ready()) {
        return false;
    }
    writeMergeDelayMs = std::clamp(writeMergeDelayMs, 0, kMaxWriteMergeDelayMs);
    m_loops.start();
    bool ipv4 = m_listeners.listenIPv4();
    bool ipv6 = m_listeners.listenIPv6();
    std::printf(ipv4 ? "bind v4 success %d\n" : "bind v4 fail %d\n", port);
    std::fflush(stdout);
    if (!ipv4 && !ipv6) {
        return false;
    }
    m_registry.startSweep();
    m_loops.shortage().addPort(m_registry);
    return true;
}

std::vector<SessionRef> NioSocketAcceptor::stopAccepting() {
    if (!m_listeners.stopListening()) return {};
    // No listener is watched any more: the list only shrinks from here on.
    return m_registry.openSessions();
}

void NioSocketAcceptor::stop() {
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        if (m_stopping) {
            return;
        }
        m_stopping = true;
    }
    m_loops.shortage().removePort(m_registry);
    m_registry.stopSweep();
    m_listeners.stopListening();
    m_registry.endAll();
    // A loop may still be in the round in which it ended the last of them.
    m_loops.waitForRounds();
}
