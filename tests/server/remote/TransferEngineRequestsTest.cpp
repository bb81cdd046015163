/*
 * Checks the requests sent to a registered transfer engine over its command channel. EngineFixture
 * starts a test command server with a canned reply and registers it under the TransferEngine
 * protocol in a registry with no expiry sweep, so the code under test finds the server through the
 * registry. Each table-driven case builds a fresh fixture and checks both the returned value and
 * the exact command and body the server received. The body builders are also tested on their own
 * for exact text and JSON escaping, and the missing-engine paths for their warnings.
 */
#include "server/remote/TransferEngineRequests.h"

#include "common/JsonText.h"
#include "tests/support/CommandChannelTestServer.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using testsupport::CommandChannelTestServer;

// A registry without expiry thread holding one transfer engine at the test server's port.
struct EngineFixture {
    // The constructor body runs after both members exist, so engine.port() already holds the bound
    // port when the registration is built.
    explicit EngineFixture(CommandChannelTestServer::Handler handler) : engine(std::move(handler)) {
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
    // The table gives the mapping: a finish or ok state returns the duration, a missing or string
    // duration returns 0, and an error state, unparseable or empty reply, or a closed connection
    // returns -1.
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
        // A new server per case means exactly one request is recorded per call.
        EngineFixture fixture([&c](const CommandChannelTestServer::Request&) { return c.reply; });
        EXPECT_EQ(TransferEngineRequests::GetFileDuration("rtmp://u:p@h/app/s?token=1", fixture.registry), c.expected)
            << c.reply.value_or("<none>");
        const auto requests = fixture.engine.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].command, "GetStreamInfo");
        // The URL reaches the engine unchanged, credentials and query included; the next test
        // shows only the log drops them.
        EXPECT_EQ(requests[0].body, R"({"url": "rtmp://u:p@h/app/s?token=1"})");
    }
}

TEST(TransferEngineRequests, FailuresAreLoggedWithoutSecrets) {
    testsupport::LogCapture log;
    EngineFixture fixture([](const CommandChannelTestServer::Request&) {
        return std::optional<std::string>(R"({"state":"error"})");
    });
    EXPECT_EQ(TransferEngineRequests::GetFileDuration("http://user:pw@10.0.0.1/v.mp4?sig=abc", fixture.registry), -1);
    // The logged URL keeps host and path but drops userinfo and query string.
    EXPECT_TRUE(log.contains("Get status error in getting http://10.0.0.1/v.mp4"));
    EXPECT_FALSE(log.contains("pw"));
    EXPECT_FALSE(log.contains("sig=abc"));
}

TEST(TransferEngineRequests, NoEngineMeansNoRequest) {
    testsupport::LogCapture log;
    RegisterManager registry(RegisterManager::kExpiryMs, 0);
    EXPECT_EQ(TransferEngineRequests::GetFileDuration("/media/a.mp4", registry), -1);
    // With no registered engine the call returns -1 and warns, naming the path.
    EXPECT_TRUE(log.contains("WARN no transfer program (zelkrelay) is registered: the duration of /media/a.mp4 cannot be read"));
}

TEST(TransferEngineRequests, SplitBodiesKeepTheirSpacing) {
    // Without a profile the body holds only timing, index and the default subdirectory; the
    // expected strings pin its spacing character for character.
    EXPECT_EQ(TransferEngineRequests::splitBody("/m/a.mp4", 3, 120, 180, nullptr, true),
              R"({"async": true,"url": "/m/a.mp4","startTime":120,"endTime":180,"index":3,"subDir":".vsplit","format":"flv"})");
    OutputStreamEntry hd;
    hd.name = "hd";
    hd.vTransfer = true;
    hd.width = 1280;
    hd.height = 720;
    hd.frameRate = 25;
    hd.vBitRate = 2000000;
    hd.gop = 50;
    hd.sampleRate = 44100;
    hd.aBitRate = 128000;
    // With a profile its video and audio fields are inserted and its name is appended to the
    // subdirectory, ".vsplit/hd" here.
    EXPECT_EQ(TransferEngineRequests::splitBody("/m/a.mp4", 0, 0, 60, &hd, false),
              R"({"async": false,"url": "/m/a.mp4","startTime":0,"endTime":60,"index":0, "vTransfer":true, )"
              R"("width":1280, "height":720, "frameRate":25, "vBitRate":2000000 , "gop":50,"aTransfer":false )"
              R"(,"sampleRate":44100,"aBitRate":128000,"subDir":".vsplit/hd","format":"flv"})");
    OutputStreamEntry unnamed;
    // An empty profile name keeps the plain subdirectory with no slash appended.
    EXPECT_NE(TransferEngineRequests::splitBody("/m/a.mp4", 0, 0, 60, &unnamed, false).find(R"("subDir":".vsplit",)"),
              std::string::npos);
    // A profile name or URL holding quotes cannot break the body.
    OutputStreamEntry odd;
    // The name tries to close the subDir string and add a second format member; after parsing it
    // stays inside subDir and format is still flv.
    odd.name = "x\",\"format\":\"mp4";
    Json::Value parsed;
    ASSERT_TRUE(parseJsonText(TransferEngineRequests::splitBody("/m/\"a\".mp4", 0, 0, 60, &odd, false), parsed));
    EXPECT_EQ(parsed["subDir"].asString(), ".vsplit/x\",\"format\":\"mp4");
    EXPECT_EQ(parsed["format"].asString(), "flv");
    EXPECT_EQ(parsed["url"].asString(), "/m/\"a\".mp4");
}

TEST(TransferEngineRequests, SplitFileSucceedsOnlyWhenTheEngineSaysSo) {
    struct Case {
        std::optional<std::string> reply;
        bool expected;
    };
    // Only the finish and ok states count as success.
    const Case cases[] = {
        {std::string(R"({"state":"finish","percent":100,"errmsg":""})"), true},
        {std::string(R"({"state":"ok"})"), true},
        {std::string(R"({"state":"error","errmsg":"no such file"})"), false},
        {std::string("<html>"), false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        EngineFixture fixture([&c](const CommandChannelTestServer::Request&) { return c.reply; });
        EXPECT_EQ(TransferEngineRequests::SplitFile("/m/a.mp4", 2, 60, 120, nullptr, true, fixture.registry), c.expected)
            << c.reply.value_or("<none>");
        const auto requests = fixture.engine.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].command, "StartSplit");
        // The body sent matches what splitBody builds for the same arguments, so SplitFile sends
        // it as built.
        EXPECT_EQ(requests[0].body, TransferEngineRequests::splitBody("/m/a.mp4", 2, 60, 120, nullptr, true));
    }
    testsupport::LogCapture log;
    RegisterManager empty(RegisterManager::kExpiryMs, 0);
    EXPECT_FALSE(TransferEngineRequests::SplitFile("/m/a.mp4", 2, 60, 120, nullptr, true, empty));
    // A missing engine gives false and a warning naming the file.
    EXPECT_TRUE(log.contains("WARN no transfer program (zelkrelay) is registered: /m/a.mp4 cannot be cut into pieces"));
}

TEST(TransferEngineRequests, UrlIsEscapedInsideTheBody) {
    const std::string url = "/media/a\"b\\c\n.mp4";
    const std::string body = TransferEngineRequests::streamInfoBody(url);
    // Quote, backslash and newline are escaped as JSON requires, and parsing gives back the
    // original URL.
    EXPECT_EQ(body, "{\"url\": \"/media/a\\\"b\\\\c\\n.mp4\"}");
    Json::Value parsed;
    ASSERT_TRUE(parseJsonText(body, parsed));
    EXPECT_EQ(parsed["url"].asString(), url);
    // Non-ASCII characters pass through without escaping.
    EXPECT_EQ(TransferEngineRequests::streamInfoBody("/média/ü.mp4"), "{\"url\": \"/média/ü.mp4\"}");
}

}  // namespace
