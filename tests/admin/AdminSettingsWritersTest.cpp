// The writers of conf/security.xml and conf/startup.xml on files that are missing, damaged or lack what
// they write; and every command that rewrites a settings file, on a file that does not parse: it answers
// its failure and the file stays byte for byte as it was, whether the file was broken when the server
// read it or broke afterwards, and the log says where it fails.
#include "admin/AdminHandler.h"
#include "admin/AdminServices.h"
#include "server/config/LiveInfoStore.h"
#include "server/config/ServerStartupInfo.h"
#include "server/core/RootFolder.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "vod/VodInfo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::readWholeFile;
using testsupport::writeWholeFile;

class AdminSettingsWriters : public testing::Test {
protected:
    void SetUp() override {
        previousRoot_ = rootFolder();
        setRootFolder(folder_.path());
        ::mkdir(folder_.file("conf").c_str(), 0755);
        previousServices_ = adminServices();
        AdminServices services;
        services.settings = &running_;
        installAdminServices(services);
    }
    void TearDown() override {
        installAdminServices(previousServices_);
        setRootFolder(previousRoot_);
        readStores();
    }
    static void readStores() {
        loadLiveInfos();
        VodInfo::load();
    }
    std::string security() const { return readWholeFile(folder_.file("conf/security.xml")); }
    std::string startup() const { return readWholeFile(folder_.file("conf/startup.xml")); }

    testsupport::TempFolder folder_;
    std::string previousRoot_;
    ServerStartupInfo running_;
    AdminServices previousServices_;
    AdminHandler handler_;
};

mode_t modeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0;
}

}  // namespace

TEST_F(AdminSettingsWriters, SecuritySectionsAreCreatedAsNeededAndKeepTheirNeighbours) {
    // No file: a security root with the one section.
    EXPECT_TRUE(handler_.setCrossDomainAccessInfo(false, "a.example"));
    EXPECT_NE(security().find("<security>"), std::string::npos);
    EXPECT_NE(security().find("<cross-domain-access allow=\"false\" domain=\"a.example\" />"), std::string::npos);
    EXPECT_EQ(modeOf(folder_.file("conf/security.xml")), 0600u);
    EXPECT_EQ(handler_.getSSOConfiguration(), "{\"url\":\"\",\"headerName\":\"\"}");

    // Another section joins it; an existing attribute keeps its place, whatever the root is called.
    writeWholeFile(folder_.file("conf/security.xml"),
                   "<settings><!-- kept --><sso headerName=\"X-Old\" url=\"http://old\" extra=\"1\" />"
                   "<access-policy allowIP=\"true\" domains=\"d\" /></settings>");
    EXPECT_TRUE(handler_.setSSOConfiguration("http://new", "X-Token"));
    EXPECT_TRUE(handler_.setCrossDomainAccessInfo(true, "b.example"));
    const std::string text = security();
    EXPECT_NE(text.find("<!-- kept -->"), std::string::npos) << text;
    EXPECT_NE(text.find("<sso headerName=\"X-Token\" url=\"http://new\" extra=\"1\" />"), std::string::npos) << text;
    EXPECT_NE(text.find("<access-policy allowIP=\"true\" domains=\"d\" />"), std::string::npos) << text;
    EXPECT_NE(text.find("<cross-domain-access allow=\"true\" domain=\"b.example\" />"), std::string::npos) << text;
    EXPECT_EQ(handler_.getSSOConfiguration(), "{\"headerName\":\"X-Token\",\"url\":\"http://new\"}\n");
    EXPECT_EQ(handler_.getAccessPolicyInfo(), "{\"allowIP\":true,\"domains\":\"d\"}\n");

    // A flag other than "true" reads false; a missing attribute reads empty.
    writeWholeFile(folder_.file("conf/security.xml"), "<security><access-policy allowIP=\"TRUE\" /></security>");
    EXPECT_EQ(handler_.getAccessPolicyInfo(), "{\"allowIP\":false,\"domains\":\"\"}\n");
}

// A damaged file holds rules that could not be read: a section written over it would lose them, and the
// running rules stay as they are.
TEST_F(AdminSettingsWriters, ADamagedSecurityFileIsReadAsDefaultsAndLeftAsItIs) {
    writeWholeFile(folder_.file("conf/security.xml"), "<security><sso url=");
    running_.setAccessPolicy(false, "old");
    EXPECT_EQ(handler_.getSSOConfiguration(), "{\"url\":\"\",\"headerName\":\"\"}");
    EXPECT_FALSE(handler_.setAccessPolicyInfo(true, "x"));
    EXPECT_EQ(security(), "<security><sso url=");
    EXPECT_NE(::access(folder_.file("conf/security.xml.bak").c_str(), F_OK), 0);
    EXPECT_FALSE(running_.getAccessPolicy().allow);
    EXPECT_EQ(running_.getAccessPolicy().domains, "old");
}

// A file that cannot be saved: the command answers its failure ("0", as for a body that does not read),
// and neither the file nor the running filters change.
TEST_F(AdminSettingsWriters, AFailedSaveAnswersZeroAndChangesNothing) {
    const std::string before = "<security><cross-domain-access allow=\"true\" domain=\"old\" /></security>";
    writeWholeFile(folder_.file("conf/security.xml"), before);
    running_.setCrossDomainAccess(true, "old");
    running_.setAccessPolicy(true, "old");
    const auto run = [](const char* command, const char* body) {
        return AdminHandler().dispatch(nullptr, command, body, false, true);
    };
    {
        testsupport::FileSizeLimit full(4);
        EXPECT_EQ(run("SetCrossDomainAccessInfo", R"({"allow":false,"domain":"new"})"), "0");
        EXPECT_EQ(run("SetAccessPolicyInfo", R"({"allowIP":false,"domains":"new"})"), "0");
        EXPECT_EQ(run("SetSSOConfiguration", R"({"url":"http://new","headerName":"X"})"), "0");
    }
    EXPECT_EQ(security(), before);
    EXPECT_TRUE(running_.getCrossDomainAccess().allow);
    EXPECT_EQ(running_.getCrossDomainAccess().domains, "old");
    EXPECT_TRUE(running_.getAccessPolicy().allow);
    EXPECT_EQ(running_.getAccessPolicy().domains, "old");

    EXPECT_EQ(run("SetCrossDomainAccessInfo", R"({"allow":false,"domain":"new"})"), "ok");
    EXPECT_FALSE(running_.getCrossDomainAccess().allow);
    EXPECT_EQ(running_.getCrossDomainAccess().domains, "new");
}

TEST_F(AdminSettingsWriters, StartupSettingsRewriteOnlyTheirElements) {
    writeWholeFile(folder_.file("conf/startup.xml"),
                   "<startup><port>1935</port><http_port>8080</http_port><rtsp_port /><key>k</key>"
                   "<video enable=\"false\"><imgs><img type=\"jpg\" size=\"300x200\" /></imgs><other /></video></startup>");
    ServerStartupInfo info;
    ASSERT_TRUE(info.fromJsonText("{\"port\":2000,\"rtsp_port\":2554,\"p2p_port\":7000,\"http_port\":1,"
                                  "\"thumb_enable\":true,\"thumb\":[{\"type\":\"png\",\"size\":\"64x48\"},"
                                  "{\"type\":\"jpg\",\"size\":\"32x24\"}]}"));
    EXPECT_TRUE(handler_.setStartupInfo(info));
    const std::string text = startup();
    EXPECT_NE(text.find("<port>2000</port>"), std::string::npos) << text;
    EXPECT_NE(text.find("<rtsp_port>2554</rtsp_port>"), std::string::npos) << text;  // an empty element gets the value
    EXPECT_EQ(text.find("p2p_port"), std::string::npos) << "a missing element is not created";
    EXPECT_NE(text.find("<http_port>8080</http_port>"), std::string::npos) << "http_port is not written";
    EXPECT_NE(text.find("<key>k</key>"), std::string::npos);
    EXPECT_NE(text.find("<video enable=\"true\">"), std::string::npos);
    EXPECT_NE(text.find("<other />"), std::string::npos);
    EXPECT_NE(text.find("<img type=\"png\" size=\"64x48\" />"), std::string::npos);
    EXPECT_NE(text.find("<img type=\"jpg\" size=\"32x24\" />"), std::string::npos);
    EXPECT_EQ(text.find("300x200"), std::string::npos);
    EXPECT_EQ(modeOf(folder_.file("conf/startup.xml")), 0600u);

    // Without a video element the thumbnails are left out; an empty list leaves an empty imgs.
    writeWholeFile(folder_.file("conf/startup.xml"), "<startup><port>1</port></startup>");
    EXPECT_TRUE(handler_.setStartupInfo(info));
    EXPECT_EQ(startup().find("video"), std::string::npos);
    writeWholeFile(folder_.file("conf/startup.xml"), "<startup><video enable=\"true\" /></startup>");
    ServerStartupInfo noThumbs;
    ASSERT_TRUE(noThumbs.fromJsonText("{\"thumb\":[]}"));
    EXPECT_TRUE(handler_.setStartupInfo(noThumbs));
    EXPECT_NE(startup().find("<video enable=\"false\">"), std::string::npos) << startup();
    EXPECT_NE(startup().find("<imgs />"), std::string::npos) << startup();
}

TEST_F(AdminSettingsWriters, AnUnreadableStartupFileIsLeftAlone) {
    ServerStartupInfo info;
    EXPECT_FALSE(handler_.setStartupInfo(info));
    EXPECT_NE(::access(folder_.file("conf/startup.xml").c_str(), F_OK), 0) << "no file is made";
    writeWholeFile(folder_.file("conf/startup.xml"), "<startup><port>1935</port>");
    EXPECT_FALSE(handler_.setStartupInfo(info));
    EXPECT_EQ(startup(), "<startup><port>1935</port>");
}

namespace {

// Each file as the server can read it, and with one quote missing on its second line.
struct SettingsFile {
    const char* name;
    const char* good;
    const char* broken;
};
const SettingsFile kLive{"liveinfo.xml", "<lives>\n<live id=\"1\" appname=\"live\" livename=\"stream\" />\n</lives>\n",
                         "<lives>\n<live id=\"1\" appname=\"live livename=\"stream\" />\n</lives>\n"};
const SettingsFile kVod{"vodinfo.xml", "<vods>\n<vod id=\"2\" appname=\"vod\" datapath=\"\" />\n</vods>\n",
                        "<vods>\n<vod id=\"2\" appname=\"vod datapath=\"\" />\n</vods>\n"};
const SettingsFile kSecurity{"security.xml", "<security>\n<sso url=\"http://sso\" headerName=\"X\" />\n</security>\n",
                             "<security>\n<sso url=\"http://sso headerName=\"X\" />\n</security>\n"};
const SettingsFile kStartup{"startup.xml", "<startup>\n<video enable=\"true\" />\n<port>1935</port>\n</startup>\n",
                            "<startup>\n<video enable=\"true />\n<port>1935</port>\n</startup>\n"};

}  // namespace

TEST_F(AdminSettingsWriters, EveryRewriteOfABrokenFileAnswersItsFailureAndLeavesTheFile) {
    const struct {
        const SettingsFile& file;
        const char* command;
        const char* body;
        const char* failure;  // the command's reply when its file cannot be written
    } cases[] = {
        {kLive, "AddLive", R"({"appName":"live","name":"news","push":true})", "error"},
        {kLive, "EditLive", R"({"id":1,"appName":"live","name":"stream","alias":"x"})", "error"},
        {kLive, "DelLive", R"({"id":1})", "error"},
        {kVod, "AddVod", R"({"appName":"rec","dataPath":"","alias":"R"})", "error"},
        {kVod, "EditVod", R"({"id":2,"appName":"vod","dataPath":"","alias":"V"})", "error"},
        {kVod, "DelVod", R"({"id":2})", "error"},
        {kVod, "SetSupportedVodFormat", ".flv;.mp4", "error"},
        {kSecurity, "SetCrossDomainAccessInfo", R"({"allow":true,"domain":"d"})", "0"},
        {kSecurity, "SetAccessPolicyInfo", R"({"allowIP":true,"domains":"d"})", "0"},
        {kSecurity, "SetSSOConfiguration", R"({"url":"http://new","headerName":"Y"})", "0"},
        {kStartup, "SetStartupInfo", R"({"port":2000})", "error"},
    };
    for (const auto& c : cases) {
        const std::string path = folder_.file(std::string("conf/") + c.file.name);
        // Broken when the server read it (the stores are empty), or broken after the stores read it.
        for (const bool brokenWhenRead : {true, false}) {
            SCOPED_TRACE(std::string(c.command) + (brokenWhenRead ? ", broken when read" : ", broken afterwards"));
            writeWholeFile(path, brokenWhenRead ? c.file.broken : c.file.good);
            readStores();
            writeWholeFile(path, c.file.broken);
            testsupport::LogCapture log;
            EXPECT_EQ(AdminHandler().dispatch(nullptr, c.command, c.body, false, true), c.failure);
            EXPECT_EQ(readWholeFile(path), c.file.broken);
            EXPECT_NE(::access((path + ".bak").c_str(), F_OK), 0);
            // When the command got as far as the file, it says why it left it.
            if (!brokenWhenRead) {
                EXPECT_TRUE(log.contains("settings file " + path + " does not parse (line 2, column ")) << log.text();
                EXPECT_TRUE(log.contains(": the change is refused and the file is not written")) << log.text();
            }

            // Once mended, the same command rewrites the file.
            writeWholeFile(path, c.file.good);
            readStores();
            EXPECT_NE(AdminHandler().dispatch(nullptr, c.command, c.body, false, true), c.failure);
            EXPECT_NE(readWholeFile(path), c.file.good);
            ::unlink(path.c_str());
        }
    }
}
