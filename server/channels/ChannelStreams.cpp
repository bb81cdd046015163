#include "server/channels/ChannelStreams.h"

#include "common/Log.h"
#include "server/channels/ChannelSettings.h"
#include "server/config/LiveInfo.h"
#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "streams/AlwaysOnBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/FLVBroadcastStream.h"
#include "streams/PlayListBroadcastStream.h"
#include "streams/PresetBroadcastStream.h"

#include <unistd.h>

namespace {

// Stream type codes as the registry reports them.
const int kTypePlayList = 3;
const int kTypeFiles = 4;

}  // namespace

void startPlayListChannel(const LiveInfo& channel) {
    auto* stream = new PlayListBroadcastStream(channel.right);
    stream->m_name = channel.livename;
    stream->m_app = channel.appname;
    stream->m_liveId = channel.id;
    stream->m_type = kTypePlayList;
    stream->m_recordType = channel.recordType;
    stream->m_delaySeconds = channel.delaySeconds;
    if (std::optional<std::string> folder = channelDataFolder(channel)) stream->m_dataFolder = *folder;
    stream->setForwardUrls(channel.getForwardUrls());
    stream->setItems(playListOf(channel));
    stream->start();
    addTsOutputsOf(channel, *stream);
    ClientBroadcastStreamManager::getInstance().AddClientBroadcastStream(stream);
    logInfo("play-list channel %s/%s started", channel.appname.c_str(), channel.livename.c_str());
}

void startPlayListChannels() {
    for (const LiveInfo& channel : getLiveInfos()) {
        if (channel.right == 4 || channel.right == 5) startPlayListChannel(channel);
    }
}

void startAlwaysOnChannels(AlwaysOnBroadcastStreamManager& registry) {
    for (const LiveInfo& channel : getLiveInfos()) {
        if (!channel.alwaysOn) continue;
        const bool stillFrame = channel.alwaysOnFile.empty();
        auto* stream = new AlwaysOnBroadcastStream(stillFrame);
        if (!stillFrame) stream->setFiles(channel.alwaysOnFile);
        stream->start();
        registry.add(channel.appname, channel.livename, stream);
    }
}

FLVBroadcastStream* makeFileFedStream(const LiveInfo& channel, bool forPlayer) {
    auto* stream = new FLVBroadcastStream();
    stream->m_name = channel.livename;
    stream->m_app = channel.appname;
    stream->setFiles(channel.flv);
    stream->m_liveId = channel.id;
    stream->m_type = kTypeFiles;
    stream->m_delaySeconds = channel.delaySeconds;
    // The delayed-live buffer files go into the channel's own folder.
    if (std::optional<std::string> folder = channelDataFolder(channel)) stream->m_dataFolder = *folder;
    if (forPlayer) {
        stream->m_recordType = channel.recordType;
        stream->m_intervalTime = channel.intervalTime;
        stream->m_splitFileSize = channel.splitFileSize;
        stream->setTimeToAppend(channel.timeToApend);
    } else {
        stream->setForwardUrls(channel.getForwardUrls());
    }
    return stream;
}

void startFileFedChannels() {
    for (const LiveInfo& channel : getLiveInfos()) {
        if (channel.flv.empty() || channel.hasPlayList()) continue;
        makeFileFedStream(channel, false)->start();  // lists itself in the stream registry
    }
}

std::string presetFilePath() { return rootFolder() + "preset.flv"; }

void startPresetChannel() {
    const std::string path = presetFilePath();
    if (::access(path.c_str(), F_OK) == 0) (void)PresetBroadcastStream::createOnce(path);
}
