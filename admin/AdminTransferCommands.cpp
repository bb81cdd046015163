// Commands of the transfer program, the plug-in programs, the cluster and the configuration files that
// the programs share.
#include "admin/AdminCommands.h"
#include "admin/AdminServices.h"
#include "common/AtomicFileWrite.h"
#include "common/JsonText.h"
#include "common/SendCommandClient.h"
#include "common/WholeFile.h"
#include "server/config/LiveInfoStore.h"
#include "server/config/ServerStartupInfo.h"
#include "server/config/TransferPlanManager.h"
#include "server/core/RootFolder.h"
#include "server/remote/RegisterManager.h"
#include "server/remote/TransferEngineRequests.h"
#include "server/remote/Watchdog.h"

#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

const char* const kTransferProgram = "zelkrelay.exe";
const char* const kNodeProtocol = "zlk";
constexpr int kUploadAttempts = 3;
constexpr int kUploadRetryMs = 2000;
constexpr int kDownloadAttempts = 3;

std::string okOrError(bool done) { return done ? "ok" : "error"; }

std::string relay(AdminHandler&, const AdminRequest& request) {
    // A probe answers when it has read the source; the jobs answer with their task id at once.
    const int timeoutMs = request.command == "GetStreamInfo" ? TransferEngineRequests::kStreamInfoTimeoutMs
                                                             : SendCommandClient::kDefaultTimeoutMs;
    return relayToTransferEngine(request.command, request.body, timeoutMs);
}

std::string getPlugName(AdminHandler&, const AdminRequest& request) {
    const std::vector<std::string>& plugins = watchdogPlugins();
    if (std::find(plugins.begin(), plugins.end(), request.body) == plugins.end()) return "error";
    if (request.body != kTransferProgram) return "ok";
    RegisterInfo engine;
    return adminRegistry().findByProtocol(TransferEngineRequests::kProtocol, engine) ? "ok" : "register";
}

std::string getStartedPlugins(AdminHandler&, const AdminRequest&) {
    Json::Value names;  // null until the watchdog keeps programs running
    if (watchdogStarted()) {
        for (const std::string& name : watchdogPlugins()) names.append(name);
    }
    return toJsonText(names);
}

std::string queryClusterNodesInfo(AdminHandler&, const AdminRequest& request) {
    std::vector<RegisterInfo> nodes;
    adminRegistry().listByProtocol(kNodeProtocol, nodes);
    const ServerStartupInfo& settings = adminSettings();
    RegisterInfo self;
    self.commandPort = settings.port + 1;
    self.httpPort = settings.http_port;
    // Cluster members reach each other through their admin ports with these keys; the HTTP APIs'
    // callers have no use for it.
    if (request.fromAdminPort) self.key = settings.getKey();
    self.data = liveInfosToJson(getLiveInfos(), false);
    nodes.push_back(self);
    return registerInfosToJson(nodes);
}

std::string downloadConfFile(const char* name) {
    std::string text;
    for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
        if (readFileBytes(rootFolder() + "conf/" + name, text)) return text;
    }
    return "";
}

std::string downloadLiveFile(AdminHandler&, const AdminRequest&) { return downloadConfFile("liveinfo.xml"); }

std::string downloadVodFile(AdminHandler&, const AdminRequest&) { return downloadConfFile("vodinfo.xml"); }

std::string uploadRecordXml(AdminHandler&, const AdminRequest& request) {
    const std::string path = rootFolder() + "conf/zelkarchive.xml";
    for (int attempt = 0; attempt < kUploadAttempts; ++attempt) {
        // The schedule may name the recording manager's upload service and its credentials.
        if (writeFileAtomically(path, request.body, 0600)) return "ok";
        std::this_thread::sleep_for(std::chrono::milliseconds(kUploadRetryMs));
    }
    return "error";
}

std::string getRecordXml(AdminHandler&, const AdminRequest&) {
    std::string text;
    return readFileBytes(rootFolder() + "conf/zelkarchive.xml", text) ? text : "";
}

std::string addTransferPlan(AdminHandler&, const AdminRequest& request) {
    return okOrError(adminPlans().addPlan(request.body));
}

std::string editTransferPlan(AdminHandler&, const AdminRequest& request) {
    return okOrError(adminPlans().editPlan(request.body));
}

// The body is a plan in its JSON form, whose "id" names the plan; a body that is no such object is
// taken as the id itself.
std::string delTransferPlan(AdminHandler&, const AdminRequest& request) {
    Json::Value plan;
    std::string id = request.body;
    if (parseJsonText(request.body, plan) && plan.isObject() && plan.isMember("id")) {
        const Json::Value& member = plan["id"];
        if (member.isString()) {
            id = member.asString();
        } else if (member.isIntegral()) {
            id = std::to_string(member.asLargestInt());
        } else {
            return "error";
        }
    }
    return okOrError(adminPlans().deletePlan(id));
}

std::string getTransferPlans(AdminHandler&, const AdminRequest&) { return adminPlans().toJsonText(); }

}  // namespace

void addTransferCommands(AdminCommandTable& table) {
    for (const char* name : {"M3U8Split", "Transfer", "Combine", "ThumbImg", "GetStreamInfo", "States", "CpuUsage"}) {
        table[name] = {relay};
    }
    table["GetPlugName"] = {getPlugName};
    table["GetStartedPlugins"] = {getStartedPlugins, true};
    table["QueryClusterNodesInfo"] = {queryClusterNodesInfo};
    table["DownloadLiveFile"] = {downloadLiveFile};
    table["DownloadVodFile"] = {downloadVodFile};
    table["UploadRecordXml"] = {uploadRecordXml};
    table["GetRecordXml"] = {getRecordXml};
    table["AddTransferPlan"] = {addTransferPlan};
    table["DelTransferPlan"] = {delTransferPlan};
    table["EditTransferPlan"] = {editTransferPlan};
    table["GetTransferPlans"] = {getTransferPlans};
}
