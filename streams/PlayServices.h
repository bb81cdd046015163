#pragma once

#include "streams/MessageInput.h"

#include <functional>
#include <string>

class ClientBroadcastStream;
class ClientBroadcastStreamManager;

// What a play engine reads of a live channel's configuration.
struct PlayChannel {
    int id = 0;
    int liveProperty = 0;       // 1 or 2: the channel may not be played
    bool enableAdv = false;     // an advertisement plays before the channel
    bool alwaysOnFile = false;  // an always-on channel with files of its own, played while nobody publishes
};

// The live-channel store as the play engines see it.
class IPlayChannels {
public:
    virtual ~IPlayChannels() = default;
    // The channel of application app whose live name (or live name, "/" and output name) is name.
    virtual bool findChannel(const std::string& app, const std::string& name, PlayChannel* out) = 0;
};

// Makes the live stream of a configured channel that no encoder publishes, for its first player: pulled
// from another cluster node, fed from the channel's files, pulled lazily through the transfer program,
// or else the preset stand-by stream. It may take a network round trip (the cluster centre's answer,
// with its own time limit) or wait for the stand-by stream's first media, so it runs as a job of the
// blocking pool, at most once at a time per channel.
class IOnDemandStreams {
public:
    using Done = std::function<void(bool created)>;

    virtual ~IOnDemandStreams() = default;
    // Tells `done` exactly once whether a stream was made (started, and registered unless it is the
    // stand-by stream) or exists by now: at once, or later from another thread when the stream is made
    // but not ready yet (the stand-by stream until its first media).
    virtual void create(const std::string& app, const std::string& name, Done done) = 0;
};

// Where the advertisement to play first is asked for (conf/advertisement.xml): an HTTP POST with Basic
// authorization; the answer's body names the file.
struct AdvertEndpoint {
    std::string url;
    std::string user;
    std::string password;
};

// What RTMP play reads of a VOD application.
struct PlayVodApplication {
    bool sso = false;        // players must give a single-sign-on token ("?token=")
    bool enableAdv = false;  // an advertisement plays before the file
};

// The VOD application store as the RTMP play paths see it.
class IPlayVodApplications {
public:
    virtual ~IPlayVodApplications() = default;
    // The application named exactly `app`.
    virtual bool findApplication(const std::string& app, PlayVodApplication* out) = 0;
};

// Keeps a playing client's record in the connected-user statistics fresh.
class IUserActivity {
public:
    virtual ~IUserActivity() = default;
    virtual void touch(const std::string& userId) = 0;
};

struct PlayServices {
    IPlayChannels* channels = nullptr;
    IOnDemandStreams* onDemand = nullptr;   // none: players of a channel without stream get StreamNotFound
    IUserActivity* activity = nullptr;
    ClientBroadcastStreamManager* registry = nullptr;  // null: the process's registry
    IPlayVodApplications* vodApplications = nullptr;   // none: no file is played
    VodMessageSourceFactory vodSources;                // reads the file of a VOD play item
    bool folderType = false;  // every folder stands for a channel; streams are played by name only
    AdvertEndpoint advert;
};

// Installs the services (not owned; they live to process exit). Start-up calls it once before the RTMP
// port opens; tests install their own and restore the previous set.
void installPlayServices(const PlayServices& services);
const PlayServices& playServices();
ClientBroadcastStreamManager& playRegistry();

// Asks for the stream of a configured channel that nobody publishes, for a first player of any
// protocol (RTMP, RTSP, HTTP-FLV, HTTP-TS), through the installed on-demand streams: a job of the
// blocking pool makes it, one creation at a time per channel (StreamCreationGate), and the players that
// ask meanwhile join that creation. `done` is told once whether a stream was made or exists by now, on
// whichever thread ends the creation (possibly during this call: a full job queue tells false at once),
// so a caller ends its step and lets `done` resume it. False, with `done` never told, when no on-demand
// streams are installed. Never throws.
[[nodiscard]] bool startStreamOnDemand(const std::string& app, const std::string& name, IOnDemandStreams::Done done);
