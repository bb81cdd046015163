/*
 * Builds pulled streams, whose media the transfer program fetches from a source URL, for three
 * callers: start-up, the first player of a lazily pulled channel, and pulls from another cluster
 * node. All three go through makePulledStream, which refuses channels whose names leave the data
 * folder. Each then starts the stream, adds its TS and HLS outputs, and lists it in
 * ClientBroadcastStreamManager, in that order. RegisteredTransferEngines finds the transfer
 * program through RegisterManager, and pullRequestJson builds the job body that each stream
 * carries.
 */
#include "server/channels/PulledChannels.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/UrlAuthority.h"
#include "server/channels/ChannelSettings.h"
#include "server/config/LiveInfo.h"
#include "server/config/LiveInfoStore.h"
#include "server/config/OutputStreamProfile.h"
#include "common/TranscodeSettingsWriting.h"
#include "server/remote/RegisterInfo.h"
#include "server/remote/RegisterManager.h"
#include "server/remote/TransferEngineRequests.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/PullBroadcastStream.h"

namespace {

// Stream type code of a pulled stream as the registry reports it.
const int kTypePulled = 1;

// Used by the lazy and cluster paths, which unlike start-up set neither forward URLs nor
// transcoded outputs.
void registerStarted(PullBroadcastStream* stream, const LiveInfo& channel) {
    stream->start();
    addTsOutputsOf(channel, *stream);
    ClientBroadcastStreamManager::getInstance().AddClientBroadcastStream(stream);
}

}  // namespace

bool RegisteredTransferEngines::find(std::string* ip, int* commandPort) {
    RegisterInfo engine;
    // ip and commandPort are written only on success; on failure the caller's values stay as they
    // were.
    if (!RegisterManager::getInstance().findByProtocol(TransferEngineRequests::kProtocol, engine)) return false;
    *ip = engine.ip;
    *commandPort = engine.commandPort;
    return true;
}

std::string pullRequestJson(const OutputStreamProfile& profile) {
    Json::Value value;
    // The profile's name carries the source URL, because makePulledStream overwrites it before
    // calling here.
    value["url"] = profile.name;
    addTranscodeSettings(value, profile);
    return toJsonText(value);
}

PullBroadcastStream* makePulledStream(const LiveInfo& channel, const std::string& sourceUrl) {
    std::optional<std::string> folder = channelDataFolder(channel);
    if (!folder) {
        logError("pulled channel %s/%s: its names leave the data folder, not pulled", channel.appname.c_str(),
                 channel.livename.c_str());
        return nullptr;
    }
    // A channel without a pullstream element still gets a default profile, so cluster pulls have a
    // job body too. The profile is a copy, so setting its name leaves the channel's own profile
    // alone.
    OutputStreamProfile profile = channel.getPullStream() != nullptr ? *channel.getPullStream() : OutputStreamProfile();
    profile.name = sourceUrl;
    auto* stream = new PullBroadcastStream();
    stream->setName(channel.livename);
    stream->setApp(channel.appname);
    stream->setPlayback(channel.playback);
    stream->setKeepPlaybackDays(channel.keepPlaybackDays);
    stream->setLiveProperty(channel.liveProperty);
    stream->setLiveId(channel.id);
    // The pull URL and the job JSON both carry sourceUrl, which may differ from the channel's
    // configured URL when another cluster node is the source.
    stream->m_pullUrl = sourceUrl;
    // What its recordings hold counts under the camera's host, not under the transfer program that fetches it.
    stream->setSourceAddress(urlHost(sourceUrl));
    stream->m_pullRequestJson = pullRequestJson(profile);
    stream->setRecordType(channel.recordType);
    stream->setIntervalMinutes(channel.intervalTime);
    stream->setSplitFileMegabytes(channel.splitFileSize);
    stream->setTimeToAppend(channel.timeToApend);
    stream->setDataFolder(*folder);
    stream->setStreamType(kTypePulled);
    stream->setDelaySeconds(channel.delaySeconds);
    return stream;
}

void startPulledChannels() {
    for (const LiveInfo& channel : getLiveInfos()) {
        const OutputStreamProfile* source = channel.getPullStream();
        // Lazily pulled channels wait for a player, channels naming files are file-fed, pushed
        // channels wait for a publisher, and a pullstream without a URL has nothing to fetch.
        if (channel.hasPlayList() || channel.isPush || channel.lazyPull || !channel.flv.empty() || source == nullptr ||
            source->name.empty()) {
            continue;
        }
        PullBroadcastStream* stream = makePulledStream(channel, source->name);
        // makePulledStream has already logged the refusal, so the channel is skipped quietly.
        if (stream == nullptr) continue;
        stream->setForwardUrls(channel.getForwardUrls());
        stream->start();
        addTsOutputsOf(channel, *stream);
        // Transcoded outputs are attached only in outputMode 1, the record's default, and only
        // when the channel lists at least one output.
        if (channel.outputMode == 1 && !channel.getOutputs().empty()) stream->setOutputs(outputEntriesOf(channel));
        ClientBroadcastStreamManager::getInstance().AddClientBroadcastStream(stream);
    }
}

bool startLazyPull(const LiveInfo& channel) {
    const OutputStreamProfile* source = channel.getPullStream();
    // Unlike start-up, this path does not check for a play list or files, only the push flag,
    // lazyPull and a non-empty pull URL.
    if (channel.isPush || !channel.lazyPull || source == nullptr || source->name.empty()) return false;
    PullBroadcastStream* stream = makePulledStream(channel, source->name);
    if (stream == nullptr) return false;
    stream->m_lazy = true;
    // The stream closes with its last player only when the channel asks for it through
    // autoClosePull.
    stream->m_autoClose = channel.autoClosePull;
    registerStarted(stream, channel);
    return true;
}

bool ChannelNodePullStarter::hasPull(const LiveInfo& channel) {
    const std::shared_ptr<ClientBroadcastStream> stream =
        ClientBroadcastStreamManager::getInstance().holdStream(channel.appname, channel.livename);
    // holdStream may return null, and a null pointer casts to null, so "no stream" and "a stream
    // of another kind" both answer false.
    return dynamic_cast<PullBroadcastStream*>(stream.get()) != nullptr;
}

// The data folder is the channel's own, as makePulledStream checks it.
bool ChannelNodePullStarter::startPull(const LiveInfo& channel, const std::string& sourceUrl,
                                       const std::string& /*dataFolder*/) {
    PullBroadcastStream* stream = makePulledStream(channel, sourceUrl);
    if (stream == nullptr) return false;
    stream->m_lazy = true;
    // Cluster pulls always close with their last player, whatever the channel's autoClosePull
    // says.
    stream->m_autoClose = true;
    registerStarted(stream, channel);
    return true;
}
