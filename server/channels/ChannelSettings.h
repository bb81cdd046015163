#pragma once

#include "streams/ClientBroadcastStreamWithReplace.h"
#include "streams/PlayListEntry.h"
#include "streams/StreamServices.h"

#include <optional>
#include <string>
#include <vector>

class ClientBroadcastStream;
class LiveInfo;

// A live channel's configuration in the forms the streams take it.

// The folder under which the channel's streams have their data folders: its `datapath`, or "data" in the
// program folder.
std::string channelDataRoot(const LiveInfo& channel);
// The data folder of a stream of the channel: its `datapath` (or "data" in the program folder) +
// "/app/name"; none when the names would leave that folder. Without names, the channel's own.
std::optional<std::string> channelDataFolder(const LiveInfo& channel, const std::string& app, const std::string& name);
std::optional<std::string> channelDataFolder(const LiveInfo& channel);
// The same folder built from the names alone (joinNameUnresolved), for the threads that never touch
// the file system: none for names that leave the folder by themselves (".." , an absolute path, control
// characters...). Whether a symbolic link inside the folder leads elsewhere is checked where the
// stream's files are made, on the disk threads.
std::optional<std::string> channelDataFolderNamed(const LiveInfo& channel, const std::string& app,
                                                  const std::string& name);
// The transcoded outputs, each as its name and the JSON text the transfer program is sent.
std::vector<StreamOutputEntry> outputEntriesOf(const LiveInfo& channel);
std::vector<ReplaceWindow> replaceWindowsOf(const LiveInfo& channel);
std::vector<PlayListEntrySettings> playListOf(const LiveInfo& channel);
ChannelOutputs channelOutputsOf(const LiveInfo& channel);
// The channel's HLS output (`enableHLS`, under "app/name") and MPEG-TS output (`enableTS` with an
// address) on the stream.
void addTsOutputsOf(const LiveInfo& channel, ClientBroadcastStream& stream);
