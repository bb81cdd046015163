#pragma once

#include "server/config/LiveInfoWriter.h"

// The live-channel writers as the cluster-node client calls them when it copies its centre's channels:
// the copy keeps the centre's id and createDate, and the node's running streams follow as they do for
// the administration's own changes. Start-up hands one to the cluster-node client.
class AdminLiveInfoWriter : public LiveInfoWriter {
public:
    void addLiveInfo(const LiveInfo& channel) override;
    void editLiveInfo(const LiveInfo& channel) override;
    void delLiveInfo(const LiveInfo& channel) override;
};

// The body of the transfer program's "splitPlayItemLive" job for the channel's play list.
std::string splitPlayItemLiveBody(const LiveInfo& channel);
