// The live-channel writers: the file change, then the split job, the running streams and the store.
#include "admin/AdminLiveInfoWriter.h"

#include "admin/AdminHandler.h"
#include "common/JsonText.h"
#include "common/Log.h"
#include "server/config/LiveInfoStore.h"
#include "common/TranscodeSettingsWriting.h"

#include <json/value.h>

namespace {

// Sent after the file is saved, with no lock held: the transfer program may take long to answer.
void sendSplitJob(AdminHandler& handler, const LiveInfo& channel) {
    if (channel.getPlayListSplitProfile() == nullptr || channel.items.empty()) return;
    handler.sendSplitPlayItemLive(splitPlayItemLiveBody(channel));
}

// Each writer changes the running server only after the file holds the change.
bool addChannel(const LiveInfo& channel, LiveChannelIdentity identity) {
    const int id = appendLiveChannel(channel, identity);
    if (id == 0) return false;
    logInfo("live channel %s/%s added with id %d", channel.appname.c_str(), channel.livename.c_str(), id);
    loadLiveInfos();
    AdminHandler handler;
    sendSplitJob(handler, channel);
    handler.startChannelStreams(channel, id);
    return true;
}

bool editChannel(const LiveInfo& channel, bool keepDate) {
    const LiveChannelEdit edit = rewriteLiveChannel(channel, keepDate);
    if (!edit.found) return false;
    logInfo("live channel %s/%s (id %d) changed", channel.appname.c_str(), channel.livename.c_str(), channel.id);
    AdminHandler handler;
    sendSplitJob(handler, channel);
    handler.applyChannelEdit(channel, edit.oldRecordType, edit.oldLiveProperty);
    loadLiveInfos();
    return true;
}

bool removeChannel(const LiveInfo& channel) {
    // The request may carry the id alone: the line names the channel as the file had it.
    LiveInfo removed = channel;
    (void)findLiveInfoById(channel.id, &removed);
    if (!removeLiveChannel(channel.id)) return false;
    logInfo("live channel %s/%s (id %d) removed", removed.appname.c_str(), removed.livename.c_str(), channel.id);
    AdminHandler().closeChannelStream(channel.id);
    loadLiveInfos();
    return true;
}

}  // namespace

std::string splitPlayItemLiveBody(const LiveInfo& channel) {
    Json::Value body;
    if (const PlayListSplitProfile* list = channel.getPlayListSplitProfile()) {
        addTranscodeSettings(body, *list);
        body["cliplength"] = list->cliplength;
        body["format"] = list->format;
    }
    body["subDir"] = ".split";
    body["async"] = true;
    Json::Value items(Json::arrayValue);
    for (const PlayListItem& item : channel.items) {
        Json::Value entry;
        entry["url"] = item.value;
        entry["endTime"] = item.duration;
        entry["startTime"] = 0;
        items.append(entry);
    }
    body["items"] = items;
    return toJsonText(body);
}

bool AdminHandler::addLiveInfo(const LiveInfo& channel) { return addChannel(channel, LiveChannelIdentity::Next); }

bool AdminHandler::editLiveInfo(const LiveInfo& channel) { return editChannel(channel, false); }

bool AdminHandler::delLiveInfo(const LiveInfo& channel) { return removeChannel(channel); }

void AdminLiveInfoWriter::addLiveInfo(const LiveInfo& channel) { (void)addChannel(channel, LiveChannelIdentity::Kept); }

void AdminLiveInfoWriter::editLiveInfo(const LiveInfo& channel) { (void)editChannel(channel, true); }

void AdminLiveInfoWriter::delLiveInfo(const LiveInfo& channel) { (void)removeChannel(channel); }
