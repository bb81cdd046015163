#pragma once

#include "server/config/LiveInfo.h"
#include "server/config/LiveInfoWriter.h"
#include "server/remote/RegisterInfo.h"
#include "server/remote/RegisterManager.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PullBroadcastStream;
class ServerStartupInfo;

// What pulling a channel from another node needs of the stream subsystem (the pulled stream, its TS
// outputs and the stream registry), which plugs in here.
class NodePullStarter {
public:
    virtual ~NodePullStarter() = default;
    // Whether a pulled stream of the channel (app/name) is registered.
    virtual bool hasPull(const LiveInfo& channel) = 0;
    // Creates a pulled stream of the channel from `sourceUrl` that closes with its last consumer, with
    // the channel's recording, time-shift and delay settings and `dataFolder`; starts it, adds its HLS
    // and TS outputs as the channel asks and registers it; false when it cannot. The registry holds it
    // from then on: the stream is not handed back, since it may close and go at any time after.
    virtual bool startPull(const LiveInfo& channel, const std::string& sourceUrl, const std::string& dataFolder) = 0;
};

// What copying the centre's VOD applications needs of the VOD store and its writers, which plug in
// here: the whole text of the centre's conf/vodinfo.xml.
class VodConfigurationCopier {
public:
    virtual ~VodConfigurationCopier() = default;
    virtual void copyFromCentre(const std::string& centreVodInfoXml) = 0;
};

// The node side of a cluster: a thread registers the server with the cluster centre over the command
// channel, pings it with the node's live-channel list and copies the centre's live-channel (and VOD)
// configuration at once and then every 120 s. The same object tells the play paths which other node
// holds a VOD file and pulls a live channel that is not published here from the node that has it.
// Queries are safe from any thread; no process-wide lock is held across a network call.
class ClusterNodeClient {
public:
    struct Settings {
        int runType = 0;                // 1 cluster node, 2 cluster centre
        std::string clusterCenterNode;  // "ipv4:adminPort"
        std::string clusterCenterNodeKey;
        std::string key;                // this server's own key, given to the centre
        int adminPort = 0;              // port + 1
        int httpPort = 0;
        int pingPeriodMs = 10000;
        int retryPeriodMs = 3000;
        int64_t copyPeriodMs = 120000;

        static Settings fromStartupInfo(const ServerStartupInfo& settings);
    };

    // Per-request time-outs: a player waits on the queries, the thread on the rest.
    static constexpr int kCentreTimeoutMs = 10000;
    static constexpr int kQueryTimeoutMs = 3000;

    // The process-wide client for startupInfo, whose first call (start-up) starts the registration
    // thread whatever runType is and gives it the live-channel writers, the VOD copier and the pull
    // starter (none owned; later calls' are ignored).
    static ClusterNodeClient& getInstance(LiveInfoWriter* liveWriter = nullptr,
                                          VodConfigurationCopier* vodCopier = nullptr,
                                          NodePullStarter* pullStarter = nullptr);

    // A client of its own (tests). The registry and the seams are not owned; seams may be null (no
    // live-channel writer: the centre's channels are not copied).
    ClusterNodeClient(Settings settings, LiveInfoWriter* writer, RegisterManager& registry,
                      NodePullStarter* pullStarter, VodConfigurationCopier* vodCopier);
    ~ClusterNodeClient();
    ClusterNodeClient(const ClusterNodeClient&) = delete;
    ClusterNodeClient& operator=(const ClusterNodeClient&) = delete;

    // Starts the registration thread; stop() ends it (tests).
    void start();
    void stop();

    // One copy of the centre's live channels: adds what the node lacks, removes what the centre no
    // longer has and updates what the centre changed later (createDate compared as text).
    void syncLiveInfos();
    // One copy of the centre's VOD applications through the VOD copier.
    void syncVodInfos();

    // The record of the first other node that answers it holds app/file.
    [[nodiscard]] bool queryVodFileExist(const std::string& app, const std::string& file, RegisterInfo& out);
    // Whether the channel that another node publishes has a pulled stream here: the registered one
    // when there is one, or a new pull from the first node that has the channel live; false when no
    // node has it. It may wait up
    // to kQueryTimeoutMs for the centre, so it is called from a job, never from an event loop; callers
    // for one channel come one at a time (the players' stream-creation gate), so one pull is started
    // per channel.
    [[nodiscard]] bool pullFromNode(const LiveInfo& channel);
    // The URL such a pull reads: false when no other node has the channel live.
    [[nodiscard]] bool findPullSource(const LiveInfo& channel, std::string& url);

    int registerId() const;

private:
    void registerThread();
    bool registerWithCentre(const std::string& address, int port);
    // Pings until the centre stops answering or forgets the registration.
    void pingLoop();
    std::vector<RegisterInfo> nodeList();
    std::string sendToCentre(const char* command, const std::string& body, int timeoutMs);
    // Sleeps, waking early for stop(); false when stopping.
    bool pause(int64_t ms);

    const Settings settings_;
    LiveInfoWriter* const writer_;
    RegisterManager& registry_;
    NodePullStarter* const pullStarter_;
    VodConfigurationCopier* const vodCopier_;

    mutable std::mutex stateMutex_;  // guards the three fields below, written by the thread only
    std::string centreAddress_;
    int centrePort_ = 0;
    int registerId_ = 0;

    std::mutex threadMutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by threadMutex_
    std::thread thread_;
};
