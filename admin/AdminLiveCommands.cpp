// Commands of the live channels, their running streams, their clients and their recordings.
#include "admin/AdminBodies.h"
#include "admin/AdminCommands.h"
#include "admin/AdminHandler.h"
#include "admin/ScheduledRecordingWindow.h"
#include "common/JsonText.h"
#include "common/Log.h"
#include "common/UrlForLog.h"
#include "platform/Clock.h"
#include "recording/RecordIndexManager.h"
#include "server/config/LiveInfo.h"
#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "server/stats/StatisticManager.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/PlayListBroadcastStream.h"

#include <json/value.h>

#include <cstdlib>
#include <cstring>

namespace {

// Every command here reaches the running streams through this process-wide stream manager.
ClientBroadcastStreamManager& streams() { return ClientBroadcastStreamManager::getInstance(); }

// A channel body: a JSON object whose members read, with names and paths free of control characters.
// A body that does not read changes nothing (the commands do not go on with a default record).
bool readChannel(const std::string& body, LiveInfo& channel) {
    if (!channel.fromJsonText(body)) return false;
    // Only these four text fields are checked; a control character in any one of them refuses the
    // whole body.
    for (const std::string* text : {&channel.appname, &channel.livename, &channel.datapath, &channel.recordFile}) {
        if (hasControlCharacter(*text)) return false;
    }
    return true;
}

// The found record is thrown away. This is true only when the id is in the loaded channel list, so
// EditLive and DelLive answer "error" for an unknown id before the handler writes anything.
bool isConfigured(int id) {
    LiveInfo found;
    return findLiveInfoById(id, &found);
}

// The request's clientApi chooses the form in which the loaded channel list is written.
std::string listLiveInfos(AdminHandler&, const AdminRequest& request) {
    return liveInfosToJson(getLiveInfos(), request.clientApi);
}

// A node's channel list in the client API's form, with the node's own stream states; an answer that is
// no list shows nothing.
std::string clientLiveInfos(const std::string& answer) {
    Json::Value list;
    // A reply that fails to parse, or is not an array, passes through as empty when it was empty
    // and otherwise becomes "null". For example, "" stays "" and "error" gives "null".
    if (!parseJsonText(answer, list) || !list.isArray()) return answer.empty() ? std::string() : "null";
    Json::Value abridged;  // null when the node has no channel, as a local empty list reads
    // Each element is reduced separately by liveInfoClientForm, so the node's list keeps its order
    // and length.
    for (const Json::Value& channel : list) abridged.append(liveInfoClientForm(channel));
    return toJsonText(abridged);
}

// A channel that no one has reads as the record's defaults (id 0).
std::string getLiveChannelInfo(AdminHandler&, const AdminRequest& request) {
    // The lookup's result is ignored, so a miss leaves this default record. std::atoi gives 0 for
    // a body that does not start with digits, such as "abc".
    LiveInfo channel;
    (void)findLiveInfoById(std::atoi(request.body.c_str()), &channel);
    return channel.toJsonText();
}

std::string getLiveChannelInfoByName(AdminHandler&, const AdminRequest& request) {
    // The split is at the first slash, so "live/a/b" looks up app "live" and name "a/b". A body
    // with no slash answers "null", and a pair with no channel answers "0".
    const size_t slash = request.body.find('/');
    if (slash == std::string::npos) return "null";
    LiveInfo channel;
    if (!findLiveInfoByName(request.body.substr(0, slash), request.body.substr(slash + 1), &channel)) return "0";
    return channel.toJsonText();
}

// The handler's add gives the channel a new id; any id in the body is not used for the lookup
// here.
std::string addLive(AdminHandler& handler, const AdminRequest& request) {
    LiveInfo channel;
    if (!readChannel(request.body, channel)) return "error";
    return handler.addLiveInfo(channel) ? "ok" : "error";
}

std::string editLive(AdminHandler& handler, const AdminRequest& request) {
    LiveInfo channel;
    // The channel must already exist under the body's id; a body that reads but names an unknown
    // id is refused.
    if (!readChannel(request.body, channel) || !isConfigured(channel.id)) return "error";
    return handler.editLiveInfo(channel) ? "ok" : "error";
}

std::string delLive(AdminHandler& handler, const AdminRequest& request) {
    LiveInfo channel;
    // The whole body must still read as a channel, even though the removal goes by its id.
    if (!readChannel(request.body, channel) || !isConfigured(channel.id)) return "error";
    return handler.delLiveInfo(channel) ? "ok" : "error";
}

// A missing or non-numeric member reads as 0.
int intMember(const Json::Value& object, const char* key) {
    const Json::Value& member = object[key];
    return member.isNumeric() ? member.asInt() : 0;
}

// A missing or non-string member reads as an empty string.
std::string textMember(const Json::Value& object, const char* key) {
    const Json::Value& member = object[key];
    return member.isString() ? member.asString() : std::string();
}

std::string switchLive(AdminHandler&, const AdminRequest& request) {
    Json::Value body;
    if (!parseJsonText(request.body, body) || !body.isObject()) {
        logWarn("SwitchLive refused: its body is no JSON object");
        return "error";
    }
    const std::string app = textMember(body, "appName");
    const std::string name = textMember(body, "liveName");
    const Json::Value& items = body["item"];
    if (!items.isArray() || items.empty() || !items[0].isObject()) {
        logWarn("SwitchLive of %s/%s refused: its body has no item", app.c_str(), name.c_str());
        return "error";
    }
    PlayListEntrySettings item;
    // Only the first item is used. A type of 0, or a missing type (read as 0), means a file; any
    // other number means a live source. For example, "type":2 gives kLive.
    item.type = intMember(items[0], "type") == 0 ? PlayListEntrySettings::kFile : PlayListEntrySettings::kLive;
    item.duration = intMember(items[0], "duration");
    item.value = textMember(items[0], "value");
    item.id = intMember(items[0], "id");
    // The shared_ptr holds the stream for the rest of the command, so it stays alive through the
    // switch below.
    const std::shared_ptr<ClientBroadcastStream> stream = streams().holdStream(app, name);
    // The class-name check is what makes the static_cast to PlayListBroadcastStream below valid.
    // Any other stream class under that name is refused.
    if (stream == nullptr || std::strcmp(stream->getClassName(), "PlayListBroadcastStream") != 0) {
        logWarn("SwitchLive of %s/%s refused: no play-list channel of that name runs", app.c_str(), name.c_str());
        return "error";
    }
    logInfoText("play-list channel " + app + "/" + name + " switches to the " +
                (item.type == PlayListEntrySettings::kFile ? "file " : "live source ") + urlForLog(item.value));
    static_cast<PlayListBroadcastStream*>(stream.get())->switchLive(item);
    return "ok";
}

std::string startRecord(AdminHandler& handler, const AdminRequest& request) {
    LiveInfo channel;
    // An unreadable body answers an empty string. Otherwise the stream manager's own answer is
    // passed through unchanged.
    if (!readChannel(request.body, channel)) return "";
    return handler.startRecord(channel.appname, channel.livename, channel.getRecordFile(), channel.getExtras());
}

std::string stopRecord(AdminHandler& handler, const AdminRequest& request) {
    LiveInfo channel;
    // An unreadable body answers "ok" without stopping anything.
    if (!readChannel(request.body, channel)) return "ok";
    return handler.stopRecord(channel.appname, channel.livename) ? "ok" : "error";
}

// The body is a channel id; text that does not start with digits asks about id 0.
std::string getBitRate(AdminHandler&, const AdminRequest& request) {
    return std::to_string(streams().getBitRate(std::atoi(request.body.c_str())));
}

std::string getBitRateByName(AdminHandler&, const AdminRequest& request) {
    Json::Value body;
    // A non-object body answers "0". This command reads the member "name", not "liveName" as
    // SwitchLive does.
    if (!parseJsonText(request.body, body) || !body.isObject()) return "0";
    return std::to_string(streams().getBitRateByName(textMember(body, "appName"), textMember(body, "name")));
}

Json::Value bitRateEntry(int id, const std::string& app, const std::string& name) {
    Json::Value entry;
    entry["id"] = id;
    entry["bitRate"] = streams().getBitRateByName(app, name);
    entry["appName"] = app;
    entry["liveName"] = name;
    return entry;
}

std::string getBitRates(AdminHandler&, const AdminRequest&) {
    Json::Value list;  // null when no channel is configured
    // Each channel gives one entry per output stream, named "<livename>/<output>", and then one
    // for itself, all with the channel's id. For example, channel 5 "cam" with outputs "hd" and
    // "sd" gives "cam/hd", "cam/sd", "cam".
    for (const LiveInfo& channel : getLiveInfos()) {
        for (const OutputStreamEntry& output : channel.getOutputs()) {
            list.append(bitRateEntry(channel.id, channel.appname, channel.livename + "/" + output.name));
        }
        list.append(bitRateEntry(channel.id, channel.appname, channel.livename));
    }
    return toJsonText(list);
}

std::string getConnectionInfos(AdminHandler&, const AdminRequest&) {
    return clientUserInfosToJson(StatisticManager::getInstance().getUserInfos("", ""));
}

// The body is passed to the statistics manager as it is, and the answer is "ok" whatever that call
// did.
std::string disconnectUser(AdminHandler&, const AdminRequest& request) {
    StatisticManager::getInstance().disconnectUser(request.body);
    return "ok";
}

}  // namespace

// The stream manager's string becomes the StartRecord reply as it is.
std::string AdminHandler::startRecord(const std::string& app, const std::string& name, const std::string& recordFile,
                                      const std::map<std::string, std::string>& recordAttributes) {
    return streams().startRecord(app, name, recordFile, recordAttributes);
}

namespace {

// A stop within the window of a recording that the recording manager started by its schedule ends it
// early: the manager starts no other recording in that window.
void noteScheduledWindowCut(const std::string& app, const std::string& name) {
    LiveInfo channel;
    // Only a channel that is configured under this name, with recordType 1, is looked at further.
    if (!findLiveInfoByName(app, name, &channel) || channel.recordType != 1) return;
    const std::optional<std::string> end =
        scheduledWindowEndAfter(rootFolder() + "conf/zelkarchiveTask.xml", channel.id, platform::localNow());
    // With no window end after now, nothing is logged. This function only logs and never changes
    // the recording.
    if (!end) return;
    logInfo("StopRecord ends the scheduled recording of %s/%s before its window's end at %s: the rest of the window "
            "is not recorded",
            app.c_str(), name.c_str(), end->c_str());
}

}  // namespace

bool AdminHandler::stopRecord(const std::string& app, const std::string& name) {
    // The note comes before the stop, while the channel's schedule still applies to the current
    // time.
    noteScheduledWindowCut(app, name);
    // When the stream manager stopped a running recording, the index is left as it is.
    if (streams().stopRecord(app, name)) return true;
    RecordIndexManager& index = RecordIndexManager::getInstance();
    // A stop that the index could not take is answered as failed, so that the caller asks again; nothing
    // is recovered before it has been taken.
    if (!index.clearAppend("", app, name) || !index.stopRecords("", app, name)) return false;
    // A channel missing from the loaded list recovers with playback false. The first channel
    // matching both names decides it.
    bool playback = false;
    for (const LiveInfo& channel : getLiveInfos()) {
        if (channel.appname == app && channel.livename == name) {
            playback = channel.playback;
            break;
        }
    }
    // Recovery runs only after both index calls succeeded, because the || above stops at the first
    // failure.
    index.recoverRecords(app, name, playback);
    return true;
}

// Registers this file's fourteen commands under the names that requests carry.
void addLiveCommands(AdminCommandTable& table) {
    // Only ListLiveInfos gives clientLiveInfos as a third member, to reshape a node's list reply.
    table["ListLiveInfos"] = {listLiveInfos, true, clientLiveInfos};
    table["GetLiveChannelInfo"] = {getLiveChannelInfo};
    table["GetLiveChannelInfoByName"] = {getLiveChannelInfoByName};
    table["AddLive"] = {addLive};
    table["EditLive"] = {editLive};
    table["DelLive"] = {delLive};
    table["SwitchLive"] = {switchLive};
    table["StartRecord"] = {startRecord};
    table["StopRecord"] = {stopRecord};
    table["GetBitRate"] = {getBitRate};
    table["GetBitRateByName"] = {getBitRateByName};
    table["GetBitRates"] = {getBitRates, true};
    table["GetConnectionInfos"] = {getConnectionInfos, true};
    table["DisconnectUser"] = {disconnectUser};
}
