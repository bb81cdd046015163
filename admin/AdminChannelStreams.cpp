// The running streams of a channel that the administration adds, edits or deletes.
#include "admin/AdminHandler.h"
#include "common/Log.h"
#include "server/channels/ChannelSettings.h"
#include "server/channels/ChannelStreams.h"
#include "server/channels/PulledChannels.h"
#include "server/config/LiveInfo.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/ClientBroadcastStreamWithReplace.h"
#include "streams/PlayListBroadcastStream.h"
#include "streams/PullBroadcastStream.h"
#include "streams/StreamServices.h"

#include <cstring>
#include <memory>

namespace {

// A channel whose right is 4 or 5 gets a play-list stream when it starts.
bool isPlayList(const LiveInfo& channel) { return channel.right == 4 || channel.right == 5; }

// A channel the server pulls at once (not on a player's demand).
bool isPulledAtOnce(const LiveInfo& channel) {
    const OutputStreamProfile* source = channel.getPullStream();
    // A pushed channel, a lazily pulled one, or one without a named pull source is not pulled
    // here; getPullStream is checked for null before its name is read.
    return !channel.isPush && !channel.lazyPull && source != nullptr && !source->name.empty();
}

// A pulled stream of the channel, registered; TS and HLS outputs before or after it is listed.
void startPull(const LiveInfo& channel, bool outputsBeforeListing) {
    PullBroadcastStream* stream = makePulledStream(channel, channel.getPullStream()->name);
    // makePulledStream may give null; nothing is started or registered then.
    if (stream == nullptr) return;
    ClientBroadcastStreamManager& registry = ClientBroadcastStreamManager::getInstance();
    stream->start();
    // The caller chooses the order: startChannelStreams lists the stream first and adds outputs
    // after, while applyChannelEdit adds outputs before listing.
    if (outputsBeforeListing) addTsOutputsOf(channel, *stream);
    registry.AddClientBroadcastStream(stream);
    if (!outputsBeforeListing) addTsOutputsOf(channel, *stream);
}

void stopRecording(ClientBroadcastStream& stream) {
    // Does nothing when streamServices has no recording control.
    if (IRecordingControl* recording = streamServices().recording) recording->stopRecording(stream, false, false);
}

// A pushed channel's UDP TS and HLS outputs are made again from the new settings (a TS output only
// with an address).
void renewTsOutputs(const LiveInfo& channel, ClientBroadcastStream& stream) {
    // Both output slots are cleared first, so an output whose address was removed in the new
    // settings does not survive; addTsOutputsOf adds back only what the settings name.
    stream.removeTsOutput(0);
    stream.removeTsOutput(1);
    addTsOutputsOf(channel, stream);
}

void applyLiveProperty(ClientBroadcastStream& stream, int oldProperty, int newProperty) {
    stream.setLiveProperty(newProperty);
    // Actions run only on entering a value: old 0 and new 1 stops recording and removes players,
    // while old 1 and new 1 only sets the property again.
    if (oldProperty != 1 && newProperty == 1) {
        stopRecording(stream);
        stream.removePlayConsumers();
    }
    if (oldProperty != 2 && newProperty == 2) stream.removePlayConsumers();
    // Entering 3 stops recording before the publisher's connection is closed.
    if (oldProperty != 3 && newProperty == 3) {
        stopRecording(stream);
        stream.closePublisherConnection();
    }
}

void applyRecordType(ClientBroadcastStream& stream, int oldType, int newType) {
    stream.setRecordType(newType);
    // Example: old 2 and new 0 stops recording only; old 0 and new 2 asks the stream to check
    // appending and stops nothing.
    if (oldType != 0 && newType == 0) stopRecording(stream);
    if (oldType != 2 && newType == 2) stream.checkRecordAppend();
}

}  // namespace

void AdminHandler::startChannelStreams(const LiveInfo& added, int id) {
    // A copy, so the id the caller assigned can be set without changing `added`.
    LiveInfo channel = added;
    channel.id = id;
    if (isPlayList(channel)) startPlayListChannel(channel);
    // Both tests can hold for one channel, which then gets a play-list stream and a pulled stream.
    if (isPulledAtOnce(channel)) startPull(channel, false);
}

void AdminHandler::applyChannelEdit(const LiveInfo& channel, int oldRecordType, int oldLiveProperty) {
    ClientBroadcastStreamManager& registry = ClientBroadcastStreamManager::getInstance();
    // Held while it is changed: its publisher may leave meanwhile, and a closed stream only refuses
    // the changes.
    const std::shared_ptr<ClientBroadcastStream> held = registry.holdStream(channel.appname, channel.livename);
    // The raw pointer stays valid while `held` keeps the stream alive, to the end of this method.
    ClientBroadcastStream* stream = held.get();
    if (stream != nullptr) {
        if (channel.isPush) renewTsOutputs(channel, *stream);
        applyLiveProperty(*stream, oldLiveProperty, channel.liveProperty);
        applyRecordType(*stream, oldRecordType, channel.recordType);
        const char* kind = stream->getClassName();
        // Kinds are told apart by class name. A pulled stream is deleted rather than updated, and
        // nulling `stream` keeps the outputs and forward URLs below from reaching it; a new pull
        // starts below when the settings still call for one.
        if (std::strcmp(kind, "PullBroadcastStream") == 0) {
            logInfo("close PullBroadcastStream because of edited");
            registry.DelClientBroadcastStream(stream, false);
            stream = nullptr;
        } else if (std::strcmp(kind, "PlayListBroadcastStream") == 0) {
            static_cast<PlayListBroadcastStream*>(stream)->setItems(playListOf(channel));
        } else if (std::strcmp(kind, "ClientBroadcastStreamWithReplace") == 0) {
            static_cast<ClientBroadcastStreamWithReplace*>(stream)->setReplaceItems(replaceWindowsOf(channel));
        }
    }
    if (isPulledAtOnce(channel)) {
        logInfo("start PullBroadcastStream because of edited");
        startPull(channel, true);
    }
    if (stream != nullptr) {
        // outputMode 1 sets the channel's output entries; any other mode clears them with an empty
        // list.
        stream->setOutputs(channel.outputMode == 1 ? outputEntriesOf(channel) : std::vector<StreamOutputEntry>());
        stream->setForwardUrls(channel.getForwardUrls());
    }
}

// Works by channel id, not by application and stream name as applyChannelEdit does.
void AdminHandler::closeChannelStream(int id) { ClientBroadcastStreamManager::getInstance().delStreamByLiveId(id, true); }
