// AdminHandler: the dispatcher, the keep-alive calls of the admin port, forwarding to cluster nodes and
// relaying to the transfer program.
#include "admin/AdminCommands.h"
#include "admin/AdminHandler.h"
#include "admin/AdminServices.h"
#include "common/Log.h"
#include "common/SendCommandClient.h"
#include "server/remote/ClusterNodeClient.h"
#include "server/remote/RegisterManager.h"
#include "server/remote/TransferEngineRequests.h"

#include <cstdlib>

namespace {

const AdminCommandTable& commandTable() {
    static const AdminCommandTable table = [] {
        AdminCommandTable built;
        addTransferCommands(built);
        addSettingsCommands(built);
        addLiveCommands(built);
        addVodCommands(built);
        addFileCommands(built);
        return built;
    }();
    return table;
}

}  // namespace

std::string AdminHandler::dispatch(IoSession*, const std::string& command, const std::string& body, bool clientApi,
                                   bool fromAdminPort) {
    const AdminCommandTable& table = commandTable();
    const auto found = table.find(command);
    if (found == table.end()) {
        logDebugText("unknown command " + command);
        return "error";
    }
    if (found->second.forwardable && !body.empty()) {
        const std::string answer = forwardToNode(command, std::string(), std::atoi(body.c_str()));
        // The node answers the administration's form (it is asked with its key); the client API sees no
        // more of a node than of this server.
        return clientApi && found->second.clientForm != nullptr ? found->second.clientForm(answer) : answer;
    }
    return found->second.run(*this, AdminRequest{command, body, clientApi, fromAdminPort});
}

int AdminHandler::registerEngine(std::unique_ptr<RegisterInfo> info) {
    return adminRegistry().registerInfo(std::move(info));
}

bool AdminHandler::pingEngine(int id, const std::string& data) { return adminRegistry().ping(id, data); }

std::string AdminHandler::forwardToNode(const std::string& command, const std::string& body, int nodeId) {
    RegisterInfo node;
    if (!adminRegistry().findById(nodeId, node)) {
        logWarn("no cluster node has the registration id %d: the command %s is not passed on", nodeId,
                command.c_str());
        return "";
    }
    const SendCommandClient client(node.ip.c_str(), node.commandPort);
    return client.sendWithKey(command.c_str(), body.c_str(), node.key.c_str(), ClusterNodeClient::kCentreTimeoutMs);
}

std::string relayToTransferEngine(const std::string& command, const std::string& body, int timeoutMs) {
    RegisterInfo engine;
    if (!adminRegistry().findByProtocol(TransferEngineRequests::kProtocol, engine)) {
        logWarn("no transfer program (zelkrelay) is registered: the command %s is not passed on", command.c_str());
        return "";
    }
    logInfo("find a TransferEngine, ip:%s, port:%d", engine.ip.c_str(), engine.commandPort);
    const SendCommandClient client(engine.ip.c_str(), engine.commandPort);
    return client.send(command.c_str(), body.c_str(), timeoutMs);
}

void AdminHandler::sendSplitPlayItemLive(const std::string& body) {
    // The transfer program answers when the pieces are cut, which for long files takes a while.
    (void)relayToTransferEngine("splitPlayItemLive", body, SendCommandClient::kJobReplyTimeoutMs);
}
