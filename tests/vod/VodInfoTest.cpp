// conf/vodinfo.xml: the store's reading, the JSON forms, the writers' exact output and the copy of a
// cluster centre's applications.
#include "vod/VodInfo.h"

#include "server/config/LiveInfoWriter.h"
#include "server/core/RootFolder.h"
#include "server/remote/ClusterNodeClient.h"
#include "server/remote/RegisterManager.h"
#include "tests/support/CommandChannelTestServer.h"
#include "tests/support/FileLiveInfoWriter.h"
#include "tests/support/Eventually.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempFolder.h"
#include "vod/VodClusterCopier.h"
#include "vod/VodInfoWriter.h"
#include "vod/VodServices.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::readWholeFile;
using testsupport::writeWholeFile;

class VodInfoTest : public ::testing::Test {
protected:
    VodInfoTest() {
        ::mkdir(folder.file("conf").c_str(), 0755);
        setRootFolder(folder.path());
    }
    void useFile(const std::string& text) {
        writeWholeFile(path(), text);
        VodInfo::load();
    }
    std::string path() { return folder.file("conf/vodinfo.xml"); }
    // The file with every createDate value replaced by "*".
    std::string fileWithoutDates() {
        std::string text = readWholeFile(path());
        for (size_t at = text.find("createDate=\""); at != std::string::npos; at = text.find("createDate=\"", at + 1)) {
            const size_t start = at + 12;
            text.replace(start, text.find('"', start) - start, "*");
        }
        return text;
    }

    testsupport::TempFolder folder;
    VodInfoWriter writer;
};

TEST_F(VodInfoTest, StoreReadsApplicationsAfterTheFirstVodAndTheServedEndings) {
    useFile(R"(<vods>
  <vod id="3" appname="vod" datapath="/media" alias="Films" sso="true" createDate="2026-01-02 03:04:05">
    <output name="sd" width="640" height="360"/>
  </vod>
  <format type=".flv;.mp4;"/>
  <vod id="4" appname="Second" createDate="x"/>
  <other appname="no id"/>
</vods>)");
    const std::vector<VodInfo> list = VodInfo::getVodInfos();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, 3);
    EXPECT_EQ(list[0].datapath, "/media");
    EXPECT_EQ(list[0].alias, "Films");
    EXPECT_TRUE(list[0].sso);
    EXPECT_FALSE(list[0].enableAdv);
    ASSERT_EQ(list[0].getOutputs().size(), 1u);
    EXPECT_EQ(list[0].getOutputs()[0].width, 640);
    EXPECT_EQ(list[0].getOutputs()[0].frameRate, 25) << "absent output attributes keep their defaults";
    EXPECT_EQ(list[1].appname, "Second");
    EXPECT_FALSE(list[1].sso);
    EXPECT_TRUE(list[1].getOutputs().empty());
    EXPECT_EQ(VodInfo::getSupportedFormats(), (std::vector<std::string>{".flv", ".mp4", ""}));

    VodInfo found;
    EXPECT_TRUE(VodInfo::findByName("Second", found));
    EXPECT_EQ(found.id, 4);
    EXPECT_FALSE(VodInfo::findByName("second", found)) << "names are compared exactly";

    useFile("<vods><vod id=\"1\" appname=\"a\"/></vods>");
    EXPECT_EQ(VodInfo::getSupportedFormats(), VodInfo::defaultFormats());
    EXPECT_EQ(VodInfo::defaultFormats(),
              (std::vector<std::string>{".flv", ".mp4", ".asf", ".avi", ".wmv", ".rmvb", ".mpg", ".ifox", ".mkv"}));
    useFile("not xml");
    EXPECT_TRUE(VodInfo::getVodInfos().empty());
    EXPECT_EQ(VodInfo::getSupportedFormats(), VodInfo::defaultFormats());
}

// The VOD path helpers' catalog finds an application in the store as its list does: the first of the
// name, its folder as written, none for a name that differs in case.
TEST_F(VodInfoTest, CatalogFindsTheFirstApplicationOfANameAsTheListHasIt) {
    useFile(R"(<vods>
  <vod id="1" appname="vod" datapath="/media/one" alias="Films" createDate="2026-01-02 03:04:05"/>
  <vod id="2" appname="vod" datapath="/media/two"/>
  <vod id="3" appname="Other"/>
</vods>)");
    const VodServices services;
    const VodCatalog& catalog = services;
    for (const char* name : {"vod", "Other", "other", "missing"}) {
        VodCatalog::Application listed;
        bool inList = false;
        for (const VodCatalog::Application& application : catalog.applications()) {
            if (application.name != name) continue;
            listed = application;
            inList = true;
            break;
        }
        VodCatalog::Application found{"unchanged", "unchanged"};
        EXPECT_EQ(catalog.firstApplicationNamed(name, &found), inList) << name;
        if (!inList) continue;
        EXPECT_EQ(found.name, listed.name) << name;
        EXPECT_EQ(found.dataPath, listed.dataPath) << name;
    }
    VodCatalog::Application first;
    ASSERT_TRUE(catalog.firstApplicationNamed("vod", &first));
    EXPECT_EQ(first.dataPath, "/media/one");
}

TEST_F(VodInfoTest, DefaultFileServesTheApplicationVodFromTheDataFolder) {
    useFile(readWholeFile(testsupport::sourceTree() + "conf/vodinfo.xml"));
    VodInfo application;
    ASSERT_TRUE(VodInfo::findByName("vod", application));
    EXPECT_EQ(application.datapath, "") << "the default folder: data/vod/ of the program folder";
    EXPECT_FALSE(application.sso);
    EXPECT_EQ(VodInfo::getSupportedFormats(), VodInfo::defaultFormats());
}

TEST_F(VodInfoTest, JsonFormsListTheApplicationAndRequestsAreTypeChecked) {
    VodInfo record;
    record.id = 5;
    record.appname = "vod";
    record.alias = "\"quoted\"";
    record.createDate = "2026-01-02 03:04:05";
    record.sso = true;
    EXPECT_EQ(VodInfo::toJsonArray({record}),
              "[{\"alias\":\"\\\"quoted\\\"\",\"appName\":\"vod\",\"createdDate\":\"2026-01-02 03:04:05\","
              "\"dataPath\":\"\",\"id\":5,\"outputs\":null}]\n");
    EXPECT_EQ(VodInfo::toJsonArray({}), "null\n");

    VodInfo read;
    ASSERT_TRUE(read.fromJson(R"({"appName":"films","alias":"F","dataPath":"/d","createdDate":"c","sso":true,)"
                              R"("enableAdv":true,"id":9,"outputs":[{"name":"hd","width":1280,"height":720,"channel":1}]})"));
    EXPECT_EQ(read.appname, "films");
    EXPECT_TRUE(read.enableAdv);
    EXPECT_EQ(read.id, 9);
    ASSERT_EQ(read.outputs.size(), 1u);
    EXPECT_EQ(read.outputs[0].width, 1280);
    EXPECT_EQ(read.outputs[0].channel, 2) << "the channel count is always 2";
    EXPECT_EQ(VodInfo::toJsonValue(read)["outputs"][0]["height"].asInt(), 720);

    for (const char* bad : {"not json", "[1]", R"({"id":"nine"})", R"({"outputs":[1]})", R"({"sso":"yes"})"}) {
        VodInfo unchanged = read;
        EXPECT_FALSE(unchanged.fromJson(bad)) << bad;
        EXPECT_EQ(unchanged.appname, "films") << bad;
        EXPECT_EQ(unchanged.outputs.size(), 1u) << bad;
    }
}

TEST_F(VodInfoTest, WritersChangeTheFileInPlaceWithTheirAttributeOrders) {
    useFile("<vods>\n    <format type=\".flv\" />\n</vods>\n");
    VodInfo record;
    record.appname = "vod";
    record.datapath = "/films";
    record.alias = "A & B";
    record.sso = true;
    OutputStreamEntry output;
    output.name = "sd";
    output.width = 640;
    output.height = 360;
    output.frameRate = 25;
    output.vBitRate = 800000;
    output.gop = 50;
    output.sampleRate = 44100;
    output.aBitRate = 64000;
    record.outputs = {output};
    writer.addVodInfo(record);
    EXPECT_EQ(fileWithoutDates(),
              "<vods>\n    <format type=\".flv\" />\n"
              "    <vod id=\"2\" appname=\"vod\" datapath=\"/films\" alias=\"A &amp; B\" sso=\"true\" enableAdv=\"false\" "
              "createDate=\"*\">\n"
              "        <output name=\"sd\" vTransfer=\"false\" height=\"360\" width=\"640\" frameRate=\"25\" "
              "vBitRate=\"800000\" gop=\"50\" aTransfer=\"false\" sampleRate=\"44100\" channel=\"2\" aBitRate=\"64000\" />\n"
              "    </vod>\n</vods>\n");
    ASSERT_EQ(VodInfo::getVodInfos().size(), 1u) << "the store is read again";
    EXPECT_EQ(VodInfo::getVodInfos()[0].createDate.size(), 19u);

    record.id = 2;
    record.appname = "films";
    record.sso = false;
    record.enableAdv = true;
    writer.editVodInfo(record);
    EXPECT_EQ(fileWithoutDates(),
              "<vods>\n    <format type=\".flv\" />\n"
              "    <vod id=\"2\" appname=\"films\" datapath=\"/films\" alias=\"A &amp; B\" sso=\"false\" enableAdv=\"true\" "
              "createDate=\"*\">\n"
              "        <output name=\"sd\" vTransfer=\"false\" width=\"640\" height=\"360\" frameRate=\"25\" "
              "vBitRate=\"800000\" gop=\"50\" aTransfer=\"false\" sampleRate=\"44100\" channel=\"2\" aBitRate=\"64000\" />\n"
              "    </vod>\n</vods>\n");

    record.id = 7;
    writer.adoptVodInfo(record);  // a copy keeps its own id
    record.outputs.clear();
    writer.addVodInfo(record);
    EXPECT_EQ(VodInfo::getVodInfos().back().id, 8) << "one more than the largest id";
    writer.setSupportedVodFormat(".mp4;.flv");
    EXPECT_EQ(VodInfo::getSupportedFormats(), (std::vector<std::string>{".mp4", ".flv"}));

    VodInfo gone;
    gone.id = 2;
    writer.delVodInfo(gone);
    const std::vector<VodInfo> left = VodInfo::getVodInfos();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, 7);
    EXPECT_EQ(left[1].id, 8);
}

// A damaged file holds applications the store could not read: a change written over it would lose them.
TEST_F(VodInfoTest, WritersStartAMissingFileAndLeaveADamagedOneAsItIs) {
    VodInfo record;
    record.appname = "first";
    EXPECT_TRUE(writer.addVodInfo(record));
    ASSERT_EQ(VodInfo::getVodInfos().size(), 1u);
    EXPECT_EQ(VodInfo::getVodInfos()[0].id, 2) << "the first application ever added gets id 2";
    EXPECT_TRUE(writer.setSupportedVodFormat(".flv"));
    EXPECT_NE(readWholeFile(path()).find("<format type=\".flv\" />"), std::string::npos);

    useFile("<vods><vod id=\"1\"");
    record.id = 1;
    EXPECT_FALSE(writer.addVodInfo(record));
    EXPECT_FALSE(writer.adoptVodInfo(record));
    EXPECT_FALSE(writer.editVodInfo(record));
    EXPECT_FALSE(writer.delVodInfo(record));
    EXPECT_FALSE(writer.setSupportedVodFormat(".flv"));
    EXPECT_EQ(readWholeFile(path()), "<vods><vod id=\"1\"");
    EXPECT_NE(::access((path() + ".bak").c_str(), F_OK), 0);
    EXPECT_TRUE(VodInfo::getVodInfos().empty());
}

// The centre side of a node's commands on a loopback address that is not 127.0.0.1, so that the key
// travels as it does to a remote centre.
struct FakeCentre {
    testsupport::CommandChannelTestServer server{
        [this](const testsupport::CommandChannelTestServer::Request& request) -> std::optional<std::string> {
            if (request.command == "Register") return std::string("3");
            if (request.command == "Ping") return std::string("ok");
            if (request.command == "DownloadLiveFile") return std::string("<lives />");
            if (request.command == "DownloadVodFile") {
                ++vodCopies;
                std::lock_guard<std::mutex> lock(mutex);
                return vodFile;
            }
            return std::nullopt;
        },
        "127.0.0.2", true};
    std::atomic<int> vodCopies{0};
    std::mutex mutex;
    std::string vodFile;
};

TEST_F(VodInfoTest, ClusterCopyAddsTheCentresApplicationsOnceWithTheirIdsAndDates) {
    useFile("<vods>\n"
            "    <vod id=\"1\" appname=\"mine\" createDate=\"2026-01-01 00:00:00\" />\n"
            "    <vod id=\"4\" appname=\"old\" createDate=\"2026-01-01 00:00:00\" />\n"
            "</vods>\n");
    FakeCentre centre;
    centre.vodFile = "<vods>\n"
                     "    <vod id=\"4\" appname=\"renamed\" createDate=\"2026-05-05 00:00:00\" />\n"
                     "    <format type=\".flv\" />\n"
                     "    <vod id=\"9\" appname=\"films\" datapath=\"/f\" createDate=\"2026-03-03 00:00:00\" />\n"
                     "</vods>\n";
    ClusterNodeClient::Settings settings;
    settings.runType = 1;
    settings.clusterCenterNode = "127.0.0.2:" + std::to_string(centre.server.port());
    settings.clusterCenterNodeKey = "centrekey";
    settings.pingPeriodMs = 10;
    settings.copyPeriodMs = 10;
    testsupport::FileLiveInfoWriter liveWriter;
    RegisterManager registry{RegisterManager::kExpiryMs, 0};
    VodClusterCopier copier(writer);
    ClusterNodeClient node(settings, &liveWriter, registry, nullptr, &copier);
    node.start();
    ASSERT_TRUE(testsupport::eventually([&] { return centre.vodCopies >= 4; }));
    node.stop();

    const std::vector<VodInfo> list = VodInfo::getVodInfos();
    ASSERT_EQ(list.size(), 2u) << readWholeFile(path());
    EXPECT_EQ(list[0].id, 4);
    EXPECT_EQ(list[0].appname, "renamed");
    EXPECT_EQ(list[0].createDate, "2026-05-05 00:00:00") << "the update takes the centre's date";
    EXPECT_EQ(list[1].id, 9);
    EXPECT_EQ(list[1].appname, "films");
    EXPECT_EQ(list[1].createDate, "2026-03-03 00:00:00");
}

}  // namespace
