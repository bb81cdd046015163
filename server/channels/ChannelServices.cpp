/*
 * Answers a player's channel lookups and on-demand stream requests and wires these services in at
 * startup. StoreLiveChannels turns a stored live id into names or outputs.
 * OnDemandChannelStreams::create tries its sources in a fixed order and reports through `done`.
 * installChannelServices registers one static instance of each service.
 */
#include "server/channels/ChannelServices.h"

#include "common/DiskWriterPool.h"
#include "common/Log.h"
#include "server/channels/ChannelSettings.h"
#include "server/channels/ChannelStreams.h"
#include "server/channels/PulledChannels.h"
#include "server/config/LiveInfo.h"
#include "server/config/LiveInfoStore.h"
#include "server/config/ServerStartupInfo.h"
#include "server/remote/ClusterNodeClient.h"
#include "streams/AlwaysOnBroadcastStream.h"
#include "streams/FLVBroadcastStream.h"
#include "streams/PresetBroadcastStream.h"
#include "streams/StreamOutputFactory.h"

#include <unistd.h>

#include <exception>

bool StoreLiveChannels::findNamesById(int liveId, std::string* app, std::string* name) {
    LiveInfo channel;
    if (!findLiveInfoById(liveId, &channel)) return false;
    *app = channel.appname;
    *name = channel.livename;
    return true;
}

bool StoreLiveChannels::findOutputsById(int liveId, ChannelOutputs* out) {
    LiveInfo channel;
    if (!findLiveInfoById(liveId, &channel)) return false;
    *out = channelOutputsOf(channel);
    return true;
}

// Order: cluster pull (only when startup info exists and its runType is nonzero), then a file-fed
// stream when the channel has an flv, then a lazy pull, and last the preset file. A source that
// starts ends the search with done(true).
void OnDemandChannelStreams::create(const std::string& app, const std::string& name, Done done) {
    LiveInfo channel;
    if (!findLiveInfoByName(app, name, &channel)) {
        done(false);
        return;
    }
    if (startupInfo != nullptr && startupInfo->runType != 0 &&
        ClusterNodeClient::getInstance().pullFromNode(channel)) {
        done(true);
        return;
    }
    if (!channel.flv.empty()) {
        makeFileFedStream(channel, true)->start();  // lists itself in the stream registry
        done(true);
        return;
    }
    if (startLazyPull(channel)) {
        done(true);
        return;
    }
    // Whether the stand-by file is there is asked on the disk threads, which then make its stream.
    const std::string preset = presetFilePath();
    // `preset` and `done` are captured by value because the call runs later on a disk thread. The
    // catch makes sure a throw still reports done(false).
    const bool queued = DiskWriterPool::calls().runCall(preset, [preset, done] {
        try {
            startPresetStream(preset, done);
        } catch (const std::exception& error) {
            logWarn("the preset stream %s was not made: %s", preset.c_str(), error.what());
            done(false);
        }
    });
    if (!queued) done(false);
}

void OnDemandChannelStreams::startPresetStream(const std::string& preset, const Done& done) {
    if (::access(preset.c_str(), F_OK) != 0) {
        done(false);
        return;
    }
    // A null result is taken to mean the preset stream already exists, so the request still
    // succeeds.
    PresetBroadcastStream* made = PresetBroadcastStream::createOnce(preset);
    if (made == nullptr) {
        done(true);  // there is one already
        return;
    }
    // Success is reported only from the first-media callback, so the player is told once the
    // stream has media.
    made->whenFirstMedia([done] { done(true); }, kPresetWarmUpMs);
}

// The objects are function-local statics, so the installed pointers stay valid for the rest of the
// program. The current service tables are copied and only these fields are replaced, so the others
// are kept.
void installChannelServices(IStreamOutputFactory* tsEngines) {
    static StoreLiveChannels channels;
    static OnDemandChannelStreams onDemand;
    static RegisteredTransferEngines transferEngines;
    static StreamOutputFactory outputFactory(tsEngines);
    StreamServices streams = streamServices();
    streams.liveChannels = &channels;
    streams.transferEngines = &transferEngines;
    streams.outputFactory = &outputFactory;
    streams.alwaysOn = &AlwaysOnBroadcastStreamManager::getInstance();
    installStreamServices(streams);
    PlayServices play = playServices();
    play.onDemand = &onDemand;
    installPlayServices(play);
}
