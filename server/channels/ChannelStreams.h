#pragma once

#include <string>

class AlwaysOnBroadcastStreamManager;
class FLVBroadcastStream;
class LiveInfo;

// The streams that the server makes itself from conf/liveinfo.xml, at start-up and for players.

// A started play-list stream for every channel whose `right` is 4 (by time of day) or 5 (loop), listed
// in the stream registry with its outputs. Start-up calls it once, after the record index is recovered.
void startPlayListChannels();
// A started play-list stream of one channel (`right` 4 or 5), listed in the stream registry with its
// forward URLs and TS and HLS outputs.
void startPlayListChannel(const LiveInfo& channel);
// A started always-on stream for every channel with `alwaysOn`: looping its `alwaysOnFile` files, or
// waiting for a publisher's last key frame. Filed in the registry given; start-up calls it once, after
// the HTTP port is open.
void startAlwaysOnChannels(AlwaysOnBroadcastStreamManager& registry);
// A started file-fed stream for every channel that names files in `flv` and has no play list.
void startFileFedChannels();
// The preset stand-by stream from "preset.flv" in the program folder, when that file exists.
void startPresetChannel();
// The path of "preset.flv" in the program folder.
std::string presetFilePath();

// A file-fed stream of the channel, set up and not started (`forPlayer`: made for a player, with the
// channel's recording settings).
FLVBroadcastStream* makeFileFedStream(const LiveInfo& channel, bool forPlayer);
