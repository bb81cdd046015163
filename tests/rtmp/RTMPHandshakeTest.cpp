/*
 * Checks the server side of the RTMP handshake: the HMAC helper against published vectors, the
 * reply that generateResponse builds from a client's C1, and the context's copy of reply bytes.
 * The helpers put a client digest into a C1 at the scheme-0 or scheme-1 offset and run it through
 * a fresh RTMPHandshake. They then check the 3073-byte reply, which is one version byte followed
 * by S1 and S2 of kBlockSize bytes each. S1 must carry a server digest at the offset its own bytes
 * select. S2's last 32 bytes must be an HMAC of its first 1504 bytes, keyed by an HMAC of the
 * client's digest.
 */
#include "rtmp/RTMPHandshake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "RtmpTestBytes.h"
#include "rtmp/RtmpContext.h"

using rtmptest::Bytes;

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so a 32-byte digest becomes 64
// characters in the form the published vectors use.
std::string hex(const RTMPHandshake::Digest& digest) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// A failed calculateHmac is recorded as a test failure, but the zero-initialised digest is still
// returned, so later comparisons fail instead of reading garbage.
RTMPHandshake::Digest hmac(const uint8_t* message, int length, const uint8_t* key, int keyLength) {
    RTMPHandshake::Digest digest{};
    EXPECT_TRUE(RTMPHandshake::calculateHmac(message, length, key, keyLength, &digest));
    return digest;
}

// Only the first keyLength bytes of key are used, so callers pass the digest-part length rather
// than the whole key.
RTMPHandshake::Digest blockDigest(const uint8_t* block, int offset, const uint8_t* key, int keyLength) {
    RTMPHandshake::Digest digest{};
    EXPECT_TRUE(RTMPHandshake::digestOfBlock(block, offset, key, keyLength, &digest));
    return digest;
}

// A C1 with a valid client digest under the given scheme, as players send it.
Bytes digestC1(int scheme) {
    Bytes c1 = rtmptest::filler(RTMPHandshake::kBlockSize, 7);
    c1[4] = 9;  // client version 09 00 7C 02
    c1[5] = 0;
    c1[6] = 0x7C;
    c1[7] = 2;
    // The offset is derived from the block's own bytes, so it is computed after the version bytes
    // are written and before the digest is copied into that slot.
    int offset = scheme == 0 ? RTMPHandshake::getDigestOffsetScheme0(c1.data())
                             : RTMPHandshake::getDigestOffsetScheme1(c1.data());
    RTMPHandshake::Digest digest =
        blockDigest(c1.data(), offset, RTMPHandshake::kClientKey, RTMPHandshake::kClientKeyDigestPart);
    std::memcpy(c1.data() + offset, digest.data(), digest.size());
    return c1;
}

void expectS2Matches(const Bytes& reply, const Bytes& c1, int scheme) {
    int clientOffset = scheme == 0 ? RTMPHandshake::getDigestOffsetScheme0(c1.data())
                                   : RTMPHandshake::getDigestOffsetScheme1(c1.data());
    // The S2 key is an HMAC of the client's 32-byte digest under the whole kServerKey (sizeof),
    // not just its digest part.
    RTMPHandshake::Digest key =
        hmac(c1.data() + clientOffset, 32, RTMPHandshake::kServerKey, sizeof(RTMPHandshake::kServerKey));
    // S2 starts after the version byte and S1: 1 + 1536 = 1537.
    const uint8_t* s2 = reply.data() + 1 + RTMPHandshake::kBlockSize;
    // 1504 = 1536 - 32: the HMAC covers all of S2 except its last 32 bytes, where the digest
    // itself is stored.
    RTMPHandshake::Digest expected = hmac(s2, 1504, key.data(), 32);
    EXPECT_EQ(0, std::memcmp(expected.data(), s2 + 1504, 32));
}

void expectS1DigestAt(const Bytes& reply, int scheme) {
    const uint8_t* s1 = reply.data() + 1;
    // The offset is read from S1 itself, so the check holds whatever bytes the server put into S1.
    int offset = scheme == 0 ? RTMPHandshake::getDigestOffsetScheme0(s1) : RTMPHandshake::getDigestOffsetScheme1(s1);
    RTMPHandshake::Digest expected =
        blockDigest(s1, offset, RTMPHandshake::kServerKey, RTMPHandshake::kServerKeyDigestPart);
    EXPECT_EQ(0, std::memcmp(expected.data(), s1 + offset, 32));
}

Bytes respond(RTMPHandshake& handshake, const Bytes& c1) {
    auto buffer = rtmptest::bufferOf(c1);
    // The returned buffer is owned here. A null reply fails the expectation and yields empty
    // bytes, which the callers' size ASSERTs then stop on.
    std::unique_ptr<IoBuffer> reply(handshake.generateResponse(buffer.get()));
    EXPECT_TRUE(reply);
    return reply ? rtmptest::bytesOf(reply.get()) : Bytes();
}

}  // namespace

TEST(RTMPHandshake, HmacMatchesPublishedVectors) {
    // RFC 4231 cases 1 and 6 (a key longer than the block is hashed first).
    Bytes key1(20, 0x0b);
    const char* message1 = "Hi There";
    EXPECT_EQ("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
              hex(hmac(reinterpret_cast<const uint8_t*>(message1), 8, key1.data(), 20)));
    Bytes key6(131, 0xaa);
    std::string message6 = "Test Using Larger Than Block-Size Key - Hash Key First";
    EXPECT_EQ("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
              hex(hmac(reinterpret_cast<const uint8_t*>(message6.data()), static_cast<int>(message6.size()),
                       key6.data(), 131)));
}

// With bytes 4 to 7 of C1 all zero, the reply carries no digests: S1 is mostly zeros and S2 is C1
// copied back byte for byte.
TEST(RTMPHandshake, PlainClientGetsItsC1Echoed) {
    Bytes c1 = rtmptest::filler(RTMPHandshake::kBlockSize, 3);
    std::memset(c1.data() + 4, 0, 4);
    RTMPHandshake handshake;
    Bytes reply = respond(handshake, c1);
    ASSERT_EQ(3073u, reply.size());
    EXPECT_EQ(3, reply[0]);
    EXPECT_EQ(0, reply[1]);  // nextInt stays below 32768
    EXPECT_EQ(0, reply[2]);
    // S1 offsets 4 to 1535, which are reply offsets 5 to 1536, are 1532 zero bytes.
    EXPECT_EQ(Bytes(1532, 0), Bytes(reply.begin() + 5, reply.begin() + 1537));
    EXPECT_EQ(c1, Bytes(reply.begin() + 1537, reply.end()));
}

TEST(RTMPHandshake, DigestReplyFollowsTheClientsScheme) {
    for (int scheme : {0, 1}) {
        SCOPED_TRACE(scheme);
        Bytes c1 = digestC1(scheme);
        RTMPHandshake handshake;
        Bytes reply = respond(handshake, c1);
        ASSERT_EQ(3073u, reply.size());
        EXPECT_EQ(scheme, handshake.getScheme());
        EXPECT_EQ(3, reply[0]);
        // The first eight bytes of S1 are fixed whichever scheme the client used.
        EXPECT_EQ(Bytes({0, 0, 0, 0, 1, 2, 3, 4}), Bytes(reply.begin() + 1, reply.begin() + 9));
        expectS1DigestAt(reply, scheme);
        expectS2Matches(reply, c1, scheme);
    }
}

// A version byte of 9 with random filler has no valid digest at either offset, so validateClient
// fails, yet the reply still carries scheme-0 digests.
TEST(RTMPHandshake, UnverifiedClientStillGetsSchemeZeroDigestReply) {
    Bytes c1 = rtmptest::filler(RTMPHandshake::kBlockSize, 11);
    c1[4] = 9;
    RTMPHandshake handshake;
    auto buffer = rtmptest::bufferOf(c1);
    EXPECT_FALSE(handshake.validateClient(buffer.get()));
    Bytes reply = respond(handshake, c1);
    ASSERT_EQ(3073u, reply.size());
    EXPECT_EQ(0, handshake.getScheme());
    expectS1DigestAt(reply, 0);
    expectS2Matches(reply, c1, 0);
}

// S1 beyond byte 8, excluding its digest slot, and S2 before its digest are all checked byte by
// byte to be at most 128.
TEST(RTMPHandshake, FillerBytesStayAtMost128) {
    Bytes c1 = digestC1(0);
    RTMPHandshake handshake;
    Bytes reply = respond(handshake, c1);
    ASSERT_EQ(3073u, reply.size());
    int s1DigestOffset = RTMPHandshake::getDigestOffsetScheme0(reply.data() + 1);
    for (int i = 8; i < 1536; ++i) {
        if (i >= s1DigestOffset && i < s1DigestOffset + 32) continue;
        ASSERT_LE(reply[1 + i], 128) << "S1 byte " << i;
    }
    for (int i = 0; i < 1504; ++i) ASSERT_LE(reply[1537 + i], 128) << "S2 byte " << i;
}

TEST(RTMPHandshake, ContextKeepsReplyBytesWithoutMovingTheBuffer) {
    RtmpContext context;
    auto reply = rtmptest::bufferOf(rtmptest::filler(3073));
    reply->setPosition(5);
    // Copies 1528 bytes starting at absolute index 9, regardless of the buffer's position of 5,
    // and leaves that position unchanged.
    context.storeHandshakeBytes(reply.get(), 9, 1528);
    EXPECT_EQ(5, reply->position());
    ASSERT_NE(nullptr, context.getHandshakeBytes());
    EXPECT_EQ(uint8_t(9), context.getHandshakeBytes()[0]);
    // The last byte copied is index 9 + 1527 = 1536, so its expected value is that index truncated
    // to 8 bits.
    EXPECT_EQ(uint8_t(9 + 1527), context.getHandshakeBytes()[1527]);
}
