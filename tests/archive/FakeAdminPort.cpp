/*
 * Answers the recording manager's admin-port commands from in-memory channel tables and replies
 * set by the test, and reports the commands it has received. The test server calls answer for each
 * request on its own thread, so every table is read and changed under mutex_. clearRequests only
 * moves a start index: earlier requests stay in the server's list but drop out of actions.
 */
#include "tests/archive/FakeAdminPort.h"

namespace archivetest {

FakeAdminPort::FakeAdminPort()
    : server_([this](const testsupport::CommandChannelTestServer::Request& request) { return answer(request); }) {}

void FakeAdminPort::addChannel(const std::string& id, const std::string& app, const std::string& name, int recordType,
                               bool recordEnabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The reply is a one-line JSON object ending in a newline. The id goes in unquoted, so it has
    // to be numeric text for the reply to parse as JSON.
    channelsById_[id] = "{\"appName\":\"" + app + "\",\"id\":" + id + ",\"name\":\"" + name +
                        "\",\"recordEnabled\":" + (recordEnabled ? "true" : "false") +
                        ",\"recordStatus\":false,\"recordType\":" + std::to_string(recordType) + "}\n";
    // The same app/name added again points to the newer id, and re-adding an id replaces its
    // reply.
    idsByName_[app + "/" + name] = id;
}

void FakeAdminPort::setStartReply(const std::string& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    startReply_ = reply;
}

void FakeAdminPort::failStops(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopFailures_ = count;
}

std::optional<std::string> FakeAdminPort::answer(const testsupport::CommandChannelTestServer::Request& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the exact body zelkarchive.exe is answered ok; this is the keep-alive check.
    if (request.command == "GetPlugName") return std::string(request.body == "zelkarchive.exe" ? "ok" : "error");
    if (request.command == "GetLiveChannelInfo") {
        auto found = channelsById_.find(request.body);
        // The server answers an unknown id with an empty channel's settings.
        return found != channelsById_.end() ? found->second
                                            : std::string("{\"appName\":\"\",\"id\":0,\"name\":\"\",\"recordEnabled\":"
                                                          "false,\"recordStatus\":false,\"recordType\":0}\n");
    }
    if (request.command == "GetLiveChannelInfoByName") {
        auto found = idsByName_.find(request.body);
        // Ids in idsByName_ are always stored together with a channel reply by addChannel, so the
        // lookup finds a reply. An unknown name is answered with the text 0.
        return found != idsByName_.end() ? channelsById_[found->second] : std::string("0");
    }
    if (request.command == "StartRecord") return startReply_;
    if (request.command == "StopRecord") {
        // Each failed StopRecord uses up one of the count set by failStops. For example,
        // failStops(2) fails the next two stops and then answers ok.
        if (stopFailures_ > 0) {
            --stopFailures_;
            return std::string("error");
        }
        return std::string("ok");
    }
    return std::string("error");
}

std::vector<std::string> FakeAdminPort::actions() const {
    // The server's request list is copied first, outside mutex_, and only then is firstKept_ read
    // under the lock.
    const std::vector<testsupport::CommandChannelTestServer::Request> requests = server_.requests();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> kept;
    for (size_t i = firstKept_; i < requests.size(); ++i) {
        const auto& request = requests[i];
        if (request.command == "GetPlugName" || request.command == "GetLiveChannelInfo") continue;
        kept.push_back(request.command + " " + request.body);
    }
    return kept;
}

void FakeAdminPort::clearRequests() {
    const size_t count = server_.requests().size();
    std::lock_guard<std::mutex> lock(mutex_);
    firstKept_ = count;
}

}  // namespace archivetest
