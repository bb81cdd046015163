// The encoder login's query reading and its opaque values: issued once, accepted once, for a minute.
#include "server/rtmpsessions/RtmpEncoderLogin.h"

#include <gtest/gtest.h>

#include "platform/Clock.h"

namespace {

using Outcome = RtmpEncoderLogin::Outcome;

// An empty query still parses: every field of the result is left empty.
TEST(RtmpEncoderLoginTest, QueryPairsAreReadByNameAndPiecesWithoutEqualsAreSkipped) {
    RtmpEncoderLogin::Query query =
        RtmpEncoderLogin::parseQuery("authmod=adobe&user=enc&junk&challenge=a=b&response=&opaque=XyZ1Aw==");
    EXPECT_EQ("enc", query.user);
    EXPECT_EQ("a=b", query.challenge);
    EXPECT_EQ("", query.response);
    EXPECT_EQ("XyZ1Aw==", query.opaque);
    EXPECT_EQ("", RtmpEncoderLogin::parseQuery("").user);
}

TEST(RtmpEncoderLoginTest, OpaqueIsAcceptedOnceAndOnlyWithinItsLifetime) {
    platform::ManualClock clock;
    platform::ScopedClockOverride clockOverride(clock);
    RtmpEncoderLogin login;
    RtmpEncoderLogin::Query query;
    query.user = "enc";
    std::string opaque;
    // A query that names the configured user but carries no opaque gets kChallenge, and the new
    // opaque is written through the last argument.
    ASSERT_EQ(Outcome::kChallenge, login.check(query, "enc", "secret", &opaque));
    EXPECT_EQ(std::string::npos, opaque.find('/'));
    query.opaque = opaque;
    query.challenge = "c0ffee00";
    query.response = RtmpEncoderLogin::computeAuthResponse("enc", "secret", RtmpEncoderLogin::kSalt, opaque, "c0ffee00");
    // The response is computed over the same user, password, salt, opaque and challenge the check
    // uses, so it matches; the same query sent again is refused because its opaque was used up by
    // the first acceptance.
    EXPECT_EQ(Outcome::kAccepted, login.check(query, "enc", "secret", &opaque));
    EXPECT_EQ(Outcome::kAuthFailed, login.check(query, "enc", "secret", &opaque)) << "replayed";

    std::string late;
    ASSERT_EQ(Outcome::kChallenge, login.check(RtmpEncoderLogin::Query{"enc", "", "", ""}, "enc", "secret", &late));
    // The second opaque is refused once the clock moves exactly kOpaqueLifetimeMs past its issue,
    // so an opaque whose age equals the lifetime counts as expired.
    clock.advanceMs(RtmpEncoderLogin::kOpaqueLifetimeMs);
    query.opaque = late;
    query.response = RtmpEncoderLogin::computeAuthResponse("enc", "secret", RtmpEncoderLogin::kSalt, late, "c0ffee00");
    EXPECT_EQ(Outcome::kAuthFailed, login.check(query, "enc", "secret", &late)) << "expired";
}

TEST(RtmpEncoderLoginTest, WrongPasswordAndUnknownUserAreTheirOwnOutcomes) {
    RtmpEncoderLogin login;
    std::string opaque;
    // With no user the outcome is kNeedAuth, and with a user other than the configured one it is
    // kNoSuchUser; neither issues a challenge.
    EXPECT_EQ(Outcome::kNeedAuth, login.check(RtmpEncoderLogin::Query{}, "enc", "secret", &opaque));
    EXPECT_EQ(Outcome::kNoSuchUser, login.check(RtmpEncoderLogin::Query{"bob", "", "", ""}, "enc", "secret", &opaque));
    ASSERT_EQ(Outcome::kChallenge, login.check(RtmpEncoderLogin::Query{"enc", "", "", ""}, "enc", "secret", &opaque));
    RtmpEncoderLogin::Query query{"enc", "", opaque, "c0ffee00"};
    // A valid, unused opaque with a response made from the wrong password still fails with
    // kAuthFailed.
    query.response = RtmpEncoderLogin::computeAuthResponse("enc", "wrong", RtmpEncoderLogin::kSalt, opaque, "c0ffee00");
    EXPECT_EQ(Outcome::kAuthFailed, login.check(query, "enc", "secret", &opaque));
    // The reject text carries the outcome as a reason in query form.
    EXPECT_NE(std::string::npos,
              RtmpEncoderLogin::rejectDescription(Outcome::kAuthFailed, "enc", "").find("?reason=authfailed"));
    EXPECT_NE(std::string::npos,
              RtmpEncoderLogin::rejectDescription(Outcome::kNoSuchUser, "bob", "").find("?reason=nosuchuser"));
}

}  // namespace
