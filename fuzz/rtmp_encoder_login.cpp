// The login check of RTMP encoders over a few connects of one encoder: each line of the input is the
// `app` of a connect ("live?authmod=adobe&user=enc&..."), whose query is read and checked against the
// configured user "enc" and password "secret", on a table of issued opaque values of the input's own.
// Since a fuzzer cannot work out an MD5 response, a query's "opaque=*" stands for the opaque issued by
// the last challenge and "response=*" for the response the right password gives to it, so that
// accepted, replayed and mismatched logins are all reached.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/rtmpsessions/RtmpEncoderLogin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string kUser = "enc";
    static const std::string kPassword = "secret";
    const std::string text(reinterpret_cast<const char*>(data), size);
    RtmpEncoderLogin login;
    std::string lastIssued;
    size_t start = 0;
    for (int connects = 0; connects < 8 && start <= text.size(); ++connects) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string app = text.substr(start, end - start);
        start = end + 1;
        const size_t question = app.find('?');
        if (question == std::string::npos) continue;
        RtmpEncoderLogin::Query query = RtmpEncoderLogin::parseQuery(app.substr(question + 1));
        if (query.opaque == "*") query.opaque = lastIssued;
        if (query.response == "*") {
            query.response = RtmpEncoderLogin::computeAuthResponse(kUser, kPassword, RtmpEncoderLogin::kSalt,
                                                                   query.opaque, query.challenge);
        }
        std::string issued;
        const RtmpEncoderLogin::Outcome outcome = login.check(query, kUser, kPassword, &issued);
        if (outcome == RtmpEncoderLogin::Outcome::kChallenge) lastIssued = issued;
        if (outcome != RtmpEncoderLogin::Outcome::kAccepted) {
            (void)RtmpEncoderLogin::rejectDescription(outcome, query.user, issued);
        }
    }
    return 0;
}
