// Cluster views through the admin ports of built zelkhub servers: a server's own entry shows the
// channel ffmpeg publishes, and a node registers with its centre, copies its channels, shows what is
// published on it and answers what the centre forwards to it.
#include "common/JsonText.h"
#include "server/remote/RegisterInfo.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/AdminPortClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

std::vector<std::string> publishCommand(const std::string& url, int seconds) {
    const std::string duration = std::to_string(seconds);
    return {"ffmpeg", "-hide_banner", "-loglevel", "warning", "-nostdin", "-re", "-f", "lavfi", "-i",
            "testsrc=size=160x120:rate=25:duration=" + duration, "-c:v", "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p", "-g", "25", "-f", "flv", url};
}

std::vector<RegisterInfo> clusterView(const RtmpTestServer& server) {
    std::vector<RegisterInfo> entries;
    registerInfosFromJson(testsupport::adminRequest(server.adminPort(), "QueryClusterNodesInfo").value_or(""), entries);
    return entries;
}

// The channel app/name of a registration's channel list; a null value when it is not there.
Json::Value channelIn(const RegisterInfo& entry, const std::string& name) {
    Json::Value channels;
    if (!parseJsonText(entry.data, channels) || !channels.isArray()) return Json::Value();
    for (const Json::Value& channel : channels) {
        if (channel["appName"].asString() == "live" && channel["name"].asString() == name) return channel;
    }
    return Json::Value();
}

// The entry of the server itself (id 0) or of the node registered from `commandPort`.
RegisterInfo entryOf(const std::vector<RegisterInfo>& entries, int id, int commandPort = 0) {
    for (const RegisterInfo& entry : entries) {
        if (entry.id == id && (commandPort == 0 || entry.commandPort == commandPort)) return entry;
    }
    return RegisterInfo();
}

bool liveIn(const RtmpTestServer& server, int id, int commandPort, const std::string& name, std::string* ip = nullptr) {
    const Json::Value channel = channelIn(entryOf(clusterView(server), id, commandPort), name);
    if (ip != nullptr) *ip = channel["ip"].asString();
    return channel["liveStatus"].asBool();
}

}  // namespace

TEST(AdminClusterEndToEnd, TheServersOwnEntryShowsAPublishedChannelLiveWithItsPublisher) {
    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_FALSE(liveIn(server, 0, 0, "stream"));
    SpawnedProgram publisher(publishCommand(server.url("live/stream"), 4), server.file("publish.out"),
                             server.file("publish.err"));
    std::string ip;
    ASSERT_TRUE(eventually([&] { return liveIn(server, 0, 0, "stream", &ip); }, std::chrono::seconds(60)))
        << server.log();
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_FALSE(liveIn(server, 0, 0, "second"));
    EXPECT_EQ(publisher.wait(60000), 0) << readWholeFile(server.file("publish.err"));
    EXPECT_TRUE(eventually([&] { return !liveIn(server, 0, 0, "stream"); }, std::chrono::seconds(60)));
}

TEST(AdminClusterEndToEnd, ANodeRegistersCopiesTheCentresChannelsAndShowsWhatIsPublishedOnIt) {
    RtmpTestServer::Options centreOptions = RtmpTestServer::clusterCentre();
    centreOptions.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"centreonly\" createDate=\"2024-01-01\" />";
    RtmpTestServer centre(centreOptions);
    ASSERT_TRUE(centre.started()) << centre.log();

    RtmpTestServer node(centre.clusterNode());
    ASSERT_TRUE(node.started()) << node.log();

    // The node registers at 127.0.0.1 with its own admin port and key.
    RegisterInfo registered;
    ASSERT_TRUE(eventually([&] {
        registered = entryOf(clusterView(centre), 1, node.adminPort());
        return registered.id == 1;
    }, std::chrono::seconds(60))) << node.log();
    EXPECT_EQ(registered.protocol, "zlk");
    EXPECT_EQ(registered.ip, "127.0.0.1");
    EXPECT_EQ(registered.key, "node-key");
    EXPECT_TRUE(eventually([&] {
        return readWholeFile(node.file("conf/liveinfo.xml")).find("centreonly") != std::string::npos;
    }, std::chrono::seconds(60))) << node.log();

    // A channel published on the node shows live in the centre's view within two pings.
    SpawnedProgram publisher(publishCommand(node.url("live/stream"), 30), node.file("publish.out"),
                             node.file("publish.err"));
    std::string ip;
    EXPECT_TRUE(eventually([&] { return liveIn(centre, 1, node.adminPort(), "stream", &ip); }, std::chrono::seconds(60)))
        << node.log();
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_FALSE(liveIn(centre, 0, 0, "stream")) << "not on the centre itself";

    // What the centre forwards by the node's id, the node answers.
    Json::Value settings;
    ASSERT_TRUE(parseJsonText(testsupport::adminRequest(centre.adminPort(), "GetStartupInfo", "1").value_or(""), settings));
    EXPECT_EQ(settings["port"].asInt(), node.port());
    publisher.signal(SIGTERM);
}
