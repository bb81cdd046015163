// Live channels changed through the admin port of the built zelkhub while ffmpeg publishes and plays:
// an added channel takes a publish at once, edits start and stop its recording without a restart,
// recordings are started and stopped on request, clients are listed and one is disconnected, and a
// deleted channel ends its publisher and players; a play list is switched and a pulled channel follows
// its edits through the transfer program's stand-in.
#include "common/JsonText.h"
#include "tests/support/AdminPortClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"
#include "tests/support/TransferJobsStandIn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;
using testsupport::TransferJobsStandIn;

constexpr int kClientTimeoutMs = 60000;

std::string ask(const RtmpTestServer& server, const std::string& command, const std::string& body = "") {
    return testsupport::adminRequest(server.adminPort(), command, body).value_or("<none>");
}

std::unique_ptr<SpawnedProgram> publish(const RtmpTestServer& server, const std::string& path, int seconds,
                                        const std::string& logs) {
    testsupport::TestMedia media;
    media.seconds = seconds;
    return std::make_unique<SpawnedProgram>(testsupport::publishCommand(media, server.url(path)),
                                            server.file(logs + ".out"), server.file(logs + ".err"));
}

// A player that copies what it receives into a file and gives up after 5 s without data (a live stream
// sends every 40 ms; a loaded machine delays it by a second or two at most).
std::unique_ptr<SpawnedProgram> play(const RtmpTestServer& server, const std::string& path, const std::string& logs) {
    return std::make_unique<SpawnedProgram>(
        std::vector<std::string>{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-rw_timeout", "5000000",
                                 "-i", server.url(path), "-c", "copy", "-f", "flv", "-y", server.file(logs + ".flv")},
        server.file(logs + ".out"), server.file(logs + ".err"));
}

void makeClip(const std::string& file, int seconds) {
    testsupport::TestMedia media;
    media.seconds = seconds;
    testsupport::makeTestClip(media, file);
}

// "codec_name" lines and the duration of a file or stream as ffprobe sees it; "" when it fails.
std::string probe(const RtmpTestServer& server, const std::string& target, const std::string& logs) {
    SpawnedProgram ffprobe({"ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_entries",
                            "stream=codec_name:format=duration", "-of", "default=nw=1", target},
                           server.file(logs + ".out"), server.file(logs + ".err"));
    return ffprobe.wait(kClientTimeoutMs) == 0 ? readWholeFile(server.file(logs + ".out")) : std::string();
}

Json::Value parsed(const std::string& text) {
    Json::Value value;
    parseJsonText(text, value);
    return value;
}

// The records of the index for a channel.
std::vector<Json::Value> recordsOf(const RtmpTestServer& server, const std::string& name) {
    std::vector<Json::Value> records;
    for (const Json::Value& record : parsed(ask(server, "ListRecordFileIndexs"))) {
        if (record["liveName"].asString() == name) records.push_back(record);
    }
    return records;
}

// Whether the channel's newest record's file holds a few seconds of media by now (enough for ffprobe to
// find both kinds once the file is finished).
bool newestRecordingHoldsSeconds(const RtmpTestServer& server, const std::string& name) {
    const std::vector<Json::Value> records = recordsOf(server, name);
    if (records.empty()) return false;
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(records.back()["fileName"].asString(), error);
    return !error && size > 100000;
}

int bitRate(const RtmpTestServer& server, const std::string& name) {
    return std::atoi(ask(server, "GetBitRateByName", R"({"appName":"live","name":")" + name + "\"}").c_str());
}

}  // namespace

TEST(AdminLiveEndToEnd, AnAddedChannelIsPublishedRecordedOnEditAndOnRequestAndEndsWhenDeleted) {
    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.started()) << server.log();
    ASSERT_EQ(ask(server, "AddLive", R"({"appName":"live","name":"fresh","push":true,"format":"flv"})"), "ok");
    const Json::Value added = parsed(ask(server, "GetLiveChannelInfoByName", "live/fresh"));
    ASSERT_EQ(added["id"].asInt(), 3) << server.log();
    EXPECT_TRUE(server.waitForLog("[INFO] live channel live/fresh added with id 3", 30000)) << server.log();
    const std::string channel = R"({"id":3,"appName":"live","name":"fresh","push":true,"format":"flv","recordType":)";

    std::unique_ptr<SpawnedProgram> publisher = publish(server, "live/fresh", 60, "publisher");
    ASSERT_TRUE(eventually([&] { return bitRate(server, "fresh") > 0; }, std::chrono::seconds(60))) << server.log();

    // recordType 0 to 2 records, back to 0 finishes the file; the publisher goes on.
    ASSERT_EQ(ask(server, "EditLive", channel + "2}"), "ok");
    ASSERT_TRUE(eventually([&] { return !recordsOf(server, "fresh").empty(); }, std::chrono::seconds(60)))
        << ask(server, "ListRecordFileIndexs") << server.log();
    ASSERT_TRUE(eventually([&] { return newestRecordingHoldsSeconds(server, "fresh"); }, std::chrono::seconds(60)));
    // StopRecord leaves a channel that records by itself recording, and says so; it answers "ok" all the
    // same, since the recording manager asks again until it gets that.
    EXPECT_EQ(ask(server, "StopRecord", R"({"appName":"live","name":"fresh"})"), "ok");
    EXPECT_TRUE(server.waitForLog("[INFO] StopRecord for live/fresh: the channel records by itself while it is published "
                                  "(recordType 2); its recording goes on",
                                  30000))
        << server.log();
    EXPECT_EQ(recordsOf(server, "fresh")[0]["status"].asString(), "0");
    ASSERT_EQ(ask(server, "EditLive", channel + "0}"), "ok");
    ASSERT_TRUE(eventually([&] {
        const std::vector<Json::Value> records = recordsOf(server, "fresh");
        return records.size() == 1 && records[0]["status"].asString() == "1";
    }, std::chrono::seconds(60))) << ask(server, "ListRecordFileIndexs");
    const std::string edited = recordsOf(server, "fresh")[0]["fileName"].asString();
    EXPECT_TRUE(server.waitForLog("[INFO] live channel live/fresh (id 3) changed", 30000)) << server.log();
    EXPECT_TRUE(server.waitForLog("[INFO] recording of live/fresh starts: " + edited, 30000)) << server.log();
    EXPECT_TRUE(server.waitForLog("[INFO] recording of live/fresh stops: " + edited, 30000)) << server.log();
    const std::string probedEdit = probe(server, edited, "edited");
    EXPECT_NE(probedEdit.find("codec_name=h264"), std::string::npos) << edited << " " << probedEdit;
    EXPECT_NE(probedEdit.find("codec_name=aac"), std::string::npos) << probedEdit;
    EXPECT_TRUE(publisher->running()) << readWholeFile(server.file("publisher.err"));

    // A recording on request, stopped on request.
    const std::string started = ask(server, "StartRecord", R"({"appName":"live","name":"fresh","recordFile":"asked.flv"})");
    EXPECT_NE(started.find("asked"), std::string::npos) << started;
    ASSERT_TRUE(eventually([&] {
        return recordsOf(server, "fresh").size() == 2 && newestRecordingHoldsSeconds(server, "fresh");
    }, std::chrono::seconds(60))) << ask(server, "ListRecordFileIndexs");
    // A record still recording is not deleted.
    ASSERT_EQ(recordsOf(server, "fresh").size(), 2u);
    const std::string recording = recordsOf(server, "fresh")[1]["id"].asString();
    EXPECT_EQ(ask(server, "DelRecordFile", R"([{"id":")" + recording + R"("}])"), "ok");
    EXPECT_EQ(recordsOf(server, "fresh").size(), 2u);
    EXPECT_EQ(ask(server, "StopRecord", R"({"appName":"live","name":"fresh"})"), "ok");
    ASSERT_TRUE(eventually([&] {
        const std::vector<Json::Value> records = recordsOf(server, "fresh");
        return records.size() == 2 && records[1]["status"].asString() == "1";
    }, std::chrono::seconds(60))) << ask(server, "ListRecordFileIndexs");
    EXPECT_NE(probe(server, recordsOf(server, "fresh")[1]["fileName"].asString(), "asked").find("codec_name=h264"),
              std::string::npos);
    // A finished record is deleted with its file.
    EXPECT_EQ(ask(server, "DelRecordFile", R"([{"id":")" + recordsOf(server, "fresh")[0]["id"].asString() + R"("}])"), "ok");
    EXPECT_EQ(recordsOf(server, "fresh").size(), 1u);
    EXPECT_EQ(readWholeFile(edited), "");
    // A channel that is not live: "ok", and a recording it left open is closed as at start-up.
    const std::string ghost = server.file("ghost.flv");
    testsupport::writeWholeFile(ghost, readWholeFile(recordsOf(server, "fresh")[0]["fileName"].asString()));
    const std::string indexPath = server.file("recordIndex/recordIndex.xml");
    std::string index = readWholeFile(indexPath);
    index.insert(index.rfind("</"), "<record id=\"ghost-1\" appname=\"live\" livename=\"ghost\" createDate=\"2026-01-01 "
                                     "00:00:00\" status=\"0\" append=\"true\">" + ghost + "</record>\n");
    testsupport::writeWholeFile(indexPath, index);
    ASSERT_EQ(recordsOf(server, "ghost").size(), 1u) << index;
    EXPECT_EQ(ask(server, "StopRecord", R"({"appName":"live","name":"ghost"})"), "ok");
    ASSERT_TRUE(eventually([&] {
        const std::vector<Json::Value> records = recordsOf(server, "ghost");
        return records.size() == 1 && records[0]["status"].asString() == "1" && records[0]["append"].asString() == "false";
    }, std::chrono::seconds(60))) << ask(server, "ListRecordFileIndexs");

    // The publisher and two players are listed; disconnecting one player ends that player only.
    std::unique_ptr<SpawnedProgram> first = play(server, "live/fresh", "first");
    std::unique_ptr<SpawnedProgram> second = play(server, "live/fresh", "second");
    Json::Value users;
    ASSERT_TRUE(eventually([&] { return (users = parsed(ask(server, "GetConnectionInfos"))).size() == 3; },
                           std::chrono::seconds(60))) << ask(server, "GetConnectionInfos");
    std::string playerId;
    int publishers = 0;
    for (const Json::Value& user : users) {
        EXPECT_EQ(user["livename"].asString(), "fresh");
        if (user["type"].asInt() == 1) ++publishers;
        if (user["type"].asInt() == 0) playerId = user["id"].asString();
    }
    EXPECT_EQ(publishers, 1);
    ASSERT_FALSE(playerId.empty());
    EXPECT_EQ(ask(server, "DisconnectUser", playerId), "ok");
    ASSERT_TRUE(eventually([&] { return !first->running() || !second->running(); }, std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(first->running() != second->running()) << "exactly one player ended";
    EXPECT_TRUE(publisher->running());

    // Names and paths with control characters are refused.
    EXPECT_EQ(ask(server, "FileIsExist", "{\"file\":\"" + server.file("ghost.flv") + "\\u0001\"}"), "error");
    EXPECT_EQ(ask(server, "FileIsExist", "{\"file\":\"" + server.file("ghost.flv") + "\"}"), "ok");
    EXPECT_EQ(ask(server, "GetVideoInfo", std::string("/vod/a\0b.flv", 12)), "-1");
    EXPECT_EQ(ask(server, "AddLive", "{\"appName\":\"live\",\"name\":\"x\\u001b\"}"), "error");

    // Deleting the channel ends the publisher and the player; a new play finds nothing.
    ASSERT_EQ(ask(server, "DelLive", R"({"id":3})"), "ok");
    // The request names the id alone; the line names the channel as well.
    EXPECT_TRUE(server.waitForLog("[INFO] live channel live/fresh (id 3) removed", 30000)) << server.log();
    EXPECT_GE(publisher->wait(30000), 0) << "the publisher ended";
    // The remaining player hears nothing more and gives up by its read time-out (ffmpeg ends about
    // 10 s after its last data with -rw_timeout 5 s; more on a busy machine).
    EXPECT_GE(first->wait(90000), 0) << readWholeFile(server.file("first.err")) << server.log();
    EXPECT_GE(second->wait(90000), 0) << readWholeFile(server.file("second.err")) << server.log();
    EXPECT_EQ(probe(server, server.url("live/fresh"), "after"), "");
    EXPECT_EQ(ask(server, "GetLiveChannelInfoByName", "live/fresh"), "0");
    EXPECT_TRUE(server.running());
}

TEST(AdminLiveEndToEnd, APlayListIsSwitchedAndAPulledChannelFollowsItsEdits) {
    testsupport::TempFolder media;
    makeClip(media.file("clip.flv"), 30);
    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.started()) << server.log();
    TransferJobsStandIn standIn(server.adminPort());
    ASSERT_TRUE(eventually([&] { return standIn.registered(); }, std::chrono::seconds(60)));

    // A play list added at run time plays at once and is switched to its live item.
    const std::string list = R"({"appName":"live","name":"list","right":5,"push":true,"format":"flv","items":{"item":[)"
                             R"({"type":0,"id":1,"value":")" + media.file("clip.flv") + R"("},)"
                             R"({"type":1,"id":2,"value":"live/stream"}]}})";
    ASSERT_EQ(ask(server, "AddLive", list), "ok");
    std::unique_ptr<SpawnedProgram> publisher = publish(server, "live/stream", 40, "publisher");
    EXPECT_NE(probe(server, server.url("live/list"), "list").find("codec_name=h264"), std::string::npos) << server.log();
    EXPECT_EQ(ask(server, "SwitchLive", R"({"appName":"live","liveName":"list","item":[{"type":1,"id":2,)"
                                        R"("value":"live/stream"},{"type":0,"id":1}]})"),
              "ok");
    EXPECT_EQ(ask(server, "SwitchLive", R"({"appName":"live","liveName":"stream","item":[{"type":1,"id":2}]})"),
              "error") << "a published channel is no play list";
    EXPECT_NE(probe(server, server.url("live/list"), "switched").find("codec_name=h264"), std::string::npos);

    // A pulled channel starts when added, starts again when edited, and closes when made lazy.
    const std::string pulled = R"({"appName":"live","name":"pulled","push":false,"format":"flv","pullStream":{"url":")" +
                               media.file("clip.flv") + R"("})";
    ASSERT_EQ(ask(server, "AddLive", pulled + "}"), "ok");
    ASSERT_TRUE(eventually([&] { return standIn.jobCount("PullStream") == 1; }, std::chrono::seconds(60))) << server.log();
    EXPECT_NE(probe(server, server.url("live/pulled"), "pulled").find("codec_name=h264"), std::string::npos);
    const int id = parsed(ask(server, "GetLiveChannelInfoByName", "live/pulled"))["id"].asInt();
    const std::string edit = pulled + ",\"id\":" + std::to_string(id);
    ASSERT_EQ(ask(server, "EditLive", edit + ",\"alias\":\"again\"}"), "ok");
    ASSERT_TRUE(eventually([&] { return standIn.jobCount("PullStream") == 2; }, std::chrono::seconds(60))) << server.log();
    EXPECT_TRUE(server.waitForLog("start PullBroadcastStream because of edited", 60000));
    ASSERT_EQ(ask(server, "EditLive", edit + ",\"lazyPull\":true}"), "ok");
    ASSERT_TRUE(eventually([&] { return standIn.openConnections() == 0; }, std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(standIn.jobCount("PullStream"), 2) << "nothing is pulled again";
    EXPECT_TRUE(server.running());
}
