// Publishing and playing on one RTMP connection: which channel a name belongs to, the refusals, and the
// stream that the connection then holds.
#include "server/rtmpsessions/RTMPConnection.h"

#include "common/BlockingJobPool.h"
#include "common/DiskWriterPool.h"
#include "common/Log.h"
#include "common/PathJoin.h"
#include "common/RateLimitedLog.h"
#include "common/ReadRefusal.h"
#include "common/ServerUtil.h"
#include "media/PlayItem.h"
#include "media/Stream.h"
#include "netlib/IoSession.h"
#include "rtmp/RtmpContext.h"
#include "server/channels/ChannelSettings.h"
#include "server/config/LiveInfo.h"
#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "server/config/ServerStartupInfo.h"
#include "server/remote/SsoCheck.h"
#include "server/rtmpsessions/PublishRtpOutput.h"
#include "server/stats/StatisticManager.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/ClientBroadcastStreamWithReplace.h"
#include "streams/PlayEngine.h"
#include "streams/PlayServices.h"

#include <strings.h>

#include <memory>
#include <optional>

namespace {

bool folderMode() { return startupInfo != nullptr && startupInfo->folder_type; }

bool loginRequired() { return startupInfo != nullptr && startupInfo->rtmp_auth_enable; }

const char kNoChannel[] = "The live channel doesn't exist.";

}  // namespace

void RTMPConnection::refuseNoChannel(const std::string& app, const std::string& name, int streamId) {
    sendFailed(kNoChannel, name, streamId);
    logWarn("the live doesn't exist!%s %s", app.c_str(), name.c_str());
}

bool RTMPConnection::findPublishChannel(const std::string& app, const std::string& name, LiveInfo* channel,
                                        int streamId) {
    const std::string wanted = app + "/" + name;
    const std::vector<LiveInfo> channels = getLiveInfos();
    const LiveInfo* found = nullptr;
    for (const LiveInfo& candidate : channels) {
        if (!candidate.hasPlayList() && candidate.appname + "/" + candidate.livename == wanted) {
            found = &candidate;
            break;
        }
    }
    // An encoder may publish one of a channel's outputs itself when the server does not make them.
    for (size_t i = 0; found == nullptr && i < channels.size(); ++i) {
        if (channels[i].outputMode != 0) continue;
        for (const OutputStreamEntry& output : channels[i].getOutputs()) {
            if (channels[i].appname + "/" + channels[i].livename + "/" + output.name == wanted) {
                found = &channels[i];
                break;
            }
        }
    }
    if (found == nullptr) {
        refuseNoChannel(app, name, streamId);
        return false;
    }
    if (!found->publishStatus) {
        sendFailed("The live channel is disabled to publish.", name, streamId);
        logWarn("The live channel is disabled to publish!%s %s", app.c_str(), name.c_str());
        return false;
    }
    *channel = *found;
    return true;
}

bool RTMPConnection::takeOverExistingStream(const std::string& app, const std::string& name, const std::string& ip,
                                            int streamId) {
    ClientBroadcastStreamManager& registry = playRegistry();
    const std::shared_ptr<ClientBroadcastStream> existing = registry.holdStream(app, name);
    if (existing == nullptr) return true;
    const std::string otherIp = existing->publisherIp();
    if (otherIp != ip) {
        sendFailed("The live channel has already been published by another client.", name, streamId);
        logWarn("publish of %s/%s by %s refused: client %s publishes it already", app.c_str(), name.c_str(),
                clientForLog(), otherIp.c_str());
        return false;
    }
    // The same encoder coming back (its old connection may not have noticed yet): the old publish goes.
    logInfo("client %s publishes %s/%s again: its earlier publication, still running, is closed",
            clientForLog(), app.c_str(), name.c_str());
    registry.DelClientBroadcastStream(existing.get(), false);
    return true;
}

bool RTMPConnection::acceptsStreamCommand(const char* command, const std::string& name, int streamId) const {
    if (!isUsableStreamId(streamId)) {
        logWarn("%s of %s on stream id %d, which this connection may not use, refused", command, name.c_str(), streamId);
        return false;
    }
    const Stream* stream = getStream();
    if (stream != nullptr && stream->getStreamId() != streamId) {
        logWarn("%s of %s on stream id %d refused: the connection's stream is on id %d", command, name.c_str(),
                streamId, stream->getStreamId());
        return false;
    }
    return true;
}

void RTMPConnection::Publish(const std::string& requested, std::mutex& publishLock) {
    const std::string name = qualifyName(requested);
    logDebug("Enter RTMPConnection.Publish");
    const int streamId = m_context ? m_context->lastStreamId : 0;
    if (!acceptsStreamCommand("publish", name, streamId)) return;
    if (name.empty()) {
        sendFailed("The stream name may not be empty.", name, streamId);
        logWarn("The stream name may not be empty.");
        return;
    }
    const std::string app = getAppName();
    // With logins required only an encoder that logged in may publish, whatever its connect object
    // claimed to be.
    if (loginRequired() && !isLoggedIn()) {
        sendFailed("Publishing needs a login.", name, streamId);
        logWarn("Publish of %s/%s without login refused", app.c_str(), name.c_str());
        return;
    }
    if (folderMode()) {
        publishFolderMode(name, streamId, publishLock);
        return;
    }
    std::lock_guard<std::mutex> lock(publishLock);
    LiveInfo channel;
    if (!findPublishChannel(app, name, &channel, streamId)) return;
    if (channel.liveProperty == 3) {
        sendFailed("The live channel is not allowed to be published.", name, streamId);
        logWarn("The live channel is not allowed to be published.!%s %s", app.c_str(), name.c_str());
        return;
    }
    const std::string ip = m_session ? m_session->getRemoteIp() : std::string();
    // The folder is made, and checked for a symbolic link that leads out of the data root, where the
    // stream's recording, HLS and time-shift files are made, on the disk threads.
    std::optional<std::string> recordFolder = channelDataFolderNamed(channel, app, name);
    if (!recordFolder) {
        refuseNoChannel(app, name, streamId);
        return;
    }
    if (!takeOverExistingStream(app, name, ip, streamId)) return;
    auto* stream = new ClientBroadcastStreamWithReplace();
    stream->setRecordType(channel.recordType);
    stream->setIntervalMinutes(channel.intervalTime);
    stream->setSplitFileMegabytes(channel.splitFileSize);
    stream->setTimeToAppend(channel.timeToApend);
    stream->setFlvKeyFrameMode(channel.flvKeyframe);
    stream->setRecordsMp4(channel.format == 0 ? 0 : 1);
    stream->setPlayback(channel.playback);
    stream->setKeepPlaybackDays(channel.keepPlaybackDays);
    stream->setLiveProperty(channel.liveProperty);
    stream->setDelaySeconds(channel.delaySeconds);
    stream->setReplaces(replaceWindowsOf(channel));
    const std::shared_ptr<ClientBroadcastStream> started =
        configureAndStart(stream, &channel, name, channelDataRoot(channel), app + "/" + name, streamId);
    if (!started) return;
    addTsOutputsOf(channel, *started);
    IPublishRtpOutput* rtp = publishRtpOutput();
    if (channel.enableRTP && !channel.hasPlayList() && rtp != nullptr) {
        rtp->published(app, name, started.get(), channel.rtpIp, channel.rtpVideoPort, channel.rtpAudioPort);
    }
    if (channel.outputMode == 1 && !channel.getOutputs().empty()) started->setOutputs(outputEntriesOf(channel));
}

void RTMPConnection::publishFolderMode(const std::string& name, int streamId, std::mutex& publishLock) {
    const std::string app = getAppName();
    const std::string applications = rootFolder() + "application";
    const std::optional<std::string> folder = joinNameUnresolved(applications, app);
    const std::optional<std::string> recordFolder = joinNameUnresolved(applications, app + "/" + name);
    if (!folder || !recordFolder || m_session == nullptr || m_context == nullptr) {
        refuseNoChannel(app, name, streamId);
        return;
    }
    // Whether the application's folder is there is the disk's to say: the connection holds its input
    // until the answer, and the publish goes on with it on the session's loop.
    const Poster post = poster();
    m_context->inputHeld.store(true);
    const bool queued = DiskWriterPool::calls().runCall(
        *folder, [this, post, applications, app, name, folder = *folder, streamId, &publishLock] {
            const bool found = joinOutsideName(applications, app) && joinOutsideName(applications, app + "/" + name) &&
                               isFolder(folder);
            post([this, found, applications, app, name, streamId, &publishLock] {
                if (found) {
                    startFolderPublish(name, applications, streamId, publishLock);
                } else {
                    refuseNoChannel(app, name, streamId);
                }
                releaseHeldInput();
                // The end of the hold gives the session the read limit it had before: a publisher's is none.
                if (hasBroadcastStream()) readAsPublisher();
            });
        });
    if (!queued) {
        m_context->inputHeld.store(false);
        refuseNoChannel(app, name, streamId);
    }
}

void RTMPConnection::startFolderPublish(const std::string& name, const std::string& applications, int streamId,
                                        std::mutex& publishLock) {
    std::lock_guard<std::mutex> lock(publishLock);
    const std::string ip = m_session ? m_session->getRemoteIp() : std::string();
    if (!takeOverExistingStream(getAppName(), name, ip, streamId)) return;
    (void)configureAndStart(new ClientBroadcastStreamWithReplace(), nullptr, name, applications,
                            getAppName() + "/" + name, streamId);
}

void RTMPConnection::readAsPublisher() {
    // From here on the encoder sends media in many small writes: read them in batches, and as much at
    // once as the port reads.
    if (m_session == nullptr) return;
    m_session->readInBatches();
    m_session->setReadLimit(0);
}

std::shared_ptr<ClientBroadcastStream> RTMPConnection::configureAndStart(ClientBroadcastStreamWithReplace* stream,
                                                                         const LiveInfo* channel,
                                                                         const std::string& name,
                                                                         const std::string& dataRoot,
                                                                         const std::string& dataName, int streamId) {
    const std::string app = getAppName();
    // The connection holds one stream: a play on it ends before the publish takes its place, or its
    // engine would go on with nothing left to close it.
    if (getStream() != nullptr && !hasBroadcastStream()) closeStream();
    // Everything the registry's look-ups read is set before the stream is registered.
    stream->setApp(app);
    stream->setName(name);
    stream->setLiveId(channel ? channel->id : 0);
    stream->setDataFolder(dataRoot, dataName);
    stream->setPublisherIp(m_session ? m_session->getRemoteIp() : std::string());
    stream->setSourceAddress(m_session ? m_session->getRemoteIpForLog() : std::string());
    stream->setStreamType(0);
    stream->setPublisherConnection(this);
    stream->setStreamId(streamId);
    if (channel != nullptr) stream->setForwardUrls(channel->getForwardUrls());  // a push engine per URL
    // Held until the caller is done with it: an administrator's delete may remove and close it from
    // here on.
    std::shared_ptr<ClientBroadcastStream> listed = setStream(stream);
    logDebug("%dcreate Stream %p %d", channel ? 1 : 2, static_cast<void*>(stream), streamId);
    {
        std::lock_guard<std::mutex> lock(m_nameMutex);
        m_streamName = name;
    }
    if (!listed->start()) {
        // Closed before it could start: it never runs, and the connection lets go of what it still holds
        // of it (the delete has usually closed the connection too).
        closeStream();
        sendFailed("The live channel was closed before publishing started.", name, streamId);
        logWarn("publish of %s/%s by %s ended: the stream was closed before it started", app.c_str(), name.c_str(),
                clientForLog());
        return nullptr;
    }
    ClientUserInfo record = updateUserRecord(1, listed->liveId());
    logDebug("id=%s", record.getId().c_str());
    StatisticManager::getInstance().addUserInfo(record);
    m_publisherActivity.setUserId(record.getId());
    listed->sendPublishStart();
    readAsPublisher();
    logInfo("client %s publishes %s/%s", clientForLog(), app.c_str(),
            name.c_str());
    logDebug("Exit RTMPConnection.Publish");
    return listed;
}

namespace {

bool isVodEnding(const std::string& path) {
    return path.size() > 4 && (strcasecmp(path.c_str() + path.size() - 4, ".flv") == 0 ||
                               strcasecmp(path.c_str() + path.size() - 4, ".mp4") == 0);
}

// The file a name of a player's rewritten forms finds in a VOD application, or "". Players rewrite a
// file's name: ffmpeg and librtmp cut ".flv" off ("clip"), ffmpeg puts "mp4:" before an MP4 file's name
// ("mp4:clip.mp4") and librtmp also cuts its ".mp4" off ("mp4:clip").
std::string vodFileOfPlayerForm(const std::string& app, const std::string& name) {
    const bool mp4 = name.compare(0, 4, "mp4:") == 0;
    const std::vector<std::string> files =
        mp4 ? std::vector<std::string>{name.substr(4), name.substr(4) + ".mp4"} : std::vector<std::string>{name + ".flv"};
    for (const std::string& file : files) {
        const std::string path = ServerUtil::findVodFilePath(app, file, existsOrIsBeingRecorded);
        if (isVodEnding(path)) return path;
    }
    return "";
}

// The name with a type prefix ("mp4:", "flv:") that follows a folder moved in front of the file's
// name, or "" when there is none. ffmpeg reads the URL's second segment as part of the application
// ("vod/sub", "mp4:dir/m.mp4"), librtmp its second and third ("vod/sub/dir", "mp4:m"), and the
// connection moves that part in front of the play name: "sub/mp4:dir/m.mp4", "sub/dir/mp4:m". An "mp4:"
// goes back to the front, where the player forms expect it; an "flv:" goes, the ".flv" being what the
// forms add.
std::string withTypePrefixInFront(const std::string& name) {
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        const std::string prefix = name.substr(slash + 1, 4);
        if (prefix != "mp4:" && prefix != "flv:") continue;
        const std::string file = name.substr(0, slash + 1) + name.substr(slash + 5);
        return prefix == "mp4:" ? prefix + file : file;
    }
    return "";
}

// Whether a name that finds no file is tried in a player's forms: a name of a VOD application that
// names no channel. Read from the stores, without the file system.
bool triesPlayerForms(const std::string& app, const std::string& name) {
    IPlayVodApplications* applications = playServices().vodApplications;
    PlayVodApplication application;
    LiveInfo channel;
    return applications != nullptr && applications->findApplication(app, &application) &&
           !findLiveInfoByName(app, name, &channel);
}

// The ".flv" or ".mp4" file of a VOD application that a play name asks for (or an MP4 still in its
// recording's segments), or "". A name that finds
// no file in a VOD application, and no channel either (`playerForms`), is tried once more in a
// player's forms, then with its type prefix put back in front, through the same checked look-up. On
// the disk threads.
std::string vodFileOf(const std::string& app, const std::string& name, bool playerForms) {
    const std::string path = ServerUtil::findVodFilePath(app, name, existsOrIsBeingRecorded);
    if (!path.empty()) return isVodEnding(path) ? path : "";
    if (!playerForms) return "";
    const std::string file = vodFileOfPlayerForm(app, name);
    if (!file.empty()) return file;
    const std::string moved = withTypePrefixInFront(name);
    return moved.empty() ? "" : vodFileOfPlayerForm(app, moved);
}

}  // namespace

// Whether a play of an application or channel needs its token checked by the sign-on service. `what`
// names it ("vod app x", "channel a/b") and `file` the settings file whose `sso` asked; a play without
// a token is refused at once (logged).
RTMPConnection::Resolution RTMPConnection::signOnNeeded(bool sso, const std::string& token, const std::string& what, const char* file) {
    if (!sso) return Resolution::kPlayable;
    if (token.empty()) {
        logWarn("there is no token for %s: its sso is \"true\" (%s); the play is refused", what.c_str(), file);
        return Resolution::kRefused;
    }
    return Resolution::kNeedsSignOn;
}

// Fills the item for a file of a VOD application (`path`, found by vodFileOf) or, with none, for a live
// channel; refused when the name may not be played (no such channel, no token where one is needed).
RTMPConnection::Resolution RTMPConnection::resolvePlayItem(const std::string& app, const std::string& name,
                                                           const std::string& token, const std::string& path,
                                                           PlayItem* item, SignOn* signOn) {
    item->name = name;
    if (folderMode()) {
        item->type = 2;
        logDebug("the play type is LIVE");
        return Resolution::kPlayable;
    }
    if (!path.empty()) {
        logDebug("vod file is %s", path.c_str());
        IPlayVodApplications* applications = playServices().vodApplications;
        PlayVodApplication application;
        if (applications == nullptr || !applications->findApplication(app, &application)) return Resolution::kRefused;
        signOn->what = "vod app " + app;
        signOn->file = "conf/vodinfo.xml";
        item->type = PlayItem::kVodFile;
        item->path = path;
        logDebug("the play type is VOD");
        return signOnNeeded(application.sso, token, signOn->what, signOn->file);
    }
    LiveInfo channel;
    if (!findLiveInfoByName(app, name, &channel)) {
        logInfo("no live stream %s/%s", app.c_str(), name.c_str());
        return Resolution::kRefused;
    }
    signOn->what = "channel " + app + "/" + name;
    signOn->file = "conf/liveinfo.xml";
    item->type = 2;
    logDebug("the play type is LIVE");
    return signOnNeeded(channel.sso, token, signOn->what, signOn->file);
}

PlayStart RTMPConnection::Play(const std::string& requested, int startMs, PlayReply reply) {
    std::string name = qualifyName(requested);
    logDebug("Enter RTMPConnection.Play");
    logDebug("the play name is %s", name.c_str());
    if (name.empty()) {
        logDebug("play of %s refused: the play name is empty", clientForLog());
        return PlayStart::kRefused;
    }
    if (m_context == nullptr) return PlayStart::kRefused;
    const int streamId = m_context->lastStreamId;
    if (!acceptsStreamCommand("play", name, streamId)) return PlayStart::kRefused;
    std::string token;
    const size_t tokenAt = name.find("?token=");
    if (tokenAt != std::string::npos) {
        token = name.substr(tokenAt + 7);
        name.erase(tokenAt);
    }
    const std::string app = getAppName();
    // A name may be a file of a VOD application only when there is an application of that name
    // (getVodFilePath finds nothing otherwise): then the disk threads look for it first, as vodFileOf
    // always has, before the channels.
    std::string folder;
    const bool mayBeFile = !folderMode() && ServerUtil::vodApplicationFolder(app, &folder);
    // The connection waits from here until the reply: nothing it sent after the play overtakes it.
    const PlayStart start = mayBeFile ? lookUpVodFile(folder, app, name, token, startMs, streamId, std::move(reply))
                                      : playResolved(app, name, token, "", startMs, streamId, std::move(reply));
    if (start == PlayStart::kLater) m_context->inputHeld.store(true);
    return start;
}

PlayStart RTMPConnection::playResolved(const std::string& app, const std::string& name, const std::string& token,
                                       const std::string& vodFile, int startMs, int streamId, PlayReply reply) {
    auto item = std::make_unique<PlayItem>();
    SignOn signOn;
    const Resolution resolution = resolvePlayItem(app, name, token, vodFile, item.get(), &signOn);
    if (resolution == Resolution::kRefused) return PlayStart::kRefused;
    item->start = startMs;
    return resolution == Resolution::kNeedsSignOn
               ? askSignOn(token, std::move(item), name, signOn, streamId, std::move(reply))
               : startPlay(std::move(item), name, streamId, std::move(reply));
}

PlayStart RTMPConnection::lookUpVodFile(const std::string& folder, const std::string& app, const std::string& name,
                                        const std::string& token, int startMs, int streamId, PlayReply reply) {
    if (m_session == nullptr) return PlayStart::kRefused;
    const bool playerForms = triesPlayerForms(app, name);
    const Poster post = poster();
    // What the look-up found, answered once it has returned.
    struct Found {
        std::string file;
        bool beingWritten = false;
    };
    auto found = std::make_shared<Found>();
    DiskWriterPool::WaitedCall call;
    // Named by the file the name gives when it gives one, so that a file of a sub-folder that is another
    // disk is charged to that disk; by the application's folder otherwise.
    std::string base;
    if (!ServerUtil::firstVodFileCandidate(app, name, &base, &call.name)) call.name = folder;
    call.job = [found, app, name, playerForms] {
        found->file = vodFileOf(app, name, playerForms);
        found->beingWritten = !found->file.empty() && refuseUnfinishedRecording(found->file);
    };
    call.done = [this, post, found, app, name, token, startMs, streamId, reply](bool givenUp) {
        if (givenUp) return;
        post([this, app, name, token, found, startMs, streamId, reply] {
            // Refused as HTTP and RTSP refuse it, rather than a start that sends nothing.
            if (found->beingWritten) {
                reply(*this, PlayOutcome::kRefused);
                return;
            }
            const PlayStart start = playResolved(app, name, token, found->file, startMs, streamId, reply);
            if (start != PlayStart::kLater) reply(*this, outcomeOf(start));
        });
    };
    // A disk that does not answer the look-up in time leaves the play refused (StreamNotFound) rather than
    // unanswered; the disk threads log it, once for the file system.
    call.gaveUp = [this, post, reply] { post([this, reply] { reply(*this, PlayOutcome::kRefused); }); };
    const bool queued = DiskWriterPool::calls().runCallOrGiveUp(std::move(call));
    if (!queued) {
        logWarn("a play of %s/%s by %s is refused: no disk thread looks for its file", app.c_str(), name.c_str(),
                clientForLog());
        return PlayStart::kRefused;
    }
    return PlayStart::kLater;
}

PlayStart RTMPConnection::askSignOn(const std::string& token, std::unique_ptr<PlayItem> item, const std::string& name,
                                    const SignOn& signOn, int streamId, PlayReply reply) {
    if (m_session == nullptr) return PlayStart::kRefused;
    std::shared_ptr<PlayItem> resolved(std::move(item));
    const Poster post = poster();
    const bool queued = BlockingJobPool::shared().submit(
        [this, post, token, resolved, name, signOn, streamId, reply] {
            const bool accepted = SsoCheck::checkSsoToken(token);
            post([this, accepted, resolved, name, signOn, streamId, reply] {
                if (!accepted) {
                    logWarn("token is invalid for %s: its sso is \"true\" (%s) and the sign-on service refused the "
                            "token; the play is refused",
                            signOn.what.c_str(), signOn.file);
                    reply(*this, PlayOutcome::kRefused);
                    return;
                }
                const PlayStart start = startPlay(std::make_unique<PlayItem>(*resolved), name, streamId, reply);
                if (start != PlayStart::kLater) reply(*this, outcomeOf(start));
            });
        },
        BlockingJobPool::Kind::kSignOn);
    if (!queued) {
        static RateLimitedLog busyLog(1000);
        if (const std::optional<uint64_t> heldBack = busyLog.due()) {
            logWarn("the blocking job queue is full: a play of %s by %s is refused (%llu more since the last such "
                    "line)",
                    name.c_str(), m_session->getRemoteIpForLog().c_str(), static_cast<unsigned long long>(*heldBack));
        }
        return PlayStart::kRefused;
    }
    return PlayStart::kLater;
}

PlayStart RTMPConnection::startPlay(std::unique_ptr<PlayItem> item, const std::string& name, int streamId,
                                    PlayReply reply) {
    const std::string app = getAppName();
    Stream* stream = getStream();
    if (stream != nullptr && hasBroadcastStream()) return PlayStart::kRefused;  // this connection publishes
    // What the play line names once the item belongs to the stream: a VOD file's path, "" for live.
    const std::string file = item->type == PlayItem::kVodFile ? item->path : std::string();
    std::string streamName;
    {
        std::lock_guard<std::mutex> lock(m_nameMutex);
        // A file leaves the stream name as an earlier live play set it.
        if (item->type != PlayItem::kVodFile) m_streamName = name;
        streamName = m_streamName;
    }
    if (stream == nullptr) {
        stream = new Stream([this](Stream& owner) {
            return std::unique_ptr<IPlayEngine>(new PlayEngineHolder(new PlayEngine(owner, this)));
        });
        stream->setConnection(this);
        stream->setStreamId(streamId);
        setStream(stream);
        logDebug("3create Stream %p %d", static_cast<void*>(stream), streamId);
        stream->setPlayItem(item.release());
        stream->start();
    } else {
        stream->setPlayItem(item.release());
    }
    const ClientUserInfo record = updateUserRecord(0, playRegistry().getLiveId(app, streamName));
    auto noted = [this, record, app, name, file](bool played) {
        if (!played) return;
        StatisticManager::getInstance().addUserInfo(record);
        const char* client = clientForLog();
        if (file.empty()) {
            logInfo("client %s plays %s/%s", client, app.c_str(), name.c_str());
        } else {
            logInfo("client %s plays %s/%s, the file %s", client, app.c_str(), name.c_str(), file.c_str());
        }
    };
    const PlayStart start = stream->play([this, noted, reply](PlayOutcome outcome) {
        noted(outcome == PlayOutcome::kPlayed);
        reply(*this, outcome);
    });
    if (start != PlayStart::kLater) noted(start == PlayStart::kPlayed);
    logDebug("Exit RTMPConnection.Play");
    return start;
}
