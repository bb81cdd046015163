// The live-channel commands and writers in this process, over a root folder, a registry and a clock of
// the test's own: conf/liveinfo.xml after add, edit and delete against golden files, the split job that
// follows the save, the checks the commands make before writing, and ids under concurrent adds.
#include "admin/AdminHandler.h"
#include "admin/AdminLiveInfoWriter.h"
#include "admin/AdminServices.h"
#include "common/JsonText.h"
#include "platform/Clock.h"
#include "server/config/LiveInfo.h"
#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "server/remote/RegisterInfo.h"
#include "server/remote/RegisterManager.h"
#include "tests/support/CommandChannelTestServer.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

namespace {

using testsupport::CommandChannelTestServer;
using testsupport::readWholeFile;
using Request = CommandChannelTestServer::Request;

// The file every test starts from: one channel, id 1, live/stream, with an RTP address that the
// abridged list must hide and a file list that the edit keeps.
const char kStartFile[] =
    "<lives>\n"
    "    <live id=\"1\" appname=\"live\" livename=\"stream\" rtpIp=\"10.0.0.9\" enableRTP=\"true\" flv=\"a.flv;b.flv\" "
    "recordType=\"0\" />\n"
    "</lives>\n";

// A pushed channel with every kind of child: forward URL, output, replace window, pull source (not
// pulled: the channel is pushed) and a play list with its split settings.
const char kAddedChannel[] = R"({"appName":"live","name":"hall","alias":"Hall \"A\" & <B>","id":77,)"
    R"("right":0,"push":true,"recordType":1,"delaySeconds":5,"enableHLS":true,"format":"flv",)"
    R"("forwardUrls":[{"url":"rtmp://10.0.0.2/live/hall"}],)"
    R"("outputs":[{"name":"sd","vTransfer":true,"width":640,"height":360,"frameRate":25,"vBitRate":800000,)"
    R"("gop":50,"aTransfer":false,"sampleRate":44100,"aBitRate":64000,"channel":1}],)"
    R"("replaces":[{"startTime":"01:00:00","endTime":"02:00:00","flv":"night.flv"}],)"
    R"("pullStream":{"url":"rtsp://10.0.0.3/cam","vTransfer":false},)"
    R"("items":{"format":"flv","cliplength":60,"item":[{"type":0,"value":"/media/a.flv","duration":600,)"
    R"("scheduledTime":3725,"id":1},{"type":1,"value":"live/other","duration":30,"scheduledTime":-1,"id":2}]}})";

// Fixture that fixes the time zone, the clock, the root folder and the admin services for each
// test and restores them all afterwards.
class AdminLiveChannels : public testing::Test {
protected:
    void SetUp() override {
        // TZ is copied into a string before setenv, which may replace the storage getenv pointed
        // at. hadTz_ tells an unset TZ from an empty one, so TearDown can unset it rather than set
        // it empty.
        previousTz_ = std::getenv("TZ") != nullptr ? std::getenv("TZ") : "";
        hadTz_ = std::getenv("TZ") != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // UTC and a fixed wall time make the created dates written into liveinfo.xml match the
        // golden files.
        clock_.setWallMs(1'780'000'000'000);  // 2026-05-28 20:26:40 UTC
        previousRoot_ = rootFolder();
        setRootFolder(folder_.path());
        ::mkdir(folder_.file("conf").c_str(), 0755);
        testsupport::writeWholeFile(path_, kStartFile);
        loadLiveInfos();
        previousServices_ = adminServices();
        AdminServices services;
        services.registry = &registry_;
        // Only the registry is set here; the live commands use it to reach the transfer program
        // and the nodes.
        installAdminServices(services);
    }
    void TearDown() override {
        // Reloading after the root is restored brings back the previous live channels. TZ is
        // restored last, followed by tzset so that the change takes effect.
        installAdminServices(previousServices_);
        setRootFolder(previousRoot_);
        loadLiveInfos();
        if (hadTz_) {
            ::setenv("TZ", previousTz_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    std::string run(const std::string& command, const std::string& body = "", bool clientApi = false) {
        return AdminHandler().dispatch(nullptr, command, body, clientApi, !clientApi);
    }
    // Registers a port on this machine under TransferEngine, where AddLive sends its split job.
    void registerTransferProgram(int port) {
        auto info = std::make_unique<RegisterInfo>();
        info->protocol = "TransferEngine";
        info->ip = "127.0.0.1";
        info->commandPort = port;
        registry_.registerInfo(std::move(info));
    }
    // Golden files are read from the source tree, not from the temporary folder, and compared byte
    // for byte with liveinfo.xml.
    std::string golden(const std::string& name) {
        return readWholeFile(testsupport::sourceTree() + "tests/admin/golden/" + name);
    }

    platform::ManualClock clock_;
    // clockOverride_ is declared after clock_, so it is built after the clock it refers to and
    // destroyed before it.
    platform::ScopedClockOverride clockOverride_{clock_};
    std::string previousTz_;
    bool hadTz_ = false;
    testsupport::TempFolder folder_;
    // path_ follows folder_ so the folder exists when the path is formed.
    std::string path_ = folder_.file("conf/liveinfo.xml");
    std::string previousRoot_;
    RegisterManager registry_{10000, 0};
    AdminServices previousServices_;
};

}  // namespace

TEST_F(AdminLiveChannels, AddEditAndDeleteWriteTheGoldenFilesAndTheSplitJobFollowsTheSave) {
    std::string fileWhenAsked;
    // The responder copies liveinfo.xml as it is when the job arrives, for comparison with the
    // saved file below.
    CommandChannelTestServer transfer([&](const Request&) -> std::optional<std::string> {
        fileWhenAsked = readWholeFile(path_);
        return std::string("{\"state\":\"ok\"}");
    });
    registerTransferProgram(transfer.port());

    ASSERT_EQ(run("AddLive", kAddedChannel), "ok");
    EXPECT_EQ(readWholeFile(path_), golden("liveinfo-added.xml"));
    std::vector<Request> jobs = transfer.requests();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].command, "splitPlayItemLive");
    // The job carries the play list's format and clip length, and each item with start 0 and an
    // end equal to its duration (600 and 30). The output fields are zero rather than the sd
    // output's values, and the keys appear in alphabetical order followed by a newline.
    EXPECT_EQ(jobs[0].body,
              R"({"aBitRate":0,"aTransfer":false,"async":true,"channel":0,"cliplength":60,"format":"flv",)"
              R"("frameRate":0,"gop":0,"height":0,"items":[{"endTime":600,"startTime":0,"url":"/media/a.flv"},)"
              R"({"endTime":30,"startTime":0,"url":"live/other"}],"sampleRate":0,"subDir":".split","vBitRate":0,)"
              R"("vTransfer":false,"width":0})"
              "\n");
    EXPECT_EQ(fileWhenAsked, readWholeFile(path_)) << "the job goes out once the file is saved";
    // The body asked for id 77, but the new channel gets 2, the one after the file's only id, 1.
    LiveInfo added;
    ASSERT_TRUE(findLiveInfoByName("live", "hall", &added));
    EXPECT_EQ(added.id, 2) << "the body's id plays no part";

    // The edit's orders, the clock's date, the first channel's unknown attributes and file list kept.
    clock_.advanceMs(3'600'000);
    Json::Value edited;
    ASSERT_TRUE(parseJsonText(kAddedChannel, edited));
    // The edit addresses the added channel by the id it was given. Removing items leaves it
    // without a play list, so no second split job is sent.
    edited["id"] = 2;
    edited["alias"] = "Hall B";
    edited["outputs"][0]["width"] = 1280;
    edited["pullStream"]["channel"] = 1;
    edited.removeMember("items");
    ASSERT_EQ(run("EditLive", toJsonText(edited)), "ok");
    ASSERT_EQ(run("EditLive", R"({"id":1,"appName":"live","name":"stream","push":true,"format":"flv"})"), "ok");
    EXPECT_EQ(readWholeFile(path_), golden("liveinfo-edited.xml"));
    EXPECT_EQ(transfer.requests().size(), 1u) << "no play list, no split job";

    // Deleting by id alone removes the channel both from the file and from the loaded list.
    ASSERT_EQ(run("DelLive", R"({"id":2})"), "ok");
    EXPECT_EQ(readWholeFile(path_), golden("liveinfo-deleted.xml"));
    EXPECT_FALSE(findLiveInfoByName("live", "hall", &added));
    // The highest id is free again.
    ASSERT_EQ(run("AddLive", R"({"appName":"live","name":"again"})"), "ok");
    ASSERT_TRUE(findLiveInfoByName("live", "again", &added));
    EXPECT_EQ(added.id, 2);
}

TEST_F(AdminLiveChannels, CommandsCheckBeforeTheyWriteAndBodiesThatDoNotReadChangeNothing) {
    const std::string before = readWholeFile(path_);
    struct Case {
        const char* command;
        const char* body;
        const char* reply;
    };
    // Each of these is refused or answered without writing: a name already in the file, bodies
    // that are not JSON objects or that hold wrong types or control characters, and ids not in the
    // file. The file is compared only after all of them.
    const Case cases[] = {
        {"AddLive", R"({"appName":"live","name":"stream"})", "error"},  // same key
        {"AddLive", "not json", "error"},
        {"AddLive", R"({"appName":["live"],"name":"x"})", "error"},  // a wrong type
        {"AddLive", "{\"appName\":\"live\",\"name\":\"a\\u0001b\"}", "error"},  // a control character
        {"EditLive", R"({"id":9,"appName":"live","name":"x"})", "error"},
        {"EditLive", "[1]", "error"},
        {"DelLive", R"({"id":9})", "error"},
        {"DelLive", "nothing", "error"},
        {"StartRecord", "not json", ""},
        {"StartRecord", R"({"appName":"live","name":"stream"})", ""},  // not live
        {"StopRecord", "not json", "ok"},
        {"SwitchLive", "not json", "error"},
        {"SwitchLive", R"({"appName":"live","liveName":"stream","item":[]})", "error"},
        {"SwitchLive", R"({"appName":"live","liveName":"stream","item":[{"type":0,"value":"a.flv"}]})", "error"},
        {"GetBitRateByName", "not json", "0"},
        {"GetLiveChannelInfoByName", "live", "null"},
        {"GetLiveChannelInfoByName", "live/none", "0"},
        {"DisconnectUser", "no-such-user", "ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.command, c.body), c.reply) << c.command << " " << c.body;
    }
    EXPECT_EQ(readWholeFile(path_), before);

    // An unknown id reads as an unfilled record, id 0; a name finds the channel.
    Json::Value unknown;
    ASSERT_TRUE(parseJsonText(run("GetLiveChannelInfo", "42"), unknown));
    EXPECT_EQ(unknown["id"].asInt(), 0);
    Json::Value known;
    ASSERT_TRUE(parseJsonText(run("GetLiveChannelInfoByName", "live/stream"), known));
    EXPECT_EQ(known["id"].asInt(), 1);
    // The client API's list is the abridged form.
    const std::string full = run("ListLiveInfos");
    const std::string abridged = run("ListLiveInfos", "", true);
    EXPECT_EQ(full, liveInfosToJson(getLiveInfos(), false));
    EXPECT_EQ(abridged, liveInfosToJson(getLiveInfos(), true));
    EXPECT_NE(full, abridged);
    // One channel without outputs: one bit-rate object.
    Json::Value rates;
    ASSERT_TRUE(parseJsonText(run("GetBitRates"), rates));
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_EQ(rates[0]["liveName"].asString(), "stream");
}

// A node answers its full channel list to this server (asked with its key); the client API passes on
// only the abridged form, as it does for this server's own list.
TEST_F(AdminLiveChannels, TheClientApiGetsANodesChannelListAbridged) {
    // The node replies with the full list of this server's own channels, so the client's answer
    // can be compared with the abridged form of those same channels.
    const std::string full = liveInfosToJson(getLiveInfos(), false);
    CommandChannelTestServer node([&full](const Request&) -> std::optional<std::string> { return full; }, "127.0.0.2",
                                  true);
    auto info = std::make_unique<RegisterInfo>();
    info->protocol = "zlk";
    info->ip = "127.0.0.2";
    info->commandPort = node.port();
    info->key = "node-key";
    // registerInfo returns the node's id, which becomes the body of ListLiveInfos. An id that no
    // node has, such as 99, answers an empty string.
    const std::string id = std::to_string(registry_.registerInfo(std::move(info)));
    EXPECT_EQ(run("ListLiveInfos", id), full);
    EXPECT_EQ(run("ListLiveInfos", id, true), liveInfosToJson(getLiveInfos(), true));
    // The RTP address from the start file is in the node's full reply and must be missing from
    // what the client gets.
    EXPECT_EQ(run("ListLiveInfos", id, true).find("10.0.0.9"), std::string::npos) << "no RTP address of the node";
    EXPECT_EQ(run("ListLiveInfos", "99", true), "") << "no such node";
}

TEST_F(AdminLiveChannels, ConcurrentAddsNeverShareAnId) {
    std::vector<std::thread> adds;
    // Twenty threads add c0 to c19 at once. With the start channel at id 1, 21 distinct ids with
    // 21 as the highest means the adds took 2 through 21, none skipped or repeated.
    for (int i = 0; i < 20; ++i) {
        adds.emplace_back([this, i] {
            EXPECT_EQ(run("AddLive", R"({"appName":"live","name":"c)" + std::to_string(i) + "\"}"), "ok");
        });
    }
    for (std::thread& add : adds) add.join();
    std::set<int> ids;
    for (const LiveInfo& channel : getLiveInfos()) ids.insert(channel.id);
    EXPECT_EQ(ids.size(), 21u);
    EXPECT_EQ(*ids.rbegin(), 21);
}

TEST_F(AdminLiveChannels, ConcurrentAddsOfOneNameGiveOneChannel) {
    std::atomic<int> added{0};
    std::vector<std::thread> adds;
    // Eight threads add the same name at once. Exactly one must get ok and the rest error, so no
    // other add may come between one add's name check and its write.
    for (int i = 0; i < 8; ++i) {
        adds.emplace_back([this, &added] {
            const std::string answer = run("AddLive", R"({"appName":"live","name":"same"})");
            EXPECT_TRUE(answer == "ok" || answer == "error") << answer;
            if (answer == "ok") ++added;
        });
    }
    for (std::thread& add : adds) add.join();
    EXPECT_EQ(added.load(), 1);
    int named = 0;
    for (const LiveInfo& channel : getLiveInfos()) named += channel.livename == "same" ? 1 : 0;
    EXPECT_EQ(named, 1);
    EXPECT_EQ(run("AddLive", R"({"appName":"live","name":"stream"})"), "error") << "the file's own channel";
}

// A file that cannot be saved: each command answers "error", as for a channel it refuses, and neither
// the file nor the running channels change.
TEST_F(AdminLiveChannels, AFailedSaveAnswersErrorAndChangesNothing) {
    const std::string before = readWholeFile(path_);
    {
        // The limit holds only inside the block, so the file is read afterwards without it. Each
        // of the three commands would otherwise be accepted: a new name, and id 1, which exists.
        testsupport::FileSizeLimit full(4);
        EXPECT_EQ(run("AddLive", R"({"appName":"live","name":"new","right":4,"push":false})"), "error");
        EXPECT_EQ(run("EditLive", R"({"id":1,"appName":"live","name":"renamed"})"), "error");
        EXPECT_EQ(run("DelLive", R"({"id":1,"appName":"live","name":"stream"})"), "error");
    }
    EXPECT_EQ(readWholeFile(path_), before);
    // The loaded channel list still holds only stream, so a failed save leaves the running
    // channels as they were.
    ASSERT_EQ(getLiveInfos().size(), 1u);
    EXPECT_EQ(getLiveInfos()[0].livename, "stream");
}

TEST_F(AdminLiveChannels, TheClusterCopyKeepsTheCentresIdAndDate) {
    // The writer is called directly rather than through AddLive. Unlike AddLive, it keeps the id
    // and created date of the channel it is given: 9 and the date in the body.
    AdminLiveInfoWriter writer;
    LiveInfo channel;
    ASSERT_TRUE(channel.fromJsonText(R"({"id":9,"appName":"live","name":"copy","push":true,"format":"flv",)"
                                     R"("createdDate":"2026-01-02 03:04:05"})"));
    writer.addLiveInfo(channel);
    LiveInfo stored;
    ASSERT_TRUE(findLiveInfoById(9, &stored));
    EXPECT_EQ(stored.createDate, "2026-01-02 03:04:05");
    channel.alias = "renamed";
    channel.createDate = "2026-02-02 00:00:00";
    // The edit also takes the new created date as given, rather than keeping the stored one.
    writer.editLiveInfo(channel);
    ASSERT_TRUE(findLiveInfoById(9, &stored));
    EXPECT_EQ(stored.alias, "renamed");
    EXPECT_EQ(stored.createDate, "2026-02-02 00:00:00");
    writer.delLiveInfo(channel);
    EXPECT_FALSE(findLiveInfoById(9, &stored));
    // After the delete only the start file's channel remains.
    EXPECT_EQ(getLiveInfos().size(), 1u);
}
