#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "netlib/BaseObject.h"
#include "rtmp/Random.h"

class IoBuffer;

// Server side of the RTMP handshake for one session: answers the client's C1 with S0 + S1 + S2, either
// the plain echo reply or the digest reply that current players expect (HMAC-SHA256 digests at offsets
// derived from the blocks' own bytes). Created with the session, answers one C1, then deleted.
// Only used on the session's receive callbacks. A BaseObject so that the session can keep it as its
// "rtmp.handshake" attribute.
class RTMPHandshake : public BaseObject {
public:
    static constexpr int kBlockSize = 1536;
    static constexpr int kReplySize = 1 + 2 * kBlockSize;  // S0 + S1 + S2
    static constexpr int kDigestSize = 32;

    using Digest = std::array<uint8_t, kDigestSize>;

    RTMPHandshake();
    ~RTMPHandshake() override;
    RTMPHandshake(const RTMPHandshake&) = delete;
    RTMPHandshake& operator=(const RTMPHandshake&) = delete;
    const char* getClassName() const override { return "RTMPHandshake"; }

    // c1 holds the 1536 bytes of C1 from its position. Returns a new 3073-byte buffer (owned by the
    // caller). The plain reply consumes C1; the digest reply leaves c1's position where it was. Null when
    // no reply can be made (fewer bytes, or the digests cannot be computed): the handshake has failed.
    IoBuffer* generateResponse(IoBuffer* c1);

    // The 1536 bytes of S1 (also usable as C1 when this side is the client).
    const uint8_t* getHandshakeBytes() const { return serverBytes_.get(); }

    // Tries scheme 0, then scheme 1, on the remaining bytes of c1 and remembers the one that verifies.
    bool validateClient(IoBuffer* c1);
    // False also when the digest cannot be computed.
    bool verifyDigest(const uint8_t* c1, int scheme) const;
    int getScheme() const { return scheme_; }

    static int getDigestOffsetScheme0(const uint8_t* block);
    static int getDigestOffsetScheme1(const uint8_t* block);
    // Offset by the remembered scheme.
    int getDigestOffset(const uint8_t* block) const;

    // HMAC-SHA256 (RFC 2104, keys over 64 bytes are hashed first) into `out`; false when the library
    // cannot compute it (a broken or restricted OpenSSL installation).
    [[nodiscard]] static bool calculateHmac(const uint8_t* message, int length, const uint8_t* key, int keyLength,
                                            Digest* out);
    // The HMAC of a block's "message": the block without the 32 digest bytes at digestOffset.
    [[nodiscard]] static bool digestOfBlock(const uint8_t* block, int digestOffset, const uint8_t* key, int keyLength,
                                            Digest* out);

    // The published handshake keys: the client digest is keyed with the first 30 bytes of the client
    // key, the S1 digest with the first 36 bytes of the server key, the S2 key with all 68.
    static const uint8_t kClientKey[62];
    static const uint8_t kServerKey[68];
    static constexpr int kClientKeyDigestPart = 30;
    static constexpr int kServerKeyDigestPart = 36;

private:
    void createS1();
    IoBuffer* generatePlainResponse(IoBuffer* c1);
    static int digestOffsetFor(const uint8_t* block, int scheme);

    int scheme_ = 0;
    std::unique_ptr<uint8_t[]> serverBytes_;
    Random random_;
    std::unique_ptr<uint8_t[]> zeroBlock_;  // created on first plain reply
};
