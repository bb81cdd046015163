// The Basic credentials the admin and token APIs read, and the token API in this process: the reply
// form, one token per user, and expiry on a manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/ServerUtil.h"
#include "http/HttpAuthAPIHandler.h"
#include "http/HttpBasicLogin.h"
#include "platform/Clock.h"
#include "server/config/ServerStartupInfo.h"
#include "tests/http/HttpRawClient.h"
#include "tests/http/HttpTestPort.h"

namespace {

std::string base64(const std::string& text) {
    return ServerUtil::base64Encode(text.data(), static_cast<unsigned>(text.size()));
}

// Each case pairs a raw Authorization value with whether parseBasicAuthorization yields
// credentials and, if so, which. The scheme must be exactly "Basic " and the decoded text needs a
// colon. The password keeps every colon after the first: "admin:p:w:" gives user "admin" and
// password "p:w:".
TEST(HttpBasicLoginTest, AuthorizationValueForms) {
    struct Case {
        std::string value;
        bool parsed;
        std::string user;
        std::string password;
    };
    const Case cases[] = {
        {"Basic " + base64("admin:pw"), true, "admin", "pw"},
        {"Basic " + base64("admin:p:w:"), true, "admin", "p:w:"},  // split at the first colon
        {"Basic " + base64(":"), true, "", ""},
        {"Basic " + base64("adminpw"), false, "", ""},              // no colon
        {"basic " + base64("admin:pw"), false, "", ""},             // the scheme is compared with its case
        {"BASIC " + base64("admin:pw"), false, "", ""},
        {base64("admin:pw"), false, "", ""},                        // no scheme at all
        {"Bearer " + base64("admin:pw"), false, "", ""},
        {"Basic", false, "", ""},
        {"", false, "", ""},
    };
    // ASSERT_EQ ends the test at the first wrong parsed flag, so the user and password fields are
    // never read from an empty optional; refused cases skip those checks.
    for (const Case& c : cases) {
        const std::optional<BasicCredentials> credentials = parseBasicAuthorization(c.value);
        ASSERT_EQ(credentials.has_value(), c.parsed) << c.value;
        if (!credentials) continue;
        EXPECT_EQ(credentials->user, c.user) << c.value;
        EXPECT_EQ(credentials->password, c.password) << c.value;
    }
}

// matchesSecurityLogin compares the given pair with the configured user and password byte for
// byte, so a prefix, a longer value, another case or a trailing blank all fail. When the
// configured user or password is empty, nothing matches, not even the identical empty pair.
TEST(HttpBasicLoginTest, OnlyTheExactPairMatchesAndEmptySettingsMatchNothing) {
    struct Case {
        BasicCredentials given;
        std::string user;
        std::string password;
        bool matches;
    };
    const Case cases[] = {
        {{"admin", "p:w"}, "admin", "p:w", true},
        {{"admin", "p:"}, "admin", "p:w", false},   // a prefix of the password
        {{"admin", "p:ww"}, "admin", "p:w", false}, // longer
        {{"Admin", "p:w"}, "admin", "p:w", false},  // case counts
        {{"admin ", "p:w"}, "admin", "p:w", false}, // no trimming
        {{"nobody", "p:w"}, "admin", "p:w", false},
        {{"", ""}, "", "", false},                  // no login configured: nobody gets in
        {{"admin", ""}, "admin", "", false},
        {{"", "p:w"}, "", "p:w", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matchesSecurityLogin(c.given, c.user, c.password), c.matches)
            << "'" << c.given.user << "' '" << c.given.password << "' against '" << c.user << "' '" << c.password << "'";
    }
}

class HttpAuthApiTest : public testing::Test {
protected:
    void SetUp() override {
        settings.securityUser = "admin";
        settings.securityPassword = "secret";
        // The raw pointer is taken before the move, since the unique_ptr is empty afterwards; it
        // stays usable while port owns the handler.
        auto handler = std::make_unique<HttpAuthAPIHandler>(settings);
        tokens = handler.get();
        port.handlers.install(HttpUrlHandlerRegistry::kAuth, std::move(handler));
        // ASSERT in SetUp stops the test before any request if the port cannot listen.
        ASSERT_TRUE(port.start());
    }

    // One request on a connection of its own (the port's idle sweep reads the manual clock too, so a
    // connection does not outlive a jump of the clock); the whole reply.
    HttpRawClient::Reply ask(const std::string& request) {
        HttpRawClient client(port.port());
        EXPECT_TRUE(client.send(request));
        return client.readReply();
    }
    // doAuthentication with the credentials.
    HttpRawClient::Reply login(const std::string& credentials, const std::string& scheme = "Basic ") {
        // Only the credentials are base64-encoded; the scheme goes out as given, so callers can
        // send "basic " to test that the scheme's case matters.
        return ask(getRequest("/auth/doAuthentication", "Authorization: " + scheme + base64(credentials) + "\r\n"));
    }
    std::string tokenOf(const std::string& credentials) {
        // field gives "" when the reply has no token header, so a refused login yields an empty
        // token, and validate("") then sends no header line at all.
        return login(credentials).field(HttpAuthAPIHandler::kTokenHeader);
    }
    // doValidation with that ZLK_TOKEN header line ("" sends none); the status line.
    std::string validate(const std::string& token) {
        // The line ends in CRLF so getRequest can append it to the request's other header fields.
        const std::string line = token.empty() ? "" : std::string(HttpAuthAPIHandler::kTokenHeader) + ": " + token + "\r\n";
        return ask(getRequest("/auth/doValidation", line)).statusLine;
    }

    // Members are built in declaration order and destroyed in reverse, so the clock override
    // exists before settings, port and the handler, and outlives them.
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock{clock};
    ServerStartupInfo settings;
    HttpTestPort port;
    // Non-owning; the handler belongs to port.handlers.
    HttpAuthAPIHandler* tokens = nullptr;
};

// The token is 36 characters, and the reply writes it right after an empty body's Content-Length,
// with no blank after the colon. A second login of the same user issues a different token, and the
// first one then fails validation.
TEST_F(HttpAuthApiTest, LoginHandsOutOneTokenPerUser) {
    const HttpRawClient::Reply first = login("admin:secret");
    EXPECT_EQ(first.statusLine, "HTTP/1.1 200 OK");
    const std::string token = first.field(HttpAuthAPIHandler::kTokenHeader);
    EXPECT_EQ(token.size(), 36u);
    EXPECT_NE(first.header.find("\r\nContent-Length: 0\r\nZLK_TOKEN:" + token + "\r\n\r\n"), std::string::npos)
        << "no blank after the colon: " << first.header;
    EXPECT_EQ(validate(token), "HTTP/1.1 200 OK");

    const std::string second = tokenOf("admin:secret");
    EXPECT_NE(second, token);
    EXPECT_EQ(validate(token), "HTTP/1.1 401 Unauthorized") << "a second login of the user ends the first token";
    EXPECT_EQ(validate(second), "HTTP/1.1 200 OK");
}

// Each line must validate: the header name is matched ignoring case, and blanks or a tab before or
// after the value are dropped.
TEST_F(HttpAuthApiTest, TheTokenLineAsHandedOutValidatesWithAnyBlanksAroundTheValue) {
    const std::string token = tokenOf("admin:secret");
    // The header as the login reply wrote it, and with the optional whitespace clients add or leave out.
    for (const std::string& line : {"ZLK_TOKEN:" + token, "ZLK_TOKEN: " + token, "ZLK_TOKEN:\t" + token + "  ",
                                    "zlk_token:  " + token}) {
        EXPECT_EQ(ask(getRequest("/auth/doValidation", line + "\r\n")).statusLine, "HTTP/1.1 200 OK") << line;
    }
}

// Refused logins (wrong password, other user, empty pair, lower-case scheme, no colon) give 401
// and no token, and they leave the earlier token valid. Paths under /auth/ other than the two
// commands, including a longer name or an extra segment, give 404, so command names are matched in
// full.
TEST_F(HttpAuthApiTest, RefusedLoginsAndUnknownTokensAndCommands) {
    const std::string token = tokenOf("admin:secret");
    struct Case {
        std::string credentials;
        std::string scheme;
    };
    const Case refused[] = {{"admin:wrong", "Basic "}, {"other:secret", "Basic "}, {":", "Basic "},
                            {"admin:secret", "basic "}, {"adminsecret", "Basic "}};
    for (const Case& c : refused) {
        const HttpRawClient::Reply reply = login(c.credentials, c.scheme);
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 401 Unauthorized") << c.scheme << c.credentials;
        EXPECT_EQ(reply.field(HttpAuthAPIHandler::kTokenHeader), "") << c.scheme << c.credentials;
    }
    EXPECT_EQ(validate(token), "HTTP/1.1 200 OK") << "refused logins leave the user's token alone";
    EXPECT_EQ(validate(""), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(validate("00000000-0000-0000-0000-000000000000"), "HTTP/1.1 401 Unauthorized");
    for (const char* target : {"/auth/doLogout", "/auth/", "/auth/doValidationX", "/auth/doValidation/x"}) {
        EXPECT_EQ(ask(getRequest(target)).statusLine, "HTTP/1.1 404 Not Found") << target;
    }
}

TEST_F(HttpAuthApiTest, EmptySecuritySettingsGiveNoToken) {
    // Cleared after SetUp built the handler. The login ":" sends an empty user and password, which
    // the matchesSecurityLogin cases show can never match.
    settings.securityUser.clear();
    settings.securityPassword.clear();
    EXPECT_EQ(login(":").statusLine, "HTTP/1.1 401 Unauthorized");
}

TEST_F(HttpAuthApiTest, TokenUnusedForFiveMinutesIsDroppedAndUseKeepsItAlive) {
    const std::string idle = tokenOf("admin:secret");
    clock.advanceMs(HttpAuthAPIHandler::kIdleLimitMs);
    // The sweep runs by hand right after each clock jump, so expiry is judged at a known clock
    // reading.
    tokens->sweepExpiredTokens();
    EXPECT_EQ(validate(idle), "HTTP/1.1 200 OK") << "exactly the limit is not over it";
    // The validation above counts as use, so the idle time is measured from there. One millisecond
    // past the limit is enough to drop the token.
    clock.advanceMs(HttpAuthAPIHandler::kIdleLimitMs + 1);
    tokens->sweepExpiredTokens();
    EXPECT_EQ(validate(idle), "HTTP/1.1 401 Unauthorized");

    const std::string used = tokenOf("admin:secret");
    // Ten rounds of 200000 ms make 2000 s in all, far past the five minutes (300000 ms) the test
    // name gives, yet each gap is shorter than the limit. Validating in every round keeps the
    // token alive.
    for (int round = 0; round < 10; ++round) {
        clock.advanceMs(200000);
        tokens->sweepExpiredTokens();
        ASSERT_EQ(validate(used), "HTTP/1.1 200 OK") << "validated every 200 s, round " << round;
    }
}

}  // namespace
