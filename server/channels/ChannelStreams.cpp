/*
 * Makes the streams the server builds itself from the channel store: play-list, always-on,
 * file-fed and preset stand-by streams. Each start function walks getLiveInfos(), picks channels
 * by their settings, builds and starts a stream, and then lists it in a registry. That registry is
 * the client stream manager, the always-on registry passed in, or, for file-fed streams, the
 * registry the stream joins by itself. makeFileFedStream leaves starting to its caller, and
 * `forPlayer` chooses between recording settings and forward URLs.
 */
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
    // `right` goes to the constructor unchanged (4 or 5 from startPlayListChannels), and the
    // stream picks its play-list mode from it.
    auto* stream = new PlayListBroadcastStream(channel.right);
    stream->setName(channel.livename);
    stream->setApp(channel.appname);
    stream->setLiveId(channel.id);
    stream->setStreamType(kTypePlayList);
    stream->setRecordType(channel.recordType);
    stream->setDelaySeconds(channel.delaySeconds);
    // When the names would leave the data root, no folder is set and the stream keeps its default.
    if (std::optional<std::string> folder = channelDataFolder(channel)) stream->setDataFolder(*folder);
    stream->setForwardUrls(channel.getForwardUrls());
    stream->setItems(playListOf(channel));
    // Outputs are added after start and the stream is listed last, so the registry never shows it
    // without its outputs.
    stream->start();
    addTsOutputsOf(channel, *stream);
    ClientBroadcastStreamManager::getInstance().AddClientBroadcastStream(stream);
    logInfo("play-list channel %s/%s started", channel.appname.c_str(), channel.livename.c_str());
}

void startPlayListChannels() {
    for (const LiveInfo& channel : getLiveInfos()) {
        // Only rights 4 and 5 are play-list channels; every other channel is skipped here.
        if (channel.right == 4 || channel.right == 5) startPlayListChannel(channel);
    }
}

void startAlwaysOnChannels(AlwaysOnBroadcastStreamManager& registry) {
    for (const LiveInfo& channel : getLiveInfos()) {
        if (!channel.alwaysOn) continue;
        // An empty alwaysOnFile selects still-frame mode, which waits for a publisher's last key
        // frame; otherwise the stream loops the named files.
        const bool stillFrame = channel.alwaysOnFile.empty();
        auto* stream = new AlwaysOnBroadcastStream(stillFrame);
        if (!stillFrame) stream->setFiles(channel.alwaysOnFile);
        stream->start();
        registry.add(channel.appname, channel.livename, stream);
    }
}

FLVBroadcastStream* makeFileFedStream(const LiveInfo& channel, bool forPlayer) {
    auto* stream = new FLVBroadcastStream();
    stream->setName(channel.livename);
    stream->setApp(channel.appname);
    stream->setFiles(channel.flv);
    stream->setLiveId(channel.id);
    stream->setStreamType(kTypeFiles);
    stream->setDelaySeconds(channel.delaySeconds);
    // The delayed-live buffer files go into the channel's own folder.
    if (std::optional<std::string> folder = channelDataFolder(channel)) stream->setDataFolder(*folder);
    // A stream made for a player gets the recording settings but no forward URLs. A start-up
    // stream gets the forward URLs but no recording settings.
    if (forPlayer) {
        stream->setRecordType(channel.recordType);
        stream->setIntervalMinutes(channel.intervalTime);
        stream->setSplitFileMegabytes(channel.splitFileSize);
        stream->setTimeToAppend(channel.timeToApend);
    } else {
        stream->setForwardUrls(channel.getForwardUrls());
    }
    return stream;
}

void startFileFedChannels() {
    for (const LiveInfo& channel : getLiveInfos()) {
        // Channels with a play list are left to startPlayListChannels, even when they also name
        // files.
        if (channel.flv.empty() || channel.hasPlayList()) continue;
        makeFileFedStream(channel, false)->start();  // lists itself in the stream registry
    }
}

std::string presetFilePath() { return rootFolder() + "preset.flv"; }

void startPresetChannel() {
    const std::string path = presetFilePath();
    // F_OK asks only whether the file exists. A missing file means no stand-by stream and no
    // error, and the result of createOnce is not used.
    if (::access(path.c_str(), F_OK) == 0) (void)PresetBroadcastStream::createOnce(path);
}
