/*
 * Parses a Basic Authorization value into a user and a password, and compares both with the
 * configured login byte by byte over their full length.
 */
#include "http/HttpBasicLogin.h"

#include <algorithm>

#include "common/ServerUtil.h"

namespace {

constexpr const char kScheme[] = "Basic ";
constexpr size_t kSchemeLength = sizeof(kScheme) - 1;

// Equal texts; every byte of the longer text is looked at, whatever differs where.
bool equalInFullLength(const std::string& a, const std::string& b) {
    // A length difference starts as a mismatch, because the zero padding below would otherwise
    // make "ab" equal to "ab" followed by a zero byte.
    unsigned difference = a.size() == b.size() ? 0 : 1;
    const size_t length = std::max(a.size(), b.size());
    for (size_t i = 0; i < length; ++i) {
        // Positions past the end of the shorter text read as 0, so the loop runs over the longer
        // length without reading out of range.
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

}  // namespace

std::optional<BasicCredentials> parseBasicAuthorization(const std::string& value) {
    // A value shorter than the scheme, or one with a different case, fails here.
    if (value.compare(0, kSchemeLength, kScheme) != 0) return std::nullopt;
    const std::string encoded = value.substr(kSchemeLength);
    const std::string decoded =
        ServerUtil::base64Decode(encoded.data(), static_cast<int>(encoded.size()), nullptr);
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return BasicCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

bool matchesSecurityLogin(const BasicCredentials& credentials, const std::string& securityUser,
                          const std::string& securityPassword) {
    if (securityUser.empty() || securityPassword.empty()) return false;
    // Both are compared before either result is used.
    const bool userMatches = equalInFullLength(credentials.user, securityUser);
    const bool passwordMatches = equalInFullLength(credentials.password, securityPassword);
    return userMatches && passwordMatches;
}
