#include "admin/AdminService.h"

#include "admin/AdminHandler.h"

#include "common/Log.h"
#include "server/config/ServerStartupInfo.h"

#include <algorithm>

AdminService::AdminService(const ServerStartupInfo& settings)
    : m_decoder(settings.getKey()), m_handler(settings.getKey().empty()) {
    if (settings.getKey().empty()) {
        logWarn("the admin key is empty: the admin port serves only this machine (127.0.0.0/8 and ::1)");
    }
    m_handler.setDecoder(&m_decoder);
    m_handler.setEncoder(&m_encoder);
    m_acceptor.handler = &m_handler;
    m_acceptor.maxSessions = kMaxSessions;
    // No one peer can take the port: its connections are bounded, and a connection that says nothing is
    // closed soon (a peer without the key cannot send a whole request, so it cannot stay either).
    // Connections that have said nothing yet take slots apart, so that addresses reopening silent
    // connections as fast as they are closed leave the sessions of the programs that talk (the transfer
    // program, the recording manager, cluster nodes); when those slots are full, the oldest silent
    // connection gives way to the new one, so that a program that sends its request at once always gets in.
    m_acceptor.maxSessionsPerAddress = kMaxSessionsPerAddress;
    m_acceptor.firstMessageSlots = kFirstRequestSlots;
    m_acceptor.firstMessageSlotsPerAddress = kFirstRequestSlotsPerAddress;
    m_acceptor.firstMessageLimitMs = kFirstRequestLimitMs;
    m_acceptor.idleSweepPeriodMs = kSweepPeriodMs;
    m_acceptor.maxQueuedBytes = std::max(settings.max_buffer_size, kMinQueuedBytes);
    m_acceptor.maxQueuedBytesSetting = "max_buffer_size";
    // A session is silent while its command waits for the transfer program; the idle sweep must not
    // end it before the longest of those waits has run out.
    m_acceptor.idleLimitMs = std::max(m_acceptor.idleLimitMs, AdminHandler::kLongestWaitMs + 30000);
}
