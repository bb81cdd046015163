/*
 * Builds the server's handshake answer to a client's C1. The constructor fills S1 with fixed
 * version bytes and thread-local random filler. When C1's version byte is zero, generateResponse
 * echoes C1 after a zero-filled S1; otherwise it checks C1's digest to choose a scheme and signs
 * S1 and S2 with HMAC-SHA256 on a per-thread OpenSSL context. scheme_ carries the chosen layout
 * from validateClient to the offsets used for both S1 and the client's digest.
 */
#include "rtmp/RTMPHandshake.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>

#include "netlib/IoBuffer.h"

namespace {

// The plain reply's S1 is a 4-byte random value followed by these zero bytes, so 4 + 1532 = 1536.
constexpr int kZeroBlockSize = 1532;
constexpr int kMessageSize = RTMPHandshake::kBlockSize - RTMPHandshake::kDigestSize;  // 1504

// The 32 bytes that both published keys end with.
#define ZELK_HANDSHAKE_KEY_TAIL                                                                      \
    0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57,  \
        0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE

// The calling thread's HMAC-SHA256 context, its digest set once; each HMAC only sets its key. A context
// made and given its digest for every HMAC looks the algorithms up in the library's store, under its
// lock, and a digest handshake computes five: a flood of handshakes on every loop made the loops queue
// there. Null when the library cannot make it (a broken or restricted OpenSSL installation).
EVP_MAC_CTX* threadHmacContext() {
    struct Held {
        EVP_MAC_CTX* context = nullptr;
        Held() {
            EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
            context = mac ? EVP_MAC_CTX_new(mac) : nullptr;
            EVP_MAC_free(mac);  // the context holds its own reference
            char digestName[] = "SHA256";
            const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                         OSSL_PARAM_construct_end()};
            // A context whose digest cannot be set is dropped, so calculateHmac on this thread
            // then always reports failure.
            if (context && EVP_MAC_CTX_set_params(context, params) != 1) {
                EVP_MAC_CTX_free(context);
                context = nullptr;
            }
        }
        ~Held() { EVP_MAC_CTX_free(context); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
    };
    // Constructed on the thread's first call and freed when the thread exits; a failed setup is
    // never retried.
    thread_local Held held;
    return held.context;
}

}  // namespace

const uint8_t RTMPHandshake::kClientKey[62] = {
    0x47, 0x65, 0x6E, 0x75, 0x69, 0x6E, 0x65, 0x20, 0x41, 0x64, 0x6F, 0x62, 0x65, 0x20, 0x46,
    0x6C, 0x61, 0x73, 0x68, 0x20, 0x50, 0x6C, 0x61, 0x79, 0x65, 0x72, 0x20, 0x30, 0x30, 0x31,
    ZELK_HANDSHAKE_KEY_TAIL};

const uint8_t RTMPHandshake::kServerKey[68] = {
    0x47, 0x65, 0x6E, 0x75, 0x69, 0x6E, 0x65, 0x20, 0x41, 0x64, 0x6F, 0x62, 0x65, 0x20, 0x46, 0x6C, 0x61, 0x73,
    0x68, 0x20, 0x4D, 0x65, 0x64, 0x69, 0x61, 0x20, 0x53, 0x65, 0x72, 0x76, 0x65, 0x72, 0x20, 0x30, 0x30, 0x31,
    ZELK_HANDSHAKE_KEY_TAIL};

#undef ZELK_HANDSHAKE_KEY_TAIL

RTMPHandshake::RTMPHandshake() : serverBytes_(new uint8_t[kBlockSize]) {
    createS1();
}

RTMPHandshake::~RTMPHandshake() = default;

void RTMPHandshake::createS1() {
    uint8_t* s1 = serverBytes_.get();
    std::memset(s1, 0, 4);  // time
    s1[4] = 1;              // version 01 02 03 04: players below version 3 skip verifying our digests
    s1[5] = 2;
    s1[6] = 3;
    s1[7] = 4;
    random_.fill(s1 + 8, kBlockSize - 8);
}

int RTMPHandshake::getDigestOffsetScheme0(const uint8_t* block) {
    // Sums bytes 8 to 11 into an offset from 12 to 739, so the 32-byte digest ends by byte 771 and
    // never covers the bytes it is derived from; for example bytes 1, 2, 3, 4 give 10 % 728 + 12 =
    // 22.
    return (block[8] + block[9] + block[10] + block[11]) % 728 + 12;
}

int RTMPHandshake::getDigestOffsetScheme1(const uint8_t* block) {
    // Same as scheme 0 but over bytes 772 to 775, giving 776 to 1503; a digest at 1503 ends
    // exactly at byte 1535.
    return (block[772] + block[773] + block[774] + block[775]) % 728 + 776;
}

int RTMPHandshake::digestOffsetFor(const uint8_t* block, int scheme) {
    return scheme == 1 ? getDigestOffsetScheme1(block) : getDigestOffsetScheme0(block);
}

int RTMPHandshake::getDigestOffset(const uint8_t* block) const {
    return digestOffsetFor(block, scheme_);
}

bool RTMPHandshake::calculateHmac(const uint8_t* message, int length, const uint8_t* key, int keyLength,
                                  Digest* out) {
    EVP_MAC_CTX* context = threadHmacContext();
    Digest digest{};
    size_t written = 0;
    // Each HMAC re-keys the shared context while keeping the digest set at setup; out is written
    // only when every step succeeds and exactly 32 bytes come out.
    const bool ok = context && EVP_MAC_init(context, key, static_cast<size_t>(keyLength), nullptr) == 1 &&
                    EVP_MAC_update(context, message, static_cast<size_t>(length)) == 1 &&
                    EVP_MAC_final(context, digest.data(), &written, digest.size()) == 1 && written == digest.size();
    if (ok) *out = digest;
    return ok;
}

bool RTMPHandshake::digestOfBlock(const uint8_t* block, int digestOffset, const uint8_t* key, int keyLength,
                                  Digest* out) {
    uint8_t message[kMessageSize];
    // The message is the block with its digest cut out: for offset 22 it is bytes 0 to 21, then
    // bytes 54 to 1535, giving 22 + 1482 = 1504 bytes.
    std::memcpy(message, block, static_cast<size_t>(digestOffset));
    std::memcpy(message + digestOffset, block + digestOffset + kDigestSize,
                static_cast<size_t>(kBlockSize - digestOffset - kDigestSize));
    return calculateHmac(message, kMessageSize, key, keyLength, out);
}

bool RTMPHandshake::verifyDigest(const uint8_t* c1, int scheme) const {
    int offset = digestOffsetFor(c1, scheme);
    Digest expected{};
    if (!digestOfBlock(c1, offset, kClientKey, kClientKeyDigestPart, &expected)) return false;
    return std::memcmp(expected.data(), c1 + offset, kDigestSize) == 0;
}

bool RTMPHandshake::validateClient(IoBuffer* c1) {
    if (c1->remaining() < kBlockSize) return false;
    const uint8_t* bytes = c1->array() + c1->position();
    // Scheme 0 is tried first, so a block that verifies under both is taken as scheme 0; when
    // neither verifies, scheme_ keeps its previous value.
    if (verifyDigest(bytes, 0)) {
        scheme_ = 0;
        return true;
    }
    if (verifyDigest(bytes, 1)) {
        scheme_ = 1;
        return true;
    }
    return false;
}

IoBuffer* RTMPHandshake::generateResponse(IoBuffer* c1) {
    if (c1->remaining() < kBlockSize) return nullptr;
    const uint8_t* client = c1->array() + c1->position();
    // A zero at byte 4 of C1, the first version byte, selects the plain echo reply.
    if (client[4] == 0) return generatePlainResponse(c1);

    // A client whose digest verifies under neither scheme still gets a digest reply (remembered scheme).
    validateClient(c1);

    uint8_t* s1 = serverBytes_.get();
    // S1's digest is placed under the client's scheme, and because the offset comes from bytes
    // outside the digest region, writing the digest in does not move it.
    int serverOffset = getDigestOffset(s1);
    Digest s1Digest{};
    if (!digestOfBlock(s1, serverOffset, kServerKey, kServerKeyDigestPart, &s1Digest)) return nullptr;
    std::memcpy(s1 + serverOffset, s1Digest.data(), kDigestSize);

    int clientOffset = getDigestOffset(client);
    Digest key2{};
    // The S2 key is the HMAC of the client's own 32 digest bytes under the full 68-byte server
    // key.
    if (!calculateHmac(client + clientOffset, kDigestSize, kServerKey, sizeof(kServerKey), &key2)) return nullptr;
    uint8_t s2[kBlockSize];
    // S2 is 1504 random bytes followed by their HMAC under that key, filling the 1536-byte block.
    random_.fill(s2, kMessageSize);
    Digest s2Digest{};
    if (!calculateHmac(s2, kMessageSize, key2.data(), kDigestSize, &s2Digest)) return nullptr;
    std::memcpy(s2 + kMessageSize, s2Digest.data(), kDigestSize);

    IoBuffer* reply = new IoBuffer(kReplySize);
    reply->put(0x03);
    reply->putBytes(s1, kBlockSize);
    reply->putBytes(s2, kBlockSize);
    return reply;
}

IoBuffer* RTMPHandshake::generatePlainResponse(IoBuffer* c1) {
    if (!zeroBlock_) {
        zeroBlock_.reset(new uint8_t[kZeroBlockSize]);
        std::memset(zeroBlock_.get(), 0, kZeroBlockSize);
    }
    IoBuffer* reply = new IoBuffer(kReplySize);
    reply->put(0x03);
    reply->putInt(random_.nextInt());
    reply->putBytes(zeroBlock_.get(), kZeroBlockSize);
    reply->putBuffer(c1);  // echo C1; consumes it
    return reply;
}
