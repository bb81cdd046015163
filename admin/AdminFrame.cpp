#include "admin/AdminFrame.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace {

// Reads a big-endian 32-bit signed length at `at`; false when fewer than 4 bytes remain.
bool readLength(const char* data, size_t size, size_t at, int64_t& length) {
    if (size - at < 4) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data + at);
    const uint32_t value = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
    length = static_cast<int32_t>(value);
    return true;
}

// The text of a string field: its bytes up to the first zero byte.
std::string fieldText(const char* bytes, size_t length) {
    const void* zero = std::memchr(bytes, 0, length);
    return std::string(bytes, zero != nullptr ? static_cast<const char*>(zero) - bytes : length);
}

// One string field at `at`: kRequest when complete (position moved past it), kIncomplete, or
// kOversized for a negative length or one above `cap`.
AdminFrameStatus readField(const char* data, size_t size, size_t& at, size_t cap, std::string& text) {
    int64_t length = 0;
    if (!readLength(data, size, at, length)) return AdminFrameStatus::kIncomplete;
    if (length < 0 || static_cast<uint64_t>(length) > cap) return AdminFrameStatus::kOversized;
    if (size - at - 4 < static_cast<size_t>(length)) return AdminFrameStatus::kIncomplete;
    text = fieldText(data + at + 4, static_cast<size_t>(length));
    at += 4 + static_cast<size_t>(length);
    return AdminFrameStatus::kRequest;
}

}  // namespace

AdminFrameStatus parseAdminFrame(const char* data, size_t size, bool carriesKey, const std::string& serverKey,
                                 AdminFrame& out, size_t& consumed, const char** reason) {
    AdminFrame frame;
    size_t at = 0;
    const struct {
        std::string* text;
        size_t cap;
        const char* name;
    } fields[] = {
        {&frame.command, AdminFrameLimits::kMaxCommandBytes, "command"},
        {carriesKey ? &frame.key : nullptr, AdminFrameLimits::kMaxKeyBytes, "key"},
        {&frame.body, AdminFrameLimits::kMaxBodyBytes, "body"},
    };
    for (const auto& field : fields) {
        if (field.text == nullptr) continue;
        const AdminFrameStatus status = readField(data, size, at, field.cap, *field.text);
        if (status == AdminFrameStatus::kOversized && reason != nullptr) *reason = field.name;
        if (status != AdminFrameStatus::kRequest) return status;
        if (field.text == &frame.key && !keysEqual(frame.key, serverKey)) return AdminFrameStatus::kWrongKey;
    }
    out = std::move(frame);
    consumed = at;
    return AdminFrameStatus::kRequest;
}

bool adminPeerSendsKey(const std::string& peerAddress) { return peerAddress != "127.0.0.1"; }

bool isLoopbackPeer(const std::string& peerAddress) {
    in_addr v4{};
    if (inet_pton(AF_INET, peerAddress.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, peerAddress.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool keysEqual(const std::string& a, const std::string& b) {
    // Every byte of the longer text is looked at whatever the contents, so the time taken does not
    // tell an attacker how much of a guess was right.
    const size_t length = a.size() > b.size() ? a.size() : b.size();
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char left = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char right = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(left ^ right);
    }
    return difference == 0;
}
