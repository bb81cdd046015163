// The LAN scan's datagrams field by field, and the "ModifyIp" body reader.
#include "admin/AdminEScanEncoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The datagram functions return std::string; comparing bytes makes failures show each byte.
std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// An encoder's answer: type 3, payload length, addresses, web port, MAC, version and a second text.
std::vector<uint8_t> answer(const std::string& version, const std::string& detail, int extraLength = 0) {
    // A fixed 68-byte part followed by the detail text; the stated payload is the total minus the
    // 8-byte head, moved by extraLength to make it disagree with the real size. "second text"
    // gives 79 bytes and a stated payload of 71.
    std::vector<uint8_t> bytes(68, 0);
    bytes.insert(bytes.end(), detail.begin(), detail.end());
    const uint32_t payload = static_cast<uint32_t>(bytes.size() - 8 + extraLength);
    const uint8_t head[] = {3, 0, 0, 0,  // type 3, little-endian
                            uint8_t(payload), uint8_t(payload >> 8), uint8_t(payload >> 16), uint8_t(payload >> 24),
                            192, 168, 1, 20,      // IP, in dotted order
                            255, 255, 255, 0,     // mask
                            192, 168, 1, 1,       // gateway
                            0x1F, 0x90,           // web port 8080, big-endian
                            0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xEF};  // MAC
    // Offsets in the fixed part: type 0 to 3, length 4 to 7, IP 8, mask 12, gateway 16, port 20
    // and 21, MAC 22 to 27, version from 28.
    std::memcpy(bytes.data(), head, sizeof(head));
    // The version field is the 40 bytes from 28 to 67; a shorter version leaves zero bytes after
    // it.
    std::memcpy(bytes.data() + 28, version.data(), std::min<size_t>(version.size(), 40));
    return bytes;
}

}  // namespace

TEST(AdminEScanEncoder, QueryIsTypeTwoWithNoPayload) {
    // Only the 8-byte head: type 2, little-endian, with a stated payload of 0.
    EXPECT_EQ(bytesOf(AdminEScanEncoder::queryDatagram()), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(AdminEScanEncoder, AnswersAreTakenFieldByFieldAndOthersIgnored) {
    EncoderRecord record;
    const std::vector<uint8_t> good = answer("v2.1", "second text");
    ASSERT_TRUE(AdminEScanEncoder::parseAnswer(good.data(), good.size(), record));
    EXPECT_EQ(record.mac_addr, "00:1a:2b:3c:4d:ef");
    EXPECT_EQ(record.ip_addr, "192.168.1.20");
    EXPECT_EQ(record.ip_mask, "255.255.255.0");
    EXPECT_EQ(record.ip_gateway, "192.168.1.1");
    EXPECT_EQ(record.web_port, 8080);
    EXPECT_EQ(record.version, "v2.1");
    EXPECT_EQ(record.detail, "second text");

    const std::vector<uint8_t> fullVersion = answer(std::string(40, 'v'), "");
    ASSERT_TRUE(AdminEScanEncoder::parseAnswer(fullVersion.data(), fullVersion.size(), record));
    EXPECT_EQ(record.version, std::string(40, 'v'));  // no zero byte: all 40

    // Type 2 is the query's own type, so an answer carrying it is rejected.
    std::vector<uint8_t> otherTypeBytes = good;
    otherTypeBytes[0] = 2;
    const std::vector<uint8_t> otherType = otherTypeBytes;
    const std::vector<uint8_t> longer = answer("v", "x", 1);   // announces a byte it lacks
    const std::vector<uint8_t> shorter = answer("v", "x", -1);  // announces a byte less than it has
    // 67 bytes is one short of the fixed part.
    const std::vector<uint8_t> cut(good.begin(), good.begin() + 67);
    // Each one must be rejected: a wrong type, a stated length that differs from the real one
    // either way, or too few bytes.
    for (const std::vector<uint8_t>* bad : {&otherType, &longer, &shorter, &cut}) {
        EXPECT_FALSE(AdminEScanEncoder::parseAnswer(bad->data(), bad->size(), record));
    }
}

TEST(AdminEScanEncoder, AddressChangeIsSixtyEightBytesLaidOutExactly) {
    const std::string request = AdminEScanEncoder::modifyRequest("192.168.1.30", "255.255.0.0", "192.168.1.254",
                                                                 "00:1a:2b:3c:4d:ef", "admin", "123456");
    std::vector<uint8_t> expected(68, 0);
    // The 60 is 68 minus the 8-byte head; the MAC sits at 20 to 25 and the user name starts at 26.
    const uint8_t head[] = {4, 0, 0, 0, 60, 0, 0, 0,          // type 4, payload 60
                            192, 168, 1, 30, 255, 255, 0, 0,  // address, mask
                            192, 168, 1, 254,                 // gateway
                            0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xEF};
    std::memcpy(expected.data(), head, sizeof(head));
    std::memcpy(expected.data() + 26, "admin", 5);
    std::memcpy(expected.data() + 46, "$1$MTIzNDU2", 11);  // "$1$" + Base64("123456")
    EXPECT_EQ(bytesOf(request), expected);

    // Hyphens separate the MAC bytes as well as colons do.
    const std::string hyphens = AdminEScanEncoder::modifyRequest("192.168.1.30", "255.255.0.0", "192.168.1.254",
                                                                 "00-1a-2b-3c-4d-ef", "admin", "123456");
    // The same request, byte for byte.
    EXPECT_EQ(hyphens, request);
    // A user name longer than its field is cut; the password field's last byte stays 0.
    const std::string longUser = AdminEScanEncoder::modifyRequest("1.2.3.4", "255.0.0.0", "1.2.3.1", "",
                                                                  std::string(30, 'u'), std::string(30, '9'));
    ASSERT_EQ(longUser.size(), 68u);
    // The user field is 20 bytes long, from 26 to 45.
    EXPECT_EQ(longUser.substr(26, 20), std::string(20, 'u'));
    EXPECT_EQ(longUser[64], '\0');
    EXPECT_EQ(longUser.substr(20, 6), std::string(6, '\0'));
}

// Fields come from a JSON object with strings for addresses and credentials and a number for the
// port.
TEST(AdminEScanEncoder, ModifyIpBodiesAreReadWithTypeChecks) {
    const EncoderRecord record = AdminEScanEncoder::fromJson(
        "{\"mac_addr\":\"00:11:22:33:44:55\",\"ip_addr\":\"10.0.0.9\",\"ip_mask\":\"255.0.0.0\","
        "\"ip_gateway\":\"10.0.0.1\",\"web_port\":80,\"username\":\"admin\",\"pass\":\"123456\"}");
    EXPECT_EQ(record.mac_addr, "00:11:22:33:44:55");
    EXPECT_EQ(record.ip_gateway, "10.0.0.1");
    EXPECT_EQ(record.web_port, 80);
    EXPECT_EQ(record.pass, "123456");
    // Not an object, a number for a text field, a port given as a string, a port above 65535 and
    // text that is not JSON each give an empty record.
    for (const char* bad : {"[]", "{\"username\":1}", "{\"web_port\":\"80\"}", "{\"web_port\":70000}", "nope"}) {
        const EncoderRecord empty = AdminEScanEncoder::fromJson(bad);
        EXPECT_EQ(empty.username, "") << bad;
        EXPECT_EQ(empty.web_port, 0) << bad;
    }
}
