#include "server/remote/ClusterNodeClient.h"

#include "common/JsonText.h"
#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "tests/support/CommandChannelTestServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/FileLiveInfoWriter.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>

namespace {

using testsupport::CommandChannelTestServer;
using testsupport::eventually;
using Request = CommandChannelTestServer::Request;
using Reply = std::optional<std::string>;

// Counts the requests with the given command, for example how many Register requests the centre
// saw.
size_t countOf(const std::vector<Request>& requests, const std::string& command) {
    size_t count = 0;
    for (const Request& request : requests) count += request.command == command ? 1 : 0;
    return count;
}

// The centre's side of the commands a node sends, as the centre's admin port answers them. It listens
// on 127.0.0.2, so the node sends its key frame as it does to any remote centre. `ping` decides each
// Ping's answer by its number (0 for the first).
struct FakeCentre {
    // The server is the last field. It is built after every field its handler reads and destroyed
    // before any of them, so the handler never sees a dead field.
    explicit FakeCentre(std::function<Reply(int)> pingAnswer = [](int) { return Reply("ok"); })
        : ping(std::move(pingAnswer)),
          server([this](const Request& request) { return answer(request); }, "127.0.0.2", true) {}

    Reply answer(const Request& request) {
        // A request with any other key gets no answer, just as an unknown command does.
        if (request.key != "centrekey") return std::nullopt;
        if (request.command == "Register") return std::to_string(nextId++);
        // pings++ hands the Ping answer function the number of this ping, counting from 0, so a
        // test can make one chosen ping fail.
        if (request.command == "Ping") return ping(pings++);
        // The strings can change through set() while the server thread answers, so they are read
        // under the same mutex. The counters are atomic instead.
        std::lock_guard<std::mutex> lock(mutex);
        if (request.command == "DownloadLiveFile") return liveFile;
        if (request.command == "DownloadVodFile") return vodFile;
        if (request.command == "QueryClusterNodesInfo") return nodes;
        return std::nullopt;
    }
    void set(std::string& field, const std::string& value) {
        std::lock_guard<std::mutex> lock(mutex);
        field = value;
    }

    // The first registration gets 7 and a second one gets 8. The tests use this to tell whether
    // the node registered again.
    std::atomic<int> nextId{7};
    std::atomic<int> pings{0};
    std::function<Reply(int)> ping;
    std::mutex mutex;
    std::string liveFile = "<lives />";
    std::string vodFile;
    std::string nodes = "null\n";
    CommandChannelTestServer server;
};

class FakePullStarter : public NodePullStarter {
public:
    // The second pull of a channel finds the pull that the first startPull recorded, so it does
    // not start another.
    bool hasPull(const LiveInfo&) override { return registered.load(); }
    bool startPull(const LiveInfo&, const std::string& sourceUrl, const std::string& folder) override {
        ++starts;
        url = sourceUrl;
        dataFolder = folder;
        registered = true;
        return true;
    }
    std::atomic<int> starts{0};
    std::atomic<bool> registered{false};
    std::string url;
    std::string dataFolder;
};

// Records each VOD configuration text the node copies. The node calls it from its own thread, so
// the list is guarded.
class RecordingVodCopier : public VodConfigurationCopier {
public:
    void copyFromCentre(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        copies.push_back(text);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return copies.size();
    }
    std::mutex mutex;
    std::vector<std::string> copies;
};

// A node with its own root folder and conf/liveinfo.xml, talking to a fake centre.
class ClusterNodeClientTest : public ::testing::Test {
protected:
    // Builds the conf folder, makes the temporary folder the root and loads an empty channel list.
    // Each test then starts from no local channels.
    ClusterNodeClientTest() {
        std::filesystem::create_directories(root.file("conf"));
        setRootFolder(root.path());
        useLocalFile("<lives />");
    }
    // Puts the root folder back to the value saved in previousRoot.
    ~ClusterNodeClientTest() override { setRootFolder(previousRoot); }

    // Writes the node's channel file and reloads it. getLiveInfos and findLiveInfoById then see
    // the new channels.
    void useLocalFile(const std::string& text) {
        testsupport::writeWholeFile(root.file("conf/liveinfo.xml"), text);
        loadLiveInfos();
    }

    ClusterNodeClient::Settings nodeSettings(const FakeCentre& centre) {
        ClusterNodeClient::Settings settings;
        settings.runType = 1;
        settings.clusterCenterNode = "127.0.0.2:" + std::to_string(centre.server.port());
        settings.clusterCenterNodeKey = "centrekey";
        settings.key = "node\"key";
        settings.adminPort = 1936;
        settings.httpPort = 8080;
        settings.pingPeriodMs = 20;
        settings.retryPeriodMs = 20;
        return settings;
    }

    std::vector<int> localIds() {
        std::vector<int> ids;
        for (const LiveInfo& channel : getLiveInfos()) ids.push_back(channel.id);
        return ids;
    }

    // Fields are built in order of declaration, so the old root is read here before the
    // constructor replaces it.
    std::string previousRoot = rootFolder();
    testsupport::TempFolder root;
    testsupport::FileLiveInfoWriter writer;
    RegisterManager registry{RegisterManager::kExpiryMs, 0};
};

TEST_F(ClusterNodeClientTest, RegistersPingsWithItsChannelsAndCopiesTheCentresChannels) {
    testsupport::LogCapture log;
    // At the node: 1 exists only here, 2 is older than the centre's, 3 has the centre's date.
    useLocalFile("<lives>\n"
                 "    <live id=\"1\" appname=\"live\" livename=\"mine\" createDate=\"2026-01-01 00:00:00\" />\n"
                 "    <live id=\"2\" appname=\"live\" livename=\"old\" createDate=\"2026-01-01 00:00:00\" />\n"
                 "    <live id=\"3\" appname=\"live\" livename=\"c3\" alias=\"local\" createDate=\"2026-02-02 00:00:00\" />\n"
                 "</lives>\n");
    FakeCentre centre;
    centre.set(centre.liveFile,
               "<lives>\n"
               "    <live id=\"2\" appname=\"live\" livename=\"new\" createDate=\"2026-06-01 00:00:00\" />\n"
               "    <live id=\"3\" appname=\"live\" livename=\"c3\" alias=\"centre\" createDate=\"2026-02-02 00:00:00\" />\n"
               "    <live id=\"5\" appname=\"live\" livename=\"c5\" enableHLS=\"true\" createDate=\"2026-03-03 00:00:00\" />\n"
               "</lives>\n");
    centre.set(centre.vodFile, "<vods />");
    RecordingVodCopier vod;
    ClusterNodeClient node(nodeSettings(centre), &writer, registry, nullptr, &vod);
    node.start();

    // Three pings show that registering, the first copy and later pings have all happened.
    ASSERT_TRUE(eventually([&] { return centre.pings >= 3; }));
    node.stop();
    EXPECT_EQ(node.registerId(), 7);

    const std::vector<Request> requests = centre.server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].command, "Register");
    EXPECT_EQ(requests[0].key, "centrekey");
    // The Register body carries the admin and HTTP ports and the node's own key, with its quote
    // escaped.
    EXPECT_EQ(requests[0].body, R"({"protocol":"zlk","commandPort":1936, "httpPort":8080, "key":"node\"key"})");
    EXPECT_EQ(requests[1].command, "Ping");
    // A Ping body is the registration id, a comma, then the node's channels as JSON.
    EXPECT_EQ(requests[1].body.substr(0, 2), "7,");
    std::vector<LiveInfo> pinged;
    ASSERT_TRUE(liveInfosFromJson(requests[1].body.substr(2), pinged));
    // The first ping still lists channels 1, 2 and 3, because the copy from the centre had not yet
    // run.
    EXPECT_EQ(pinged.size(), 3u);  // the node's channels as they were before the copy
    // One copy right after registering; the next only after the copy period.
    EXPECT_EQ(countOf(requests, "DownloadLiveFile"), 1u);
    EXPECT_EQ(countOf(requests, "Register"), 1u);
    ASSERT_EQ(vod.count(), 1u);
    EXPECT_EQ(vod.copies[0], "<vods />");

    // The later pings carry the channels after the copy.
    std::vector<LiveInfo> after;
    // The last ping lists the copied channels 2, 3 and 5, and 5 comes last.
    ASSERT_EQ(requests.back().command, "Ping");
    ASSERT_TRUE(liveInfosFromJson(requests.back().body.substr(2), after));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].id, 5);

    std::vector<LiveInfo> local = getLiveInfos();
    ASSERT_EQ(local.size(), 3u);
    LiveInfo channel;
    // Channel 2 has a later createDate at the centre than at the node, so the centre's name
    // replaces the node's.
    ASSERT_TRUE(findLiveInfoById(2, &channel));
    EXPECT_EQ(channel.livename, "new");
    ASSERT_TRUE(findLiveInfoById(3, &channel));
    EXPECT_EQ(channel.alias, "local");  // same createDate: not updated
    ASSERT_TRUE(findLiveInfoById(5, &channel));
    EXPECT_EQ(channel.livename, "c5");
    EXPECT_TRUE(channel.enableHLS);
    EXPECT_EQ(channel.createDate, "2026-03-03 00:00:00");
    // Channel 1 is not on the centre, so the copy removes it.
    EXPECT_FALSE(findLiveInfoById(1, &channel));
    EXPECT_TRUE(log.contains("Live is added :5"));
    EXPECT_TRUE(log.contains("Live is removed :1"));
    EXPECT_TRUE(log.contains("Live is updated :2"));
    EXPECT_FALSE(log.contains("Live is updated :3"));
    EXPECT_TRUE(log.contains("register successfully. the register id is 7"));
    // The centre key is never written to the log.
    EXPECT_FALSE(log.contains("centrekey"));
}

TEST_F(ClusterNodeClientTest, PingAnsweredErrorRegistersAgain) {
    testsupport::LogCapture log;
    // The second ping, number 1, is answered "error". The node then registers again and gets id 8.
    FakeCentre centre([](int ping) { return Reply(ping == 1 ? "error" : "ok"); });
    ClusterNodeClient node(nodeSettings(centre), &writer, registry, nullptr, nullptr);
    node.start();
    ASSERT_TRUE(eventually([&] { return node.registerId() == 8 && centre.pings >= 3; }));
    node.stop();
    const std::vector<Request> requests = centre.server.requests();
    EXPECT_EQ(countOf(requests, "Register"), 2u);
    std::string lastPing;
    for (const Request& request : requests) {
        if (request.command == "Ping") lastPing = request.body;
    }
    // Pings after the new registration carry id 8.
    EXPECT_EQ(lastPing.substr(0, 2), "8,");
    EXPECT_TRUE(log.contains("WARN the cluster centre does not know registration id 7; registering again"));
    // The new registration copies the configuration again at once.
    EXPECT_EQ(countOf(requests, "DownloadLiveFile"), 2u);
}

TEST_F(ClusterNodeClientTest, CentreLostWhilePingingMeansANewRegistration) {
    testsupport::LogCapture log;
    // The second ping gets no answer at all. This also leads to a new registration, with a
    // different warning.
    FakeCentre centre([](int ping) { return ping == 1 ? std::nullopt : Reply("ok"); });
    ClusterNodeClient node(nodeSettings(centre), &writer, registry, nullptr, nullptr);
    node.start();
    ASSERT_TRUE(eventually([&] { return node.registerId() == 8 && centre.pings >= 3; }));
    node.stop();
    EXPECT_TRUE(log.contains("WARN the cluster centre did not answer the ping of registration 7; registering again"));
    EXPECT_EQ(countOf(centre.server.requests(), "DownloadLiveFile"), 2u);
}

TEST_F(ClusterNodeClientTest, UnreachableCentreIsRetried) {
    testsupport::LogCapture log;
    FakeCentre centre;
    ClusterNodeClient::Settings settings = nodeSettings(centre);
    // The centre is stopped before the node starts, so every Register attempt fails.
    centre.server.stop();
    ClusterNodeClient node(settings, &writer, registry, nullptr, nullptr);
    node.start();
    ASSERT_TRUE(eventually([&] {
        const std::string text = log.text();
        const std::string line = "ERROR cannot register with the cluster centre " + settings.clusterCenterNode +
                                 " (no answer, or its key differs); trying again";
        const size_t first = text.find(line);
        // The same line appears twice only if the node tried again after its first failure.
        return first != std::string::npos && text.find(line, first + 1) != std::string::npos;
    }));
    node.stop();
    // No registration ever succeeded, so the id stays 0.
    EXPECT_EQ(node.registerId(), 0);
}

TEST_F(ClusterNodeClientTest, CentreAddressWithoutColonEndsTheThread) {
    testsupport::LogCapture log;
    ClusterNodeClient::Settings settings;
    settings.runType = 1;
    // The address has no ":port", so the thread logs the error and ends. stop() then returns
    // without any connection having been tried.
    settings.clusterCenterNode = "127.0.0.2";
    ClusterNodeClient node(settings, &writer, registry, nullptr, nullptr);
    node.start();
    node.stop();
    EXPECT_TRUE(log.contains("The info of cluster center node is not correct"));
    EXPECT_FALSE(log.contains("Cluster center server's ip is"));
}

TEST_F(ClusterNodeClientTest, StandAloneAndCentreWithoutACentreAddressSayNothingOfIt) {
    // Run type 0 stands alone and 2 is the centre. With no centre address, neither registers or
    // mentions a cluster centre.
    for (const int runType : {0, 2}) {
        testsupport::LogCapture log;
        ClusterNodeClient::Settings settings;
        settings.runType = runType;
        ClusterNodeClient node(settings, &writer, registry, nullptr, nullptr);
        node.start();
        node.stop();
        EXPECT_FALSE(log.contains("cluster center")) << runType;
        EXPECT_EQ(node.registerId(), 0);
    }
}

TEST_F(ClusterNodeClientTest, CopyOfADamagedCentreFileChangesNothing) {
    useLocalFile("<lives><live id=\"1\" appname=\"live\" livename=\"mine\" /></lives>");
    FakeCentre centre;
    centre.set(centre.liveFile, "<lives><live id=\"2\"");
    ClusterNodeClient node(nodeSettings(centre), &writer, registry, nullptr, nullptr);
    node.start();
    // Two pings mean the copy after registering has run, and the damaged centre file left channel
    // 1 alone.
    ASSERT_TRUE(eventually([&] { return centre.pings >= 2; }));
    node.stop();
    EXPECT_EQ(localIds(), std::vector<int>{1});
}

// A channel with only the app, name and data path set, which is all the pull lookups use here.
LiveInfo channelAt(const std::string& app, const std::string& name, const std::string& datapath = "") {
    LiveInfo channel;
    channel.appname = app;
    channel.livename = name;
    channel.datapath = datapath;
    return channel;
}

// A node record as the centre lists it, with the channel list of its last Ping.
Json::Value nodeRecord(int id, const std::string& ip, int commandPort, const std::string& channelsJson,
                       const std::string& key = "") {
    // The node's last Ping data goes in data, so the centre's node list reports the channels of
    // each node.
    RegisterInfo node;
    node.protocol = "zlk";
    node.id = id;
    node.ip = ip;
    node.commandPort = commandPort;
    node.data = channelsJson;
    node.key = key;
    return node.toJson();
}

TEST_F(ClusterNodeClientTest, PullsFromTheFirstOtherNodeWithTheChannelLive) {
    FakeCentre centre;
    Json::Value nodes(Json::arrayValue);
    const std::string camLive = R"([{"appName":"live","name":"cam","liveStatus":true}])";
    // Id 7 is the node's own registration id, so this record is skipped.
    nodes.append(nodeRecord(7, "10.0.0.7", 1936, camLive));  // the node itself
    nodes.append(nodeRecord(8, "10.0.0.8", 1936, R"([{"appName":"live","name":"cam","liveStatus":false}])"));
    // "CAM" differs in case from "cam", so it does not match.
    nodes.append(nodeRecord(9, "10.0.0.9", 1936, R"([{"appName":"live","name":"CAM","liveStatus":true}])"));
    nodes.append(nodeRecord(0, "", 2936, camLive));  // the centre itself, registered without address
    nodes.append(nodeRecord(10, "10.0.0.10", 1936, camLive));
    centre.set(centre.nodes, toJsonText(nodes));
    FakePullStarter starter;
    ClusterNodeClient node(nodeSettings(centre), &writer, registry, &starter, nullptr);
    node.start();
    ASSERT_TRUE(eventually([&] { return node.registerId() == 7; }));

    std::string url;
    ASSERT_TRUE(node.findPullSource(channelAt("live", "cam"), url));
    // Through the centre's address and the centre's RTMP port (its admin port minus 1).
    EXPECT_EQ(url, "rtmp://127.0.0.2:" + std::to_string(centre.server.port() - 1) + "/live/cam");
    // No record lists "other" as live, so no source is found.
    EXPECT_FALSE(node.findPullSource(channelAt("live", "other"), url));

    // One pull; the next player of the channel gets its stream. (Players asking at the same time are
    // made to take turns by the stream-creation gate, which calls this.)
    EXPECT_TRUE(node.pullFromNode(channelAt("live", "cam", "/srv/media")));
    EXPECT_TRUE(node.pullFromNode(channelAt("live", "cam", "/srv/media")));
    node.stop();
    // The second pullFromNode found the pull registered by the first, so only one pull started.
    EXPECT_EQ(starter.starts, 1);
    EXPECT_EQ(starter.url, url);
    // The data folder is the channel's datapath followed by "/app/name".
    EXPECT_EQ(starter.dataFolder, "/srv/media/live/cam");
    EXPECT_TRUE(node.pullFromNode(channelAt("live", "other")));  // found registered, not pulled again
    EXPECT_EQ(starter.starts, 1);
}

// Run type 2 is the centre. It looks in its own registry instead of asking a centre for the node
// list.
TEST_F(ClusterNodeClientTest, CentreFindsNodesInItsRegistry) {
    const std::string camLive = R"([{"appName":"live","name":"cam","liveStatus":true}])";
    auto node = std::make_unique<RegisterInfo>();
    node->protocol = "zlk";
    node->ip = "10.0.0.21";
    node->commandPort = 1936;
    node->data = camLive;
    registry.registerInfo(std::move(node));
    ClusterNodeClient::Settings settings;
    settings.runType = 2;
    FakePullStarter starter;
    ClusterNodeClient centre(settings, &writer, registry, &starter, nullptr);
    std::string url;
    ASSERT_TRUE(centre.findPullSource(channelAt("live", "cam"), url));
    // Port 1935 is the node's command port, 1936, minus 1.
    EXPECT_EQ(url, "rtmp://10.0.0.21:1935/live/cam");
    EXPECT_TRUE(centre.pullFromNode(channelAt("live", "cam")));
    // An empty datapath falls back to the root folder's data folder.
    EXPECT_EQ(starter.dataFolder, root.path() + "data/live/cam");

    settings.runType = 0;  // stand-alone: no node list at all
    ClusterNodeClient alone(settings, &writer, registry, &starter, nullptr);
    EXPECT_FALSE(alone.findPullSource(channelAt("live", "cam"), url));
}

TEST_F(ClusterNodeClientTest, VodFileIsLookedUpOnTheOtherNodesOnly) {
    std::atomic<int> selfAsked{0};
    CommandChannelTestServer self([&](const Request&) { ++selfAsked; return Reply("1"); }, "127.0.0.3", true);
    CommandChannelTestServer without([](const Request&) { return Reply("0"); }, "127.0.0.4", true);
    CommandChannelTestServer silent([](const Request&) { return std::nullopt; }, "127.0.0.5", true);
    CommandChannelTestServer with([](const Request& r) { return Reply(r.key == "k6" ? "1" : "0"); }, "127.0.0.6", true);
    FakeCentre centre;
    Json::Value nodes(Json::arrayValue);
    // Id 7 is the asking node's own id, so this server must never be asked.
    nodes.append(nodeRecord(7, "127.0.0.3", self.port(), "", "k3"));
    nodes.append(nodeRecord(8, "127.0.0.4", without.port(), "", "k4"));
    nodes.append(nodeRecord(9, "127.0.0.5", silent.port(), "", "k5"));
    nodes.append(nodeRecord(10, "127.0.0.6", with.port(), "", "k6"));
    centre.set(centre.nodes, toJsonText(nodes));
    ClusterNodeClient node(nodeSettings(centre), &writer, registry, nullptr, nullptr);
    node.start();
    ASSERT_TRUE(eventually([&] { return node.registerId() == 7; }));

    RegisterInfo found;
    ASSERT_TRUE(node.queryVodFileExist("vod", "movie.mp4", found));
    node.stop();
    // Id 8 answered "0" and id 9 did not answer, so the search goes on to id 10.
    EXPECT_EQ(found.id, 10);
    EXPECT_EQ(found.ip, "127.0.0.6");
    EXPECT_EQ(selfAsked, 0);
    ASSERT_EQ(without.requests().size(), 1u);
    EXPECT_EQ(without.requests()[0].command, "QueryVodFileExist");
    // The app and the file name are joined by '^'. Each request is sent with the key of the node
    // it goes to.
    EXPECT_EQ(without.requests()[0].body, "vod^movie.mp4");
    EXPECT_EQ(without.requests()[0].key, "k4");
}

}  // namespace
