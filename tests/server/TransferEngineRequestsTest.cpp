/*
 * Tests TransferEngineRequests::GetFileDuration against a scripted command channel server
 * registered as the only transfer engine, and checks the JSON body that request carries. Each case
 * builds a fresh EngineFixture, so the server sees exactly one GetStreamInfo request. That
 * request's body keeps the URL unchanged, credentials and query included, while the log drops
 * them.
 */
#include "server/TransferEngineRequests.h"

#include "common/JsonText.h"
#include "tests/support/CommandChannelTestServer.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using testsupport::CommandChannelTestServer;

// A registry without expiry thread holding one transfer engine at the test server's port.
struct EngineFixture {
    explicit EngineFixture(CommandChannelTestServer::Handler handler) : engine(std::move(handler)) {
        // Registers the engine under protocol TransferEngine at the loopback address and the test
        // server's command port.
        auto info = std::make_unique<RegisterInfo>();
        info->protocol = "TransferEngine";
        info->ip = "127.0.0.1";
        info->commandPort = engine.port();
        info->name = "zelkrelay.exe";
        registry.registerInfo(std::move(info));
    }
    CommandChannelTestServer engine;
    RegisterManager registry{RegisterManager::kExpiryMs, 0};
};

TEST(TransferEngineRequests, GetFileDurationReadsTheEnginesReply) {
    struct Case {
        std::optional<std::string> reply;
        int expected;
    };
    // A duration comes back only for a non-error state with a numeric duration; a missing or
    // string duration gives 0, and an error state, bad JSON, an empty reply or no reply gives -1.
    const Case cases[] = {
        {std::string(R"({"state":"finish","duration":5230,"percent":100,"errmsg":""})"), 5230},
        {std::string(R"({"state":"ok","duration":17})"), 17},
        {std::string(R"({"state":"finish"})"), 0},
        {std::string(R"({"state":"error","duration":5230})"), -1},
        {std::string(R"({"state":"finish","duration":"5230"})"), 0},
        {std::string("not json"), -1},
        {std::string(), -1},  // an empty reply
        {std::nullopt, -1},   // closed without an answer
    };
    for (const Case& c : cases) {
        // A new fixture for each case keeps that case's request count at one.
        EngineFixture fixture([&c](const CommandChannelTestServer::Request&) { return c.reply; });
        EXPECT_EQ(TransferEngineRequests::GetFileDuration("rtmp://u:p@h/app/s?token=1", fixture.registry), c.expected)
            << c.reply.value_or("<none>");
        const auto requests = fixture.engine.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].command, "GetStreamInfo");
        // The body sent to the engine keeps the URL whole, user info and query included.
        EXPECT_EQ(requests[0].body, R"({"url": "rtmp://u:p@h/app/s?token=1"})");
    }
}

TEST(TransferEngineRequests, FailuresAreLoggedWithoutSecrets) {
    testsupport::LogCapture log;
    EngineFixture fixture([](const CommandChannelTestServer::Request&) {
        return std::optional<std::string>(R"({"state":"error"})");
    });
    EXPECT_EQ(TransferEngineRequests::GetFileDuration("http://user:pw@10.0.0.1/v.mp4?sig=abc", fixture.registry), -1);
    // The log names the URL with its user info and query stripped.
    EXPECT_TRUE(log.contains("Get status error in getting http://10.0.0.1/v.mp4"));
    EXPECT_FALSE(log.contains("pw"));
    EXPECT_FALSE(log.contains("sig=abc"));
}

TEST(TransferEngineRequests, NoEngineMeansNoRequest) {
    testsupport::LogCapture log;
    RegisterManager registry(RegisterManager::kExpiryMs, 0);
    // With no engine registered, nothing is sent and -1 comes back.
    EXPECT_EQ(TransferEngineRequests::GetFileDuration("/media/a.mp4", registry), -1);
    EXPECT_TRUE(log.contains("Can't find a TransferEngine"));
}

TEST(TransferEngineRequests, UrlIsEscapedInsideTheBody) {
    const std::string url = "/media/a\"b\\c\n.mp4";
    const std::string body = TransferEngineRequests::streamInfoBody(url);
    // Quote, backslash and newline are escaped, and parsing the body gives back the exact URL.
    EXPECT_EQ(body, "{\"url\": \"/media/a\\\"b\\\\c\\n.mp4\"}");
    Json::Value parsed;
    ASSERT_TRUE(parseJsonText(body, parsed));
    EXPECT_EQ(parsed["url"].asString(), url);
    // Non-ASCII bytes pass through unescaped.
    EXPECT_EQ(TransferEngineRequests::streamInfoBody("/média/ü.mp4"), "{\"url\": \"/média/ü.mp4\"}");
}

}  // namespace
