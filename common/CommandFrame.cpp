/*
 * Builds and reads the command channel's length-prefixed frames, and decides from the peer's
 * address text whether a request carries the key frame.
 */
#include "common/CommandFrame.h"

namespace {

// Local peers are trusted by the admin port and never send the key.
const char* const kLoopbackText = "127.0.0.1";

}  // namespace

void appendCommandFrame(std::string& out, const std::string& text) {
    const auto length = static_cast<uint32_t>(text.size());
    // Byte count most significant first: a 300-byte text gets the header bytes 00 00 01 2C.
    out.push_back(static_cast<char>((length >> 24) & 0xFF));
    out.push_back(static_cast<char>((length >> 16) & 0xFF));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
    out.append(text);
}

uint32_t decodeCommandFrameLength(const unsigned char header[kCommandFrameHeaderBytes]) {
    return (static_cast<uint32_t>(header[0]) << 24) | (static_cast<uint32_t>(header[1]) << 16) |
           (static_cast<uint32_t>(header[2]) << 8) | static_cast<uint32_t>(header[3]);
}

bool commandCarriesKeyFrame(const std::string& peerAddress, const std::string& key) {
    return !key.empty() && peerAddress != kLoopbackText;
}

std::string buildCommandRequest(const std::string& command, const std::string& key, const std::string& body,
                                const std::string& host) {
    std::string request;
    // Reserves room for three headers even when the key frame is left out.
    request.reserve(3 * kCommandFrameHeaderBytes + command.size() + key.size() + body.size());
    appendCommandFrame(request, command);
    if (commandCarriesKeyFrame(host, key)) appendCommandFrame(request, key);
    appendCommandFrame(request, body);
    return request;
}
