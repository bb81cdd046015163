#pragma once

#include "netlib/UDPIoHandler.h"

#include <cstdint>
#include <string>

class P2PPeerTable;

// The rendezvous protocol on the P2P port. Peers announce themselves (PING), publish the files they
// hold for a live channel (UPDATE) and ask who holds a file (QUERY). For a query that finds a holder,
// the holder is told the asker's public address (CREATEHOLE), so that it can send towards the asker
// and open its NAT, and the asker is told the holder's (QUERYRESULT). PING and UPDATE get no reply;
// other types are ignored.
//
// Each datagram is the type and the JSON body as two length-prefixed strings. Called by the UDP server
// for one datagram at a time.
class P2PServerHandler : public UDPIoHandler {
public:
    explicit P2PServerHandler(P2PPeerTable& peers) : peers_(peers) {}

    // Handles one datagram and deletes it.
    void messageReceived(IoBuffer* datagram, const sockaddr* from) override;

private:
    void handleUpdate(const std::string& key, uint32_t ip, uint16_t port, const std::string& body);
    void handleQuery(uint32_t ip, uint16_t port, const sockaddr* from, const std::string& body);
    // Sends a datagram of `type` and `body` to `to` through the linked server.
    void reply(const char* type, const std::string& body, const sockaddr* to);

    P2PPeerTable& peers_;  // not owned; outlives the handler
};
