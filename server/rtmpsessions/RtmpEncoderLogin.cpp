/*
 * Runs each encoder connect of the challenge-response login and builds the reject text the encoder
 * reads back. parseQuery splits the query, check judges it against the configured user and
 * password, and rejectDescription words the outcome. A connect with the user but no response gets
 * a fresh opaque from issueOpaque, and the retry spends it through takeOpaque. The issued opaques
 * sit in one map shared through getInstance and guarded by m_mutex.
 */
#include "server/rtmpsessions/RtmpEncoderLogin.h"

#include "common/Md5.h"
#include "common/ServerUtil.h"
#include "platform/Clock.h"
#include "platform/Random.h"

#include <algorithm>
#include <memory>

const char RtmpEncoderLogin::kSalt[] = "WkxLMQ==";

namespace {

std::string base64Md5(const std::string& text) {
    // The 16-byte digest is freed with delete[] on return, and its Base64 text is 24 characters.
    std::unique_ptr<unsigned char[]> digest(md5Raw(text.c_str()));
    return ServerUtil::base64Encode(reinterpret_cast<const char*>(digest.get()), 16);
}

}  // namespace

RtmpEncoderLogin& RtmpEncoderLogin::getInstance() {
    static RtmpEncoderLogin login;
    return login;
}

RtmpEncoderLogin::Query RtmpEncoderLogin::parseQuery(const std::string& query) {
    Query parsed;
    size_t start = 0;
    // The <= reads a trailing empty piece too: "user=a&response=b" yields two pieces and an empty
    // query yields one empty piece. A repeated name keeps its last value.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string piece = query.substr(start, end - start);
        const size_t equals = piece.find('=');
        if (equals != std::string::npos) {
            const std::string name = piece.substr(0, equals);
            const std::string value = piece.substr(equals + 1);
            if (name == "user") parsed.user = value;
            else if (name == "response") parsed.response = value;
            else if (name == "opaque") parsed.opaque = value;
            else if (name == "challenge") parsed.challenge = value;
        }
        start = end + 1;
    }
    return parsed;
}

std::string RtmpEncoderLogin::computeAuthResponse(const std::string& user, const std::string& password,
                                                  const std::string& salt, const std::string& opaque,
                                                  const std::string& challenge) {
    return base64Md5(base64Md5(user + salt + password) + opaque + challenge);
}

RtmpEncoderLogin::Outcome RtmpEncoderLogin::check(const Query& query, const std::string& user,
                                                  const std::string& password, std::string* issuedOpaque) {
    // A different user is refused before any opaque is spent. A failed random draw gives an empty
    // opaque and falls back to kNeedAuth.
    if (query.user.empty()) return Outcome::kNeedAuth;
    if (query.user != user) return Outcome::kNoSuchUser;
    if (query.response.empty()) {
        *issuedOpaque = issueOpaque();
        return issuedOpaque->empty() ? Outcome::kNeedAuth : Outcome::kChallenge;
    }
    // The opaque goes whatever the outcome: one try per challenge.
    if (!takeOpaque(query.opaque)) return Outcome::kAuthFailed;
    const std::string expected = computeAuthResponse(user, password, kSalt, query.opaque, query.challenge);
    return expected == query.response ? Outcome::kAccepted : Outcome::kAuthFailed;
}

std::string RtmpEncoderLogin::rejectDescription(Outcome outcome, const std::string& user, const std::string& opaque) {
    switch (outcome) {
    case Outcome::kChallenge:
        // The issued opaque goes out as both challenge and opaque.
        return std::string("[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=needauth&user=") + user +
               "&salt=" + kSalt + "&challenge=" + opaque + "&opaque=" + opaque;
    case Outcome::kNoSuchUser:
        return "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=nosuchuser";
    case Outcome::kAuthFailed:
        return "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=authfailed";
    default:
        return "[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ] :";
    }
}

std::string RtmpEncoderLogin::issueOpaque() {
    unsigned char bytes[4];
    if (!platform::fillRandomBytes(bytes, sizeof(bytes))) return "";
    std::string opaque = ServerUtil::base64Encode(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    // No opaque holds '/', so two draws may give one text, and the second only renews its expiry.
    std::replace(opaque.begin(), opaque.end(), '/', 'F');
    const int64_t now = platform::nowMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Expired entries go first, so the full-table eviction below removes a live entry, the
    // smallest key in map order, only when every remaining entry is live.
    for (auto it = m_issued.begin(); it != m_issued.end();) {
        it = it->second <= now ? m_issued.erase(it) : std::next(it);
    }
    // Bounded: a flood of connects cannot grow the table; the oldest-looking entry makes room.
    if (m_issued.size() >= kMaxIssued) m_issued.erase(m_issued.begin());
    m_issued[opaque] = now + kOpaqueLifetimeMs;
    return opaque;
}

bool RtmpEncoderLogin::takeOpaque(const std::string& opaque) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_issued.find(opaque);
    if (found == m_issued.end()) return false;
    // The check is strict: an opaque expiring at tick 60000 is refused at 60000. It is erased
    // either way, so a replay finds nothing.
    const bool fresh = found->second > platform::nowMs();
    m_issued.erase(found);
    return fresh;
}
