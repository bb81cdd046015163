// Feeds arbitrary datagrams to the rendezvous handler: the two length-prefixed strings, the JSON bodies
// of UPDATE and QUERY, the peer table and the reply builders (replies are dropped, no socket is linked).
#include "netlib/IoBuffer.h"
#include "server/p2p/P2PPeerTable.h"
#include "server/p2p/P2PServerHandler.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static P2PPeerTable peers;
    static P2PServerHandler handler(peers);
    // The UDP server hands over at most 1024 bytes.
    if (size > 1024) size = 1024;
    auto* datagram = new IoBuffer(1024);
    datagram->putBytes(data, static_cast<int>(size));
    // A few senders, so that queries can find the files of another peer.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(static_cast<uint16_t>(5000 + size % 4));
    handler.messageReceived(datagram, reinterpret_cast<const sockaddr*>(&from));
    return 0;
}
