// Jobs relayed to the watchdog's transfer program through zelkhub's admin port, checked with ffprobe.
#include "common/JsonText.h"
#include "tests/support/AdminPortClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>

namespace {

using testsupport::eventually;

std::string ask(const RtmpTestServer& server, const std::string& command, const std::string& body = "") {
    return testsupport::adminRequest(server.adminPort(), command, body).value_or("<none>");
}

// The parse outcome is discarded: callers only read the fields they expect, so a reply that is not
// JSON shows up as a failed comparison.
Json::Value parsed(const std::string& text) {
    Json::Value value;
    (void)parseJsonText(text, value);
    return value;
}

// Sends a job that answers with a task id and waits for its final state.
std::string runJob(const RtmpTestServer& server, const std::string& command, const std::string& body) {
    const std::string id = ask(server, command, body);
    EXPECT_EQ(id.size(), 36u) << command << ": " << id;
    // "ok" counts as still running: polling stops at the first other state, such as "finish" or
    // "error", and returns it. If 60 s pass first, it returns the last state read.
    std::string state = "ok";
    eventually([&] {
        // States takes the task id as its body and answers JSON with a "state" field.
        const Json::Value status = parsed(ask(server, "States", id));
        state = status["state"].asString();
        return state != "ok";
    }, std::chrono::seconds(60));
    return state;
}

TEST(ZelkhubRelay, JobsRelayedByTheAdminPortWriteWhatFfprobeReads) {
    RtmpTestServer::Options options;
    options.withTransferProgram = true;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    // Jobs can be sent only after GetPlugName for zelkrelay.exe answers "ok"; it is polled for up
    // to a minute.
    ASSERT_TRUE(eventually([&] { return ask(server, "GetPlugName", "zelkrelay.exe") == "ok"; }, std::chrono::seconds(60)));

    testsupport::TempFolder media;
    const std::string clip = media.file("clip.mp4");
    ASSERT_TRUE(testsupport::makeMp4(testsupport::Mp4Fixture::DefaultLayout, clip));

    // Both containers are checked against the same fixture. 75 video packets over about 3 s means
    // 25 per second.
    for (const std::string name : {"out.flv", "out.mp4"}) {
        EXPECT_EQ(runJob(server, "Transfer", R"({"url":")" + clip + R"(","outFile":")" + media.file(name) + "\"}"),
                  "finish")
            << name;
        const testsupport::ProbedFile probed = testsupport::probeFile(media.file(name));
        EXPECT_EQ(probed.packetsOf("video").size(), 75u) << name;
        EXPECT_FALSE(probed.packetsOf("audio").empty()) << name;
        EXPECT_NEAR(probed.duration, 3.0, 0.2) << name;
    }
    // rfind at position 0 is a prefix test: the MP4 must begin with ftyp followed by moov, so its
    // index comes before the media.
    EXPECT_EQ(testsupport::boxOrder(media.file("out.mp4")).rfind("ftyp moov", 0), 0u);

    EXPECT_EQ(runJob(server, "M3U8Split", R"({"url":")" + clip + R"(","outFile":")" + media.file("hls/list.m3u8") + "\"}"),
              "finish");
    EXPECT_EQ(testsupport::probeFile(media.file("hls/list.m3u8")).packetsOf("video").size(), 75u);

    EXPECT_EQ(runJob(server, "Combine", R"({"outFile":")" + media.file("both.flv") + R"(","items":[{"url":")" + clip +
                                            R"("},{"url":")" + clip + R"("}]})"),
              "finish");
    const testsupport::ProbedFile both = testsupport::probeFile(media.file("both.flv"));
    // Two copies of the 3 s clip joined give about 6 s and 150 video packets, twice the single
    // clip's count.
    EXPECT_NEAR(both.duration, 6.0, 0.3);
    EXPECT_EQ(both.packetsOf("video").size(), 150u);

    EXPECT_EQ(runJob(server, "ThumbImg", R"({"items":[{"url":")" + clip + R"(","outFile":")" + media.file("p.jpg") +
                                             R"(","width":64,"height":48}]})"),
              "finish");
    const testsupport::ProbedFile picture = testsupport::probeFile(media.file("p.jpg"));
    EXPECT_EQ(picture.packetsOf("video").size(), 1u);

    // GetStreamInfo answers with JSON directly, not with a task id. Its duration is in
    // milliseconds: 3000 for the 3 s clip.
    const Json::Value info = parsed(ask(server, "GetStreamInfo", R"({"url":")" + clip + "\"}"));
    EXPECT_EQ(info["state"].asString(), "finish");
    EXPECT_NEAR(info["duration"].asInt(), 3000, 100);
    EXPECT_EQ(info["width"].asInt(), 160);
    EXPECT_EQ(info["height"].asInt(), 120);
    EXPECT_EQ(info["sampleRate"].asInt(), 44100);

    // The reply to a job with a missing source is used as a task id. Its state is read once, right
    // away, so the job must already be in "error".
    const std::string refused = ask(server, "Transfer", R"({"url":"/no/such.mp4","outFile":"/tmp/x.flv"})");
    EXPECT_EQ(parsed(ask(server, "States", refused))["state"].asString(), "error");
}

}  // namespace
