// The writers of conf/security.xml and conf/startup.xml on files that are missing, damaged or lack what
// they write.
#include "admin/AdminHandler.h"
#include "admin/AdminServices.h"
#include "server/config/ServerStartupInfo.h"
#include "server/core/RootFolder.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TempFolder.h"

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

TEST_F(AdminSettingsWriters, ADamagedSecurityFileIsKeptAsideAndReadAsDefaults) {
    writeWholeFile(folder_.file("conf/security.xml"), "<security><sso url=");
    EXPECT_EQ(handler_.getSSOConfiguration(), "{\"url\":\"\",\"headerName\":\"\"}");
    EXPECT_TRUE(handler_.setAccessPolicyInfo(true, "x"));
    EXPECT_EQ(readWholeFile(folder_.file("conf/security.xml.bak")), "<security><sso url=");
    EXPECT_EQ(handler_.getAccessPolicyInfo(), "{\"allowIP\":true,\"domains\":\"x\"}\n");
    EXPECT_TRUE(running_.getAccessPolicy().allow);
    EXPECT_EQ(running_.getAccessPolicy().domains, "x");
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
