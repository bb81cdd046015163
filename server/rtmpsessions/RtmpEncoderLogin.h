#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// The challenge-response login of RTMP encoders ("authmod=adobe"): the encoder connects with the
// configured user, the server answers with a salt and an opaque value, the encoder connects again with
// its own challenge and response = Base64(MD5(Base64(MD5(user + salt + password)) + opaque + challenge)).
// The opaque values the server issues are remembered for a short time and accepted once, so a captured
// response cannot be replayed.
class RtmpEncoderLogin {
public:
    static constexpr int64_t kOpaqueLifetimeMs = 60000;
    static constexpr size_t kMaxIssued = 65536;
    // The fixed salt: Base64 of 4 bytes.
    static const char kSalt[];

    // What one connect's query asks for, and the outcome.
    enum class Outcome {
        kAccepted,
        kNeedAuth,      // no login offered: ask for one
        kChallenge,     // the configured user without a response: send salt and a fresh opaque
        kNoSuchUser,    // another user
        kAuthFailed,    // a wrong, replayed or expired response
    };

    struct Query {
        std::string user;
        std::string response;
        std::string opaque;
        std::string challenge;
    };

    // The process's table of issued opaque values.
    static RtmpEncoderLogin& getInstance();

    // Parses "name=value" pairs separated by "&" (pieces without "=" are skipped).
    static Query parseQuery(const std::string& query);
    static std::string computeAuthResponse(const std::string& user, const std::string& password,
                                           const std::string& salt, const std::string& opaque,
                                           const std::string& challenge);

    // Decides one connect that carries a query; `issuedOpaque` receives the new opaque of kChallenge.
    Outcome check(const Query& query, const std::string& user, const std::string& password,
                  std::string* issuedOpaque);

    // The reject description that the encoder reads for an outcome other than kAccepted.
    static std::string rejectDescription(Outcome outcome, const std::string& user, const std::string& opaque);

private:
    std::string issueOpaque();
    bool takeOpaque(const std::string& opaque);

    std::mutex m_mutex;
    std::map<std::string, int64_t> m_issued;  // m_mutex: opaque -> tick at which it expires
};
