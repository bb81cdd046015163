#pragma once

#include "server/remote/ClusterNodeClient.h"
#include "streams/StreamServices.h"

#include <string>

class LiveInfo;
class PullBroadcastStream;
struct OutputStreamProfile;

// The pulled channels: streams whose media the transfer program fetches from a source URL (Part of
// the channel's `pullstream` element), made at start-up, for a first player, or from another cluster
// node.

// The transfer program as the streams look it up: the registered program of protocol "TransferEngine".
class RegisteredTransferEngines : public ITransferEngines {
public:
    bool find(std::string* ip, int* commandPort) override;
};

// The body of a "PullStream" job for the profile (its name is the source URL).
std::string pullRequestJson(const OutputStreamProfile& profile);

// A pulled stream of the channel from `sourceUrl`, with the channel's names, time-shift, recording and
// delay settings and its pull profile; not started. Null when the channel's names would leave its data
// folder.
PullBroadcastStream* makePulledStream(const LiveInfo& channel, const std::string& sourceUrl);

// Start-up (unless folder_type): a started and registered pulled stream for every channel with a pull
// URL that is not pushed, not lazily pulled, has no play list and no files, with its forward URLs, its
// TS and HLS outputs and (outputMode 1) its transcoded outputs.
void startPulledChannels();

// For a first player of a lazily pulled channel (not pushed, `lazyPull`, a pull URL): a started and
// registered stream that ends with its last player when the channel has `autoClosePull`. False when the
// channel does not qualify.
[[nodiscard]] bool startLazyPull(const LiveInfo& channel);

// Pulls from another cluster node for the cluster-node client.
class ChannelNodePullStarter : public NodePullStarter {
public:
    bool hasPull(const LiveInfo& channel) override;
    bool startPull(const LiveInfo& channel, const std::string& sourceUrl, const std::string& dataFolder) override;
};
