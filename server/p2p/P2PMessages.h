#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The JSON bodies of the rendezvous datagrams. Each datagram is the type and the body as two
// length-prefixed strings (16-bit big-endian count, then the bytes); these helpers read and write the
// bodies only.

// UPDATE, peer to server: the files a peer holds for one live channel.
struct P2PUpdateBody {
    std::string app;
    std::string live;
    std::vector<std::string> files;
};

// QUERY, peer to server: who holds this file of this live channel.
struct P2PQueryBody {
    std::string app;
    std::string live;
    std::string file;
};

// False when the body is not a JSON object. Members that are missing or not strings read as empty
// texts; a missing "files" as an empty list, and elements that are not strings are skipped.
bool parseP2PUpdateBody(const std::string& text, P2PUpdateBody& out);
bool parseP2PQueryBody(const std::string& text, P2PQueryBody& out);

// QUERYRESULT, server to asker: {"ip":..,"port":..,"result":true} with the holder's address (ip in host
// byte order as an unsigned number), or {"result":false}; compact, with a newline at the end.
std::string p2pQueryResultBody(bool found, uint32_t ip, uint16_t port);
// CREATEHOLE, server to holder: {"ip":..,"port":..} with the asker's address.
std::string p2pCreateHoleBody(uint32_t ip, uint16_t port);
