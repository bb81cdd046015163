/*
 * Turns a LiveInfo record into the values the stream classes take: data folder paths, transcoded
 * output entries, replacement windows, play-list entries, the output settings the streams ask for,
 * and the TS and HLS outputs on a started stream. Each function only reads the record and returns
 * new values. Outputs, forward URLs and replacements are copied through the record's locked
 * getters; the play list is read straight from `items`.
 */
#include "server/channels/ChannelSettings.h"

#include "common/PathJoin.h"
#include "server/config/LiveInfo.h"
#include "server/core/RootFolder.h"
#include "streams/ClientBroadcastStream.h"

std::string channelDataRoot(const LiveInfo& channel) {
    // An empty datapath falls back to "data" appended to the program folder; a set datapath is
    // used exactly as written.
    return channel.datapath.empty() ? rootFolder() + "data" : channel.datapath;
}

std::optional<std::string> channelDataFolder(const LiveInfo& channel, const std::string& app, const std::string& name) {
    // The app and name are joined with a slash ("live" and "cam1" give "live/cam1") and resolved
    // under the root; an empty result goes back to the callers, which then leave the stream's data
    // folder unset.
    return joinOutsideName(channelDataRoot(channel), app + "/" + name);
}

std::optional<std::string> channelDataFolderNamed(const LiveInfo& channel, const std::string& app,
                                                  const std::string& name) {
    return joinNameUnresolved(channelDataRoot(channel), app + "/" + name);
}

std::optional<std::string> channelDataFolder(const LiveInfo& channel) {
    // The channel's own appname and livename name the folder.
    return channelDataFolder(channel, channel.appname, channel.livename);
}

std::vector<StreamOutputEntry> outputEntriesOf(const LiveInfo& channel) {
    std::vector<StreamOutputEntry> entries;
    // getOutputs hands back a copy taken under the lock, so the loop runs without holding it while
    // each entry is turned into JSON.
    for (const OutputStreamEntry& output : channel.getOutputs()) entries.push_back({output.name, output.toJson()});
    return entries;
}

std::vector<ReplaceWindow> replaceWindowsOf(const LiveInfo& channel) {
    std::vector<ReplaceWindow> windows;
    for (const ReplaceInfo& replace : channel.getReplaces()) windows.push_back({replace.startTime, replace.endTime, replace.flv});
    return windows;
}

std::vector<PlayListEntrySettings> playListOf(const LiveInfo& channel) {
    std::vector<PlayListEntrySettings> list;
    for (const PlayListItem& item : channel.items) {
        PlayListEntrySettings entry;
        // Only type 1 becomes a live entry; every other value, 0 included, is read as a file
        // entry.
        entry.type = item.type == 1 ? PlayListEntrySettings::kLive : PlayListEntrySettings::kFile;
        entry.value = item.value;
        entry.duration = item.duration;
        entry.scheduledTime = item.scheduledTime;
        entry.id = item.id;
        list.push_back(entry);
    }
    return list;
}

ChannelOutputs channelOutputsOf(const LiveInfo& channel) {
    ChannelOutputs outputs;
    outputs.enableTS = channel.enableTS;
    outputs.tsAddress = channel.tsAddress;
    outputs.enableHLS = channel.enableHLS;
    outputs.forwardUrls = channel.getForwardUrls();
    outputs.outputs = outputEntriesOf(channel);
    return outputs;
}

void addTsOutputsOf(const LiveInfo& channel, ClientBroadcastStream& stream) {
    // The HLS output is kind 1, named after the stream; the TS output is kind 0 with the
    // configured address. A channel can have both at once.
    if (channel.enableHLS) stream.addTsOutput(1, channel.appname + "/" + channel.livename);
    if (channel.enableTS && !channel.tsAddress.empty()) stream.addTsOutput(0, channel.tsAddress);
}
