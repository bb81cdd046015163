/*
 * Checks the MD5 digest and the Base64 encoding and decoding against fixed vectors. It also checks
 * MD5 against OpenSSL for lengths around the 64-byte block edge, and checks that decoding stops at
 * the end of its input.
 */
#include "common/Md5.h"
#include "common/ServerUtil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Writes each byte as two lowercase hex digits, high nibble first. For example, a byte 0xa5
// becomes "a5".
std::string hex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

std::string md5Hex(const char* text) {
    // md5Raw is given no length, so it hashes up to the first zero byte, and its result is freed
    // with delete[].
    std::unique_ptr<unsigned char[]> digest(md5Raw(text));
    return hex(digest.get(), 16);
}

std::string referenceMd5(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // The one-shot OpenSSL digest sets length to the digest size, 16 for MD5.
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return hex(digest, length);
}

}  // namespace

TEST(Md5, TestSuiteOfTheRfc) {
    struct Case { const char* text; const char* digest; };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) EXPECT_EQ(md5Hex(c.text), c.digest) << c.text;
}

TEST(Md5, PaddingAroundTheBlockEdgeAndPiecewiseUpdates) {
    // An MD5 message needs a padding byte and an 8-byte length within its last 64-byte block, so
    // 55 still fits one block while 56 spills into two. The lengths around 64 and 120 test the
    // same edge one block later.
    for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
        std::string data(length, '\0');
        for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(md5Hex(data.c_str()), referenceMd5(data)) << length;

        // The same bytes fed in uneven pieces, zero bytes included.
        data[length / 2] = '\0';
        Md5Context context;
        context.init();
        // Piece sizes run 1, 4, 13, 40, 51, 14, ... and stay between 1 and 70. The last piece is
        // cut to what is left.
        for (size_t at = 0, piece = 1; at < length; at += piece, piece = piece * 3 % 70 + 1) {
            context.update(data.data() + at, static_cast<unsigned>(std::min(piece, length - at)));
        }
        context.finalize();
        EXPECT_EQ(hex(context.digest(), 16), referenceMd5(data)) << length;
    }
}

TEST(Base64, EncodeVectorsOfTheRfc) {
    struct Case { std::string data; const char* text; };
    const Case cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"user:pass", "dXNlcjpwYXNz"},
        {"\xFF", "/w=="}, {std::string("\0\xFB\xFF", 3), "APv/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ServerUtil::base64Encode(c.data.data(), static_cast<unsigned>(c.data.size())), c.text);
        int count = 0;
        std::string text = c.text;
        // The counter gets the number of decoded bytes, so it must equal the data's length.
        EXPECT_EQ(ServerUtil::base64Decode(text.data(), static_cast<int>(text.size()), &count), c.data) << c.text;
        EXPECT_EQ(count, static_cast<int>(c.data.size()));
    }
    // With a null input, the length is ignored and the result is empty.
    EXPECT_EQ(ServerUtil::base64Encode(nullptr, 5), "");
}

TEST(Base64, DecodeSkipsLineBreaksBetweenGroupsAndAddsToTheCounter) {
    // The counter is added to rather than set: 10 plus the 6 decoded bytes gives 16.
    int count = 10;
    const std::string text = "YWJj\r\nZGVm\n";
    EXPECT_EQ(ServerUtil::base64Decode(text.data(), static_cast<int>(text.size()), &count), "abcdef");
    EXPECT_EQ(count, 16);
}

TEST(Base64, DecodeNeverReadsPastTheInput) {
    struct Case { const char* text; std::string expected; };
    const Case cases[] = {
        {"YWJ", "ab"},  // last group of three characters
        {"YW", "a"},    // of two
        {"Y", std::string(1, '\x60')},
        {"YWJjZ", std::string("abc") + '\x64'},
    };
    for (const Case& c : cases) {
        // An exactly sized heap block, so that AddressSanitizer catches a read past its end.
        size_t length = std::strlen(c.text);
        // The block holds no terminating zero, so any read past the length is a read out of
        // bounds.
        std::unique_ptr<char[]> exact(new char[length]);
        std::memcpy(exact.get(), c.text, length);
        int count = 0;
        EXPECT_EQ(ServerUtil::base64Decode(exact.get(), static_cast<int>(length), &count), c.expected) << c.text;
    }
}
