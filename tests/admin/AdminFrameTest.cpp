// Taking admin-port requests out of received bytes: the layout for both kinds of peer, the caps, the
// early key check, and requests cut anywhere.
#include "admin/AdminFrame.h"
#include "common/CommandFrame.h"

#include <gtest/gtest.h>

namespace {

std::string frame(const std::string& text) {
    std::string out;
    appendCommandFrame(out, text);
    return out;
}

std::string lengthOnly(uint32_t length) {
    return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                       static_cast<char>(length)};
}

struct Parsed {
    AdminFrameStatus status;
    AdminFrame frame;
    size_t consumed = 0;
    std::string reason;
};

Parsed parse(const std::string& bytes, bool carriesKey, const std::string& serverKey = "") {
    Parsed result{};
    const char* reason = "";
    result.status = parseAdminFrame(bytes.data(), bytes.size(), carriesKey, serverKey, result.frame, result.consumed, &reason);
    result.reason = reason;
    return result;
}

}  // namespace

TEST(AdminFrame, RequestsOfBothKindsOfPeer) {
    // From 127.0.0.1: command and body; "Ping" with body 7 is the 13 bytes of the command channel.
    const std::string local = std::string("\0\0\0\4Ping\0\0\0\1" "7", 13);
    Parsed ping = parse(local + "trailing", false);
    ASSERT_EQ(ping.status, AdminFrameStatus::kRequest);
    EXPECT_EQ(ping.frame.command, "Ping");
    EXPECT_EQ(ping.frame.key, "");
    EXPECT_EQ(ping.frame.body, "7");
    EXPECT_EQ(ping.consumed, 13u);

    // From anywhere else the key string always comes between them, an empty one included.
    Parsed keyed = parse(frame("IsLogin") + frame("k") + frame("{}"), true, "k");
    ASSERT_EQ(keyed.status, AdminFrameStatus::kRequest);
    EXPECT_EQ(keyed.frame.key, "k");
    EXPECT_EQ(keyed.frame.body, "{}");
    EXPECT_EQ(parse(frame("IsLogin") + frame("") + frame(""), true, "").status, AdminFrameStatus::kRequest);

    // A local request carrying a key is read as command and body: the key becomes the body.
    Parsed mistaken = parse(frame("IsLogin") + frame("k") + frame("{}"), false);
    ASSERT_EQ(mistaken.status, AdminFrameStatus::kRequest);
    EXPECT_EQ(mistaken.frame.body, "k");
    // A remote request without one waits for a further string.
    EXPECT_EQ(parse(frame("IsLogin") + frame(""), true, "").status, AdminFrameStatus::kIncomplete);

    // Strings end at their first zero byte; the whole length is still taken.
    Parsed zero = parse(frame(std::string("Is\0Login", 8)) + frame(std::string("a\0b", 3)), false);
    ASSERT_EQ(zero.status, AdminFrameStatus::kRequest);
    EXPECT_EQ(zero.frame.command, "Is");
    EXPECT_EQ(zero.frame.body, "a");
    EXPECT_EQ(zero.consumed, 19u);
}

TEST(AdminFrame, LengthsOutOfBoundsAndWrongKeysEndTheSession) {
    const struct {
        const char* what;
        std::string bytes;
        bool carriesKey;
        AdminFrameStatus status;
        const char* reason;
    } cases[] = {
        {"command at its cap", frame(std::string(256, 'c')) + frame(""), false, AdminFrameStatus::kRequest, ""},
        {"command over its cap", lengthOnly(257), false, AdminFrameStatus::kOversized, "command"},
        {"negative command", lengthOnly(0xFFFFFFFFu), false, AdminFrameStatus::kOversized, "command"},
        {"top bit", lengthOnly(0x80000000u), false, AdminFrameStatus::kOversized, "command"},
        {"key at its cap", frame("c") + frame(std::string(4096, 'k')), true, AdminFrameStatus::kWrongKey, ""},
        {"key over its cap", frame("c") + lengthOnly(4097), true, AdminFrameStatus::kOversized, "key"},
        {"body over its cap", frame("c") + lengthOnly(16777217), false, AdminFrameStatus::kOversized, "body"},
        {"body at its cap, not there yet", frame("c") + lengthOnly(16777216), false, AdminFrameStatus::kIncomplete, ""},
        {"negative body", frame("c") + lengthOnly(0xFFFFFFF0u), false, AdminFrameStatus::kOversized, "body"},
        // The key is judged as soon as it is complete, before any byte of the body.
        {"wrong key, body to come", frame("c") + frame("guess"), true, AdminFrameStatus::kWrongKey, ""},
        {"key prefix", frame("c") + frame("secre") + frame(""), true, AdminFrameStatus::kWrongKey, ""},
        {"key longer", frame("c") + frame("secrets") + frame(""), true, AdminFrameStatus::kWrongKey, ""},
        {"key other case", frame("c") + frame("SECRET") + frame(""), true, AdminFrameStatus::kWrongKey, ""},
        {"right key", frame("c") + frame("secret") + frame(""), true, AdminFrameStatus::kRequest, ""},
    };
    for (const auto& test : cases) {
        const Parsed parsed = parse(test.bytes, test.carriesKey, "secret");
        EXPECT_EQ(parsed.status, test.status) << test.what;
        EXPECT_EQ(parsed.reason, test.reason) << test.what;
    }
}

TEST(AdminFrame, ARequestCutAnywhereIsTakenOnlyWhenComplete) {
    for (bool carriesKey : {false, true}) {
        const std::string request =
            frame("SetSSOConfiguration") + (carriesKey ? frame("key") : "") + frame("{\"url\":\"http://x\"}");
        for (size_t cut = 0; cut < request.size(); ++cut) {
            EXPECT_EQ(parse(request.substr(0, cut), carriesKey, "key").status, AdminFrameStatus::kIncomplete) << cut;
        }
        const Parsed whole = parse(request, carriesKey, "key");
        ASSERT_EQ(whole.status, AdminFrameStatus::kRequest);
        EXPECT_EQ(whole.consumed, request.size());
        EXPECT_EQ(whole.frame.body, "{\"url\":\"http://x\"}");
    }
}

TEST(AdminFrame, PeersAndKeys) {
    EXPECT_FALSE(adminPeerSendsKey("127.0.0.1"));
    for (const char* peer : {"127.0.0.2", "10.0.0.1", "00:00:00:00:00:00:00:01"}) EXPECT_TRUE(adminPeerSendsKey(peer));
    // Served without a key: this machine only. IPv6 peers come as the network library writes them.
    for (const char* peer : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "00:00:00:00:00:00:00:01", "::1"}) {
        EXPECT_TRUE(isLoopbackPeer(peer)) << peer;
    }
    for (const char* peer : {"10.0.0.1", "128.0.0.1", "192.168.1.127", "fe80:00:00:00:00:00:00:01", "::", "", "localhost"}) {
        EXPECT_FALSE(isLoopbackPeer(peer)) << peer;
    }
    EXPECT_TRUE(keysEqual("", ""));
    EXPECT_TRUE(keysEqual("abc", "abc"));
    EXPECT_FALSE(keysEqual("abc", "abd"));
    EXPECT_FALSE(keysEqual("abc", "ab"));
    EXPECT_FALSE(keysEqual("", "a"));
    EXPECT_FALSE(keysEqual(std::string("a\0", 2), "a"));
}
