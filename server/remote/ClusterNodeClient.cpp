/*
 * Runs the node side of a cluster on one background thread. registerThread splits the configured
 * centre address, registerWithCentre gets an id, and the centre's address, port and id are stored
 * together under stateMutex_. pingLoop then reports the node's live channels until the centre
 * stops answering, and copies the centre's live and VOD configuration along the way. Query methods
 * called from other threads read the same three fields under that mutex and make their network
 * calls after releasing it. nodeList picks the source of the cluster's node list by runType, and
 * findPullSource and pullFromNode turn that list into an RTMP pull.
 */
#include "server/remote/ClusterNodeClient.h"

#include "common/Log.h"
#include "common/SendCommandClient.h"
#include "platform/Clock.h"
#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "server/config/ServerStartupInfo.h"
#include "server/remote/CentreCopy.h"
#include "server/remote/TransferEngineText.h"
#include "common/ThreadName.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Protocol text a node registers with; on the centre, nodeList lists the nodes from its own
// registry by this value.
const char* const kNodeProtocol = "zlk";

// The channels of a conf/liveinfo.xml text: from the first `live` element on, every following element.
bool readLiveFile(const std::string& text, std::vector<LiveInfo>& out) {
    TiXmlDocument document;
    document.Parse(text.c_str());
    // A failed download gives empty text, which has no root element, so the caller changes
    // nothing. A parsed file with no live elements returns true with nothing added, and
    // copyCentreRecords then removes every local channel.
    if (document.Error() || document.RootElement() == nullptr) return false;
    for (const TiXmlElement* element = document.RootElement()->FirstChildElement("live"); element != nullptr;
         element = element->NextSiblingElement()) {
        LiveInfo channel;
        parseLiveInfo(*element, channel);
        out.push_back(channel);
    }
    return true;
}

// Whether a node's ping list shows the channel live there.
bool nodeHasChannelLive(const RegisterInfo& node, const LiveInfo& channel) {
    std::vector<LiveInfo> channels;
    // node.data is the list the node last sent in its Ping; one that does not parse counts as not
    // live.
    if (!liveInfosFromJson(node.data, channels)) return false;
    for (const LiveInfo& candidate : channels) {
        // Matches by app and name, not by id, and only while liveStatus is set.
        if (candidate.appname == channel.appname && candidate.livename == channel.livename && candidate.liveStatus) {
            return true;
        }
    }
    return false;
}

}  // namespace

ClusterNodeClient::Settings ClusterNodeClient::Settings::fromStartupInfo(const ServerStartupInfo& settings) {
    Settings result;
    result.runType = settings.runType;
    result.clusterCenterNode = settings.getClusterCenterNode();
    result.clusterCenterNodeKey = settings.getClusterCenterNodeKey();
    result.key = settings.getKey();
    // The admin port is one above the configured port; findPullSource takes the reverse step,
    // subtracting 1 from a node's admin port.
    result.adminPort = settings.port + 1;
    result.httpPort = settings.http_port;
    return result;
}

ClusterNodeClient& ClusterNodeClient::getInstance(LiveInfoWriter* liveWriter, VodConfigurationCopier* vodCopier,
                                                  NodePullStarter* pullStarter) {
    // Never destroyed: the registration thread and the play threads use it until the process ends.
    static ClusterNodeClient* instance = [liveWriter, vodCopier, pullStarter] {
        // Without startup info, the default Settings has an empty centre address, so the thread
        // started below finds no colon and exits at once.
        const Settings settings = startupInfo != nullptr ? Settings::fromStartupInfo(*startupInfo) : Settings();
        auto* client = new ClusterNodeClient(settings, liveWriter, RegisterManager::getInstance(), pullStarter,
                                             vodCopier);
        client->start();
        return client;
    }();
    return *instance;
}

ClusterNodeClient::ClusterNodeClient(Settings settings, LiveInfoWriter* writer, RegisterManager& registry,
                                     NodePullStarter* pullStarter, VodConfigurationCopier* vodCopier)
    : settings_(std::move(settings)),
      writer_(writer),
      registry_(registry),
      pullStarter_(pullStarter),
      vodCopier_(vodCopier) {}

// Stopping here ends the thread before the members it reads are destroyed.
ClusterNodeClient::~ClusterNodeClient() { stop(); }

void ClusterNodeClient::start() {
    thread_ = std::thread([this] { registerThread(); });
    nameThread(thread_, "cluster-node");
}

void ClusterNodeClient::stop() {
    {
        // Set under the mutex before notifying, so a pause() between its predicate check and its
        // wait cannot miss the flag.
        std::lock_guard<std::mutex> lock(threadMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // joinable() makes a second stop (the destructor after an explicit stop) return without
    // joining again.
    if (thread_.joinable()) thread_.join();
}

bool ClusterNodeClient::pause(int64_t ms) {
    std::unique_lock<std::mutex> lock(threadMutex_);
    // wait_for with a predicate returns the predicate's value, so this returns true when the time
    // ran out and false as soon as stopping_ is set, even with ms 0.
    return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

int ClusterNodeClient::registerId() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return registerId_;
}

std::string ClusterNodeClient::sendToCentre(const char* command, const std::string& body, int timeoutMs) {
    std::string address;
    int port = 0;
    {
        // Copied under the lock so the network call below runs with no lock held.
        std::lock_guard<std::mutex> lock(stateMutex_);
        address = centreAddress_;
        port = centrePort_;
    }
    // Before the first successful registration the address is empty, and callers read the empty
    // reply as no answer.
    if (address.empty()) return std::string();
    const SendCommandClient centre(address.c_str(), port);
    return centre.sendWithKey(command, body.c_str(), settings_.clusterCenterNodeKey.c_str(), timeoutMs);
}

void ClusterNodeClient::registerThread() {
    const std::string& centre = settings_.clusterCenterNode;
    const size_t colon = centre.find(':');
    if (colon == std::string::npos) {
        // Only a node needs a centre; a stand-alone server or a centre without one says nothing of it.
        if (settings_.runType == 1) logError("The info of cluster center node is not correct");
        return;
    }
    // Each round registers afresh; pingLoop returns when the registration is lost, and the pause
    // before the next round returns false only once stop() is called.
    do {
        const std::string address = centre.substr(0, colon);
        const std::string portText = centre.substr(colon + 1);
        logDebug("Cluster center server's ip is %s, port is %s", address.c_str(), portText.c_str());
        // A successful registration goes straight into the ping loop, which holds this thread
        // until the centre stops answering or forgets the id.
        if (registerWithCentre(address, std::atoi(portText.c_str()))) {
            pingLoop();
        } else {
            logError("cannot register with the cluster centre %s:%s (no answer, or its key differs); trying again",
                     address.c_str(), portText.c_str());
        }
    } while (pause(settings_.retryPeriodMs));
}

bool ClusterNodeClient::registerWithCentre(const std::string& address, int port) {
    // The field names match the ones RegisterInfo::fromJson reads, and the ports are written as
    // JSON numbers.
    const std::string body = "{\"protocol\":\"zlk\",\"commandPort\":" + std::to_string(settings_.adminPort) +
                             ", \"httpPort\":" + std::to_string(settings_.httpPort) +
                             ", \"key\":" + jsonQuoted(settings_.key) + "}";
    const SendCommandClient centre(address.c_str(), port);
    const std::string reply =
        centre.sendWithKey("Register", body.c_str(), settings_.clusterCenterNodeKey.c_str(), kCentreTimeoutMs);
    if (reply.empty()) return false;
    // The reply is the id as text; a reply that is not a number still counts as registered, with
    // id 0.
    const int id = std::atoi(reply.c_str());
    {
        // All three fields change together under the lock, so a query thread never pairs the new
        // address with the old id.
        std::lock_guard<std::mutex> lock(stateMutex_);
        centreAddress_ = address;
        centrePort_ = port;
        registerId_ = id;
    }
    logDebug("register successfully. the register id is %d", id);
    return true;
}

void ClusterNodeClient::pingLoop() {
    bool copied = false;
    int64_t lastCopyMs = 0;
    // The id is read once; a new registration, with a new id, happens only after this loop
    // returns.
    const int id = registerId();
    int64_t pingStartMs = 0;
    // The wait subtracts the time this round took. With pingPeriodMs 10000, a round of 3500 ms
    // waits 6500 ms, and a round of 12000 ms waits 0, so the next ping goes out at once.
    do {
        // The period runs from one ping to the next: the copy of the centre's configuration (which
        // starts and closes streams) must not make a ping late, since the centre forgets a node silent
        // for as long as one period.
        pingStartMs = platform::nowMs();
        // The body is the id, a comma, then the node's live channels as JSON, e.g. "7," followed
        // by the array.
        const std::string body = std::to_string(id) + "," + liveInfosToJson(getLiveInfos(), false);
        const std::string reply = sendToCentre("Ping", body, kCentreTimeoutMs);
        // An empty reply covers both a timeout and a failed connection; returning sends
        // registerThread back to register after retryPeriodMs.
        if (reply.empty()) {
            logWarn("the cluster centre did not answer the ping of registration %d; registering again", id);
            return;
        }
        if (reply == "error") {
            // The centre dropped the registration (it restarted, or our pings came too late): a node it
            // does not know is never offered to the other nodes, so register again.
            logWarn("the cluster centre does not know registration id %d; registering again", id);
            return;
        }
        const int64_t now = platform::nowMs();
        // The first successful ping copies at once; later pings copy when copyPeriodMs has passed
        // since the last copy, i.e. every 120 s with the default.
        if (!copied || now - lastCopyMs >= settings_.copyPeriodMs) {
            copied = true;
            lastCopyMs = now;
            syncLiveInfos();
            syncVodInfos();
        }
    } while (pause(std::max<int64_t>(0, settings_.pingPeriodMs - (platform::nowMs() - pingStartMs))));
}

void ClusterNodeClient::syncLiveInfos() {
    // Without a writer, the centre's channels are not even downloaded.
    if (writer_ == nullptr) return;
    std::vector<LiveInfo> remote;
    // A failed download or a file that does not parse returns before any change, so an unreachable
    // centre never empties the node's channel list.
    if (!readLiveFile(sendToCentre("DownloadLiveFile", std::string(), kCentreTimeoutMs), remote)) return;
    // The local list is the value getLiveInfos() returns; copyCentreRecords appends added channels
    // only to its own copy.
    copyCentreRecords(
        remote, getLiveInfos(),
        [this](const LiveInfo& channel) {
            logInfo("Live is added :%d", channel.id);
            writer_->addLiveInfo(channel);
        },
        [this](const LiveInfo& channel) {
            logInfo("Live is removed :%d", channel.id);
            writer_->delLiveInfo(channel);
        },
        [this](const LiveInfo& channel) {
            logInfo("Live is updated :%d", channel.id);
            writer_->editLiveInfo(channel);
        });
}

void ClusterNodeClient::syncVodInfos() {
    if (vodCopier_ == nullptr) return;
    const std::string text = sendToCentre("DownloadVodFile", std::string(), kCentreTimeoutMs);
    // An empty reply (no centre yet, or no answer) leaves the VOD configuration as it is.
    if (!text.empty()) vodCopier_->copyFromCentre(text);
}

std::vector<RegisterInfo> ClusterNodeClient::nodeList() {
    std::vector<RegisterInfo> nodes;
    // A node asks the centre for the list, and the centre reads its own registry, newest first.
    // Any other runType yields an empty list, and a reply that does not parse adds nothing.
    if (settings_.runType == 1) {
        registerInfosFromJson(sendToCentre("QueryClusterNodesInfo", std::string(), kQueryTimeoutMs), nodes);
    } else if (settings_.runType == 2) {
        registry_.listByProtocol(kNodeProtocol, nodes);
    }
    return nodes;
}

bool ClusterNodeClient::queryVodFileExist(const std::string& app, const std::string& file, RegisterInfo& out) {
    // App and file are joined by a caret: "vod" and "a.mp4" give "vod^a.mp4".
    const std::string body = app + "^" + file;
    std::string centreAddress;
    int centrePort = 0;
    int ownId = 0;
    {
        // Read once under the lock, so every node below is compared and addressed against the same
        // snapshot.
        std::lock_guard<std::mutex> lock(stateMutex_);
        centreAddress = centreAddress_;
        centrePort = centrePort_;
        ownId = registerId_;
    }
    if (settings_.runType == 1) {
        logDebug("Do QueryClusterNodeInfo ip: %s, port:%d", centreAddress.c_str(), centrePort);
    }
    std::vector<RegisterInfo> nodes = nodeList();
    for (RegisterInfo& node : nodes) {
        // On a node, an entry without an address gets the centre's address; its commandPort stays
        // as listed.
        if (settings_.runType == 1 && node.ip.empty()) node.ip = centreAddress;
    }
    for (const RegisterInfo& node : nodes) {
        // Nodes are asked one after another, each for up to kQueryTimeoutMs, so a slow node delays
        // the ones after it.
        if (node.id == ownId) continue;
        logDebug("Do QueryVodFileExist ip: %s, port:%d", node.ip.c_str(), node.commandPort);
        const SendCommandClient peer(node.ip.c_str(), node.commandPort);
        // Each node is addressed with its own key from the list, not with the centre's key.
        const std::string reply = peer.sendWithKey("QueryVodFileExist", body.c_str(), node.key.c_str(), kQueryTimeoutMs);
        logDebugText("Do QueryVodFileExist result: " + reply);
        if (reply == "1") {
            out = node;
            return true;
        }
    }
    return false;
}

bool ClusterNodeClient::findPullSource(const LiveInfo& channel, std::string& url) {
    const int ownId = registerId();
    for (const RegisterInfo& node : nodeList()) {
        // The first other node, in nodeList order, whose last ping lists the channel live is
        // chosen.
        if (node.id == ownId || !nodeHasChannelLive(node, channel)) continue;
        std::string host = node.ip;
        int adminPort = node.commandPort;
        if (host.empty()) {
            // Registered without an address: the centre itself, reached where the node reached it.
            std::lock_guard<std::mutex> lock(stateMutex_);
            host = centreAddress_;
            adminPort = centrePort_;
        }
        // A server's RTMP port is its admin port minus 1.
        url = "rtmp://" + host + ":" + std::to_string(adminPort - 1) + "/" + channel.appname + "/" + channel.livename;
        return true;
    }
    return false;
}

bool ClusterNodeClient::pullFromNode(const LiveInfo& channel) {
    if (pullStarter_ == nullptr) return false;
    // An already registered pull counts as success without contacting any node.
    if (pullStarter_->hasPull(channel)) return true;
    std::string url;
    if (!findPullSource(channel, url)) return false;
    const std::string path = channel.appname + "/" + channel.livename;
    // For live/cam1 with datapath "/rec" this gives "/rec/live/cam1"; with no datapath it gives
    // rootFolder() + "data/live/cam1".
    const std::string dataFolder = channel.datapath.empty() ? rootFolder() + "data/" + path : channel.datapath + "/" + path;
    return pullStarter_->startPull(channel, url, dataFolder);
}
