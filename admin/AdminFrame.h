#pragma once

#include <cstddef>
#include <string>

// Taking admin-port requests out of the received bytes. A request is the command, the key (only from a
// peer whose address text is not "127.0.0.1": whether a key string follows is decided by the peer's
// address alone, never by the content) and the body, each a 32-bit big-endian signed length and that
// many bytes. Each string is text up to its first zero byte; the bytes after one are dropped.
//
// The lengths are checked against caps as soon as they arrive, and the key is compared with the
// server's key as soon as it is complete, before any body byte is waited for, so a peer without the
// key cannot make the server hold a large body. Pure functions over bytes: no session, no I/O.

struct AdminFrameLimits {
    static constexpr size_t kMaxCommandBytes = 256;
    static constexpr size_t kMaxKeyBytes = 4096;
    static constexpr size_t kMaxBodyBytes = 16u * 1024 * 1024;
};

enum class AdminFrameStatus {
    kIncomplete,  // more bytes are needed; nothing is taken
    kRequest,     // one request was taken
    kOversized,   // a length is negative or above its cap: the session must be closed
    kWrongKey,    // the key differs from the server's: the session must be closed, unanswered
};

struct AdminFrame {
    std::string command;
    std::string key;
    std::string body;
};

// Looks at one request at the start of `data`. On kRequest fills `out` and sets `consumed` to the
// request's size; otherwise leaves both alone. `reason` names the oversized field for the log.
AdminFrameStatus parseAdminFrame(const char* data, size_t size, bool carriesKey, const std::string& serverKey,
                                 AdminFrame& out, size_t& consumed, const char** reason = nullptr);

// Whether a request from a peer with this address text carries a key string.
bool adminPeerSendsKey(const std::string& peerAddress);

// Whether the peer address (as the network library writes it) is this machine: 127.0.0.0/8 or ::1.
bool isLoopbackPeer(const std::string& peerAddress);

// Comparison of two secrets whose time depends only on their lengths, not on where they differ.
bool keysEqual(const std::string& a, const std::string& b);
