// The dispatcher in this process, over a registry, settings and files of the test's own: unknown
// names, forwarding to cluster nodes with their keys, the cluster view, the relay of the play-list
// split job, and the commands whose answers come from the running server.
#include "admin/AdminEScanEncoder.h"
#include "admin/AdminHandler.h"
#include "admin/AdminServices.h"
#include "common/JsonText.h"
#include "server/config/LiveInfoStore.h"
#include "server/config/ServerStartupInfo.h"
#include "server/config/TransferPlanManager.h"
#include "server/core/RootFolder.h"
#include "server/remote/RegisterInfo.h"
#include "server/remote/RegisterManager.h"
#include "streams/PlayListSplitJobs.h"
#include "tests/support/CommandChannelTestServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

namespace {

using testsupport::CommandChannelTestServer;
using Request = CommandChannelTestServer::Request;

// Fixed per-service counts for GetNetworkTraffic: 12 for "admin", 0 for unnamed services, and for
// "rtmp" a count above the 32-bit range that the answer must show whole.
class FixedTraffic : public IServiceTraffic {
public:
    uint64_t bytesSent(const char* service) const override {
        return std::strcmp(service, "admin") == 0 ? 12 : std::strcmp(service, "rtmp") == 0 ? 5000000000ULL : 0;
    }
};

class AdminDispatch : public testing::Test {
protected:
    void SetUp() override {
        // The previous root is kept for TearDown, and the new root must be set before the
        // configuration files are written and loaded beneath it.
        previousRoot_ = rootFolder();
        setRootFolder(folder_.path());
        ::mkdir(folder_.file("conf").c_str(), 0755);
        testsupport::writeWholeFile(folder_.file("conf/startup.xml"),
                                    "<startup><port>1935</port><http_port>8080</http_port><key>own-key</key>"
                                    "<share_disk>1</share_disk><time_delete>2024-05-06</time_delete></startup>");
        testsupport::writeWholeFile(folder_.file("conf/liveinfo.xml"),
                                    "<lives><live id=\"1\" appname=\"live\" livename=\"stream\" /></lives>");
        // Reads the live list from under the new root, so it follows both setRootFolder and the
        // file write.
        loadLiveInfos();
        settings_.reset(new ServerStartupInfo(folder_.file("conf/startup.xml"), folder_.file("conf/security.xml"),
                                              folder_.file("conf/advertisement.xml")));
        plans_.reset(new TransferPlanManager(folder_.file("conf/transferPlan.xml")));
        AdminEScanEncoder::Settings scan;
        scan.password = "123456";
        encoders_.reset(new AdminEScanEncoder(scan));
        // Saved so TearDown can put back whatever was installed before this test.
        previousServices_ = adminServices();
        AdminServices services;
        services.registry = &registry_;
        services.settings = settings_.get();
        services.traffic = &traffic_;
        services.plans = plans_.get();
        services.encoders = encoders_.get();
        // From here AdminHandler dispatches against these fixture objects.
        installAdminServices(services);
    }
    // Undoes SetUp in reverse; the final load reads the live list again from the restored root, so
    // no test's list remains.
    void TearDown() override {
        installAdminServices(previousServices_);
        setRootFolder(previousRoot_);
        loadLiveInfos();
    }

    // Dispatches with no connection; fromAdminPort false stands for a request from the HTTP side,
    // which the cluster view test shows gets no key.
    std::string run(const std::string& command, const std::string& body = "", bool fromAdminPort = true) {
        return AdminHandler().dispatch(nullptr, command, body, false, fromAdminPort);
    }
    // Returns the id the registry assigns; an empty key means the program registered without one.
    int registerProgram(const std::string& protocol, const std::string& ip, int port, const std::string& key = "") {
        auto info = std::make_unique<RegisterInfo>();
        info->protocol = protocol;
        info->ip = ip;
        info->commandPort = port;
        info->key = key;
        return registry_.registerInfo(std::move(info));
    }

    testsupport::TempFolder folder_;
    std::string previousRoot_;
    RegisterManager registry_{10000, 0};
    FixedTraffic traffic_;
    std::unique_ptr<ServerStartupInfo> settings_;
    std::unique_ptr<TransferPlanManager> plans_;
    std::unique_ptr<AdminEScanEncoder> encoders_;
    AdminServices previousServices_;
};

}  // namespace

// Names must match exactly: wrong case, a trailing space and the empty name all answer "error",
// and each is logged as unknown by name.
TEST_F(AdminDispatch, UnlistedNamesAreAnsweredErrorWithOneDebugLine) {
    testsupport::LogCapture log;
    for (const char* name : {"islogin", "IsLogin ", "Register", "Ping", "listliveinfos", ""}) {
        EXPECT_EQ(run(name), "error") << name;
        EXPECT_TRUE(log.contains(std::string("unknown command ") + name)) << name;
    }
    // These two answer "ok" whatever the body holds.
    for (const char* name : {"IsLogin", "connection"}) EXPECT_EQ(run(name, "anything"), "ok");
}

TEST_F(AdminDispatch, ANodeIdInTheBodyForwardsTheCommandWithTheNodesKey) {
    // The node is on another address, so the request carries the key it registered with.
    CommandChannelTestServer node([](const Request& request) -> std::optional<std::string> {
        return "node answers " + request.command;
    }, "127.0.0.2", true);
    // Only the node whose id is given is asked, so this earlier entry must receive nothing.
    registerProgram("zlk", "10.9.9.9", 1);  // an older registration that is not asked
    const int id = registerProgram("zlk", "127.0.0.2", node.port(), "node-key");
    for (const char* command : {"GetStartupInfo", "GetServerStartTime", "GetStartedPlugins"}) {
        // The body names the node; it is forwarded with an empty body, as the request checks below
        // show.
        EXPECT_EQ(run(command, std::to_string(id)), std::string("node answers ") + command);
    }
    const std::vector<Request> requests = node.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const Request& request : requests) {
        EXPECT_EQ(request.key, "node-key");
        EXPECT_EQ(request.body, "");
    }
    // A body that is no registered id: nobody to ask.
    testsupport::LogCapture log;
    // A body that is not a number and an unregistered id both give an empty answer; only the
    // unregistered id's warning is checked.
    EXPECT_EQ(run("GetStartupInfo", "abc"), "");
    EXPECT_EQ(run("GetStartupInfo", "99"), "");
    EXPECT_TRUE(log.contains("WARN no cluster node has the registration id 99: the command GetStartupInfo is not passed on"));
    // Without a body this server answers.
    EXPECT_EQ(run("GetStartedPlugins"), "null\n");  // no watchdog runs in this process
    // With no body, the answer comes from this server's own startup settings.
    EXPECT_NE(run("GetStartupInfo").find("\"port\":1935"), std::string::npos);
}

// The TransferEngine registration is left out of the view, so the three entries are the two zlk
// nodes followed by this server.
TEST_F(AdminDispatch, TheClusterViewListsNodesNewestFirstThenThisServerWhoseKeyOnlyClusterMembersSee) {
    registerProgram("zlk", "10.0.0.1", 1001, "k1");
    registerProgram("TransferEngine", "127.0.0.1", 2000);
    registerProgram("zlk", "10.0.0.2", 1002, "k2");
    // Id 3 is the third registration; its ping data appears on the first listed entry.
    ASSERT_TRUE(registry_.ping(3, "[]"));
    std::vector<RegisterInfo> listed;
    registerInfosFromJson(run("QueryClusterNodesInfo"), listed);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].ip, "10.0.0.2");
    EXPECT_EQ(listed[0].data, "[]");
    EXPECT_EQ(listed[1].ip, "10.0.0.1");
    const RegisterInfo& self = listed[2];
    EXPECT_EQ(self.id, 0);
    EXPECT_EQ(self.ip, "");
    EXPECT_EQ(self.protocol, "");
    // This server's entry gives 1936 as its command port, against the configured 1935, and the
    // configured http port.
    EXPECT_EQ(self.commandPort, 1936);
    EXPECT_EQ(self.httpPort, 8080);
    EXPECT_EQ(self.key, "own-key");
    EXPECT_EQ(self.data, liveInfosToJson(getLiveInfos(), false));

    std::vector<RegisterInfo> fromHttp;
    // The same request through the HTTP side shows this server's key as empty.
    registerInfosFromJson(run("QueryClusterNodesInfo", "", false), fromHttp);
    ASSERT_EQ(fromHttp.size(), 3u);
    EXPECT_EQ(fromHttp[2].key, "");
}

// First with no TransferEngine registered, only the warning results; then a registered engine
// receives the job through the installed seam.
TEST_F(AdminDispatch, ThePlayListSplitJobGoesToTheTransferProgramThroughTheSeam) {
    AdminHandler handler;
    testsupport::LogCapture log;
    handler.sendSplitPlayItemLive("{\"items\":[]}");
    EXPECT_TRUE(log.contains("WARN no transfer program (zelkrelay) is registered: the command splitPlayItemLive is not passed on"));

    CommandChannelTestServer engine([](const Request&) -> std::optional<std::string> { return "{\"state\":\"finish\"}"; });
    registerProgram("TransferEngine", "127.0.0.1", engine.port());
    struct Installed : IPlayListSplitJobs {
        // The seam forwards to a fresh AdminHandler, so the job follows the same path as a direct
        // call.
        void sendSplitPlayItemLive(const std::string& body) override { AdminHandler().sendSplitPlayItemLive(body); }
    } jobs;
    installPlayListSplitJobs(&jobs);
    playListSplitJobs().sendSplitPlayItemLive("{\"items\":[{\"url\":\"a.flv\"}]}");
    // Uninstalled at once, since jobs lives on this test's stack.
    installPlayListSplitJobs(nullptr);
    const std::vector<Request> requests = engine.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, "splitPlayItemLive");
    EXPECT_EQ(requests[0].body, "{\"items\":[{\"url\":\"a.flv\"}]}");
    // Empty because the engine registered without a key.
    EXPECT_EQ(requests[0].key, "");
    EXPECT_TRUE(log.contains("find a TransferEngine, ip:127.0.0.1, port:" + std::to_string(engine.port())));
}

TEST_F(AdminDispatch, AnswersFromTheRunningServer) {
    EXPECT_EQ(run("GetNetworkTraffic"), "{\"admin\":12,\"rtmp\":5000000000,\"rtsp\":0,\"http\":0}");
    EXPECT_EQ(run("ShareDisk"), "true");
    // The share_disk setting of 1 answers "true"; 2 answers "false".
    settings_->share_disk = 2;
    EXPECT_EQ(run("ShareDisk"), "false");
    // A stored delete time without a space has neither part.
    EXPECT_EQ(run("GetTimeUploadRecord"), "{\"date\":\"\",\"time\":\"\"}\n");
    // Seconds since start, checked only for being non-negative.
    const long long seconds = std::stoll(run("GetServerStartTime"));
    EXPECT_GE(seconds, 0);
    // The cross-domain and access-policy setters change the running filters too; SSO waits for a restart.
    EXPECT_EQ(run("SetCrossDomainAccessInfo", "{\"allow\":true,\"domain\":\"d\"}"), "ok");
    EXPECT_TRUE(settings_->getCrossDomainAccess().allow);
    EXPECT_EQ(settings_->getCrossDomainAccess().domains, "d");
    EXPECT_EQ(run("SetAccessPolicyInfo", "{\"domains\":\"e\"}"), "ok");
    EXPECT_FALSE(settings_->getAccessPolicy().allow);  // a missing flag is false
    EXPECT_EQ(settings_->getAccessPolicy().domains, "e");
    EXPECT_EQ(run("SetSSOConfiguration", "{\"url\":\"u\",\"headerName\":\"h\"}"), "ok");
    EXPECT_EQ(settings_->ssoUrl, "");
    // "ModifyIp" names the configured user and password, case and all.
    EXPECT_EQ(run("ModifyIp", "{\"mac_addr\":\"00:11:22:33:44:55\",\"username\":\"Admin\",\"pass\":\"123456\"}"), "-1");
    EXPECT_EQ(run("ModifyIp", "{\"mac_addr\":\"00:11:22:33:44:55\",\"username\":\"admin\",\"pass\":\"654321\"}"), "-1");
    EXPECT_EQ(run("ModifyIp", "not json"), "-1");
}

// The id is accepted as a string or a number but not as an array; after the two deletes only "c"
// is left.
TEST_F(AdminDispatch, TransferPlansAreDeletedByTheIdOfAPlanOrByABareId) {
    ASSERT_EQ(run("AddTransferPlan", "{\"name\":\"a\"}"), "ok");
    ASSERT_EQ(run("AddTransferPlan", "{\"name\":\"b\"}"), "ok");
    ASSERT_EQ(run("AddTransferPlan", "{\"name\":\"c\"}"), "ok");
    EXPECT_EQ(run("DelTransferPlan", "{\"id\":\"2\",\"name\":\"a\"}"), "ok");
    EXPECT_EQ(run("DelTransferPlan", "{\"id\":3}"), "ok");
    EXPECT_EQ(run("DelTransferPlan", "{\"id\":[4]}"), "error");
    Json::Value plans;
    ASSERT_TRUE(parseJsonText(run("GetTransferPlans"), plans));
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0]["name"].asString(), "c");
    // A bare id, not a JSON object, also deletes; an empty plan list prints as "null\n".
    EXPECT_EQ(run("DelTransferPlan", plans[0]["id"].asString()), "ok");
    EXPECT_EQ(run("GetTransferPlans"), "null\n");
}
