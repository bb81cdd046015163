#pragma once

#include <cstdint>
#include <string>

// The framing of the command channel between the programs: each string travels as a 32-bit unsigned
// byte count, most significant byte first, followed by exactly that many bytes (no terminator, no
// padding). A request is the command frame, the key frame (only towards a peer other than the text
// "127.0.0.1", and only when there is a key) and the body frame; the reply is one frame.

// Size of the byte count in front of every frame.
constexpr int kCommandFrameHeaderBytes = 4;

// Appends one frame holding `text` to `out`.
void appendCommandFrame(std::string& out, const std::string& text);

// Reads the byte count of a frame from its 4 header bytes.
uint32_t decodeCommandFrameLength(const unsigned char header[kCommandFrameHeaderBytes]);

// Whether a request between the sender and the peer at `peerAddress` carries a key frame. The admin
// port decides by the sender's address text in the same way, so both sides stay in step.
bool commandCarriesKeyFrame(const std::string& peerAddress, const std::string& key);

// The bytes of one request to the peer at `host`.
std::string buildCommandRequest(const std::string& command, const std::string& key, const std::string& body,
                                const std::string& host);
