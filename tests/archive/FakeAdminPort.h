#pragma once

#include "tests/support/CommandChannelTestServer.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace archivetest {

// The media server's admin port as the recording manager sees it: channel settings by id and by
// "app/name", StartRecord and StopRecord answered as the test says, every request kept.
class FakeAdminPort {
public:
    FakeAdminPort();

    int port() const { return server_.port(); }
    // A channel recorded by schedule (record type 1, recording enabled) unless told otherwise.
    void addChannel(const std::string& id, const std::string& app, const std::string& name, int recordType = 1,
                    bool recordEnabled = true);
    // The reply to StartRecord ("" is the failure) and the number of StopRecord requests to fail first.
    void setStartReply(const std::string& reply);
    void failStops(int count);

    // The commands and bodies of the requests so far, other than GetPlugName and GetLiveChannelInfo.
    std::vector<std::string> actions() const;
    void clearRequests();

private:
    std::optional<std::string> answer(const testsupport::CommandChannelTestServer::Request& request);

    mutable std::mutex mutex_;
    std::map<std::string, std::string> channelsById_;    // guarded by mutex_
    std::map<std::string, std::string> idsByName_;       // guarded by mutex_
    std::string startReply_ = "ok";                      // guarded by mutex_
    int stopFailures_ = 0;                               // guarded by mutex_
    size_t firstKept_ = 0;                               // guarded by mutex_
    testsupport::CommandChannelTestServer server_;
};

}  // namespace archivetest
