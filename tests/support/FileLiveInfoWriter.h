#pragma once

#include "server/config/LiveInfoStore.h"
#include "server/config/LiveInfoWriter.h"

namespace testsupport {

// The cluster copy's writers without the running streams: the file changes and the store's reload
// (for tests of the layers below the administration, which cannot use its writers).
class FileLiveInfoWriter : public LiveInfoWriter {
public:
    void addLiveInfo(const LiveInfo& channel) override {
        (void)appendLiveChannel(channel, LiveChannelIdentity::Kept);
        loadLiveInfos();
    }
    void editLiveInfo(const LiveInfo& channel) override {
        (void)rewriteLiveChannel(channel, true);
        loadLiveInfos();
    }
    void delLiveInfo(const LiveInfo& channel) override {
        removeLiveChannel(channel.id);
        loadLiveInfos();
    }
};

}  // namespace testsupport
