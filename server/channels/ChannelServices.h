#pragma once

#include "streams/PlayServices.h"
#include "streams/StreamServices.h"

// The live-channel store as the streams see it (ILiveChannels).
class StoreLiveChannels : public ILiveChannels {
public:
    bool findNamesById(int liveId, std::string* app, std::string* name) override;
    bool findOutputsById(int liveId, ChannelOutputs* out) override;
};

// The stream of a configured channel that nobody publishes, made for its first player: pulled from the
// cluster node that has it (on a cluster node), else fed from the channel's files, else pulled through
// the transfer program (a lazily pulled channel), else the preset stand-by stream when "preset.flv"
// exists (its creator is told once the stream has its first media, at most kPresetWarmUpMs later, so
// that the first player does not join an empty stream). Whether "preset.flv" exists is asked on the
// disk threads (DiskWriterPool::calls), which then make the stand-by stream, so that a disk that does
// not answer holds none of the threads that wait for clients.
class OnDemandChannelStreams : public IOnDemandStreams {
public:
    static constexpr int kPresetWarmUpMs = 2000;

    void create(const std::string& app, const std::string& name, Done done) override;

private:
    // On the disk threads: the stand-by stream of `preset` when the file is there.
    static void startPresetStream(const std::string& preset, const Done& done);
};

// Installs the live-channel store, the always-on registry, the transfer program's lookup and the output
// factory (push engines, transcoded outputs, and MPEG-TS engines from `tsEngines` when given) into the
// stream services and the on-demand streams into the play services (the other services stay). Start-up
// calls it once, before the first stream exists; the objects live to the end of the process.
void installChannelServices(IStreamOutputFactory* tsEngines = nullptr);
