/*
 * Reads each rendezvous datagram as a type and a body and keys the sender by its IPv4 source
 * address. It then hands PING, UPDATE and QUERY to the peer table. A QUERY that finds a holder
 * answers both sides, giving each the other's address. Replies use the same two-prefixed-string
 * layout as incoming datagrams.
 */
#include "server/p2p/P2PServerHandler.h"

#include "common/Log.h"
#include "netlib/IoBuffer.h"
#include "server/p2p/P2PMessages.h"
#include "server/p2p/P2PPeerTable.h"

#include <arpa/inet.h>
#include <netinet/in.h>

void P2PServerHandler::messageReceived(IoBuffer* datagram, const sockaddr* from) {
    // A datagram too short for either string reads it as empty.
    const std::string type = datagram->getPrefixedString();
    const std::string body = datagram->getPrefixedString();
    // Freed as soon as both strings are copied out, so no later return has anything to release.
    delete datagram;
    // Non-IPv4 and missing sources are dropped, and unknown types below fall through without a
    // reply.
    if (from == nullptr || from->sa_family != AF_INET) return;

    const auto* source = reinterpret_cast<const sockaddr_in*>(from);
    // Converted to host order to match the table's keys and P2PPeerInfo.
    const uint32_t ip = ntohl(source->sin_addr.s_addr);
    const uint16_t port = ntohs(source->sin_port);
    if (type == "PING") {
        const std::string key = P2PPeerTable::keyOf(ip, port);
        logDebug("Receive Ping message: %s", key.c_str());
        peers_.ping(key, ip, port);
    } else if (type == "UPDATE") {
        handleUpdate(P2PPeerTable::keyOf(ip, port), ip, port, body);
    } else if (type == "QUERY") {
        handleQuery(ip, port, from, body);
    }
}

void P2PServerHandler::handleUpdate(const std::string& key, uint32_t ip, uint16_t port, const std::string& body) {
    logDebug("receive an update message");
    P2PUpdateBody update;
    if (!parseP2PUpdateBody(body, update)) {
        logError("receive a error update message");
        return;
    }
    std::string list;
    // Builds a ';'-joined list only for the debug line; for example, files a and b log as "a;b;".
    for (const std::string& file : update.files) list += file + ";";
    logDebug("update file list: %s", list.c_str());
    peers_.update(key, ip, port, update.app, update.live, std::move(update.files));
}

void P2PServerHandler::handleQuery(uint32_t ip, uint16_t port, const sockaddr* from, const std::string& body) {
    logDebug("receive a query message");
    P2PQueryBody query;
    if (!parseP2PQueryBody(body, query)) {
        logError("receive an error query message");
        return;
    }
    uint32_t holderIp = 0;
    uint16_t holderPort = 0;
    if (!peers_.findFile(query.app, query.live, query.file, holderIp, holderPort)) {
        logDebug("find no file");
        // A miss still answers the asker, with {"result":false}.
        reply("QUERYRESULT", p2pQueryResultBody(false, 0, 0), from);
        return;
    }
    logDebug("find file");
    const std::string result = p2pQueryResultBody(true, holderIp, holderPort);
    // The holder receives the asker's address, while the asker receives the holder's.
    const std::string createHole = p2pCreateHoleBody(ip, port);
    logDebug("send create hole message");
    sockaddr_in holder{};
    holder.sin_family = AF_INET;
    holder.sin_addr.s_addr = htonl(holderIp);
    holder.sin_port = htons(holderPort);
    // CREATEHOLE is sent to the holder before QUERYRESULT is sent to the asker.
    reply("CREATEHOLE", createHole, reinterpret_cast<const sockaddr*>(&holder));
    reply("QUERYRESULT", result, from);
}

void P2PServerHandler::reply(const char* type, const std::string& body, const sockaddr* to) {
    auto* datagram = new IoBuffer();
    datagram->putPrefixedString(type);
    datagram->putPrefixedString(body);
    send(datagram, to);
}
