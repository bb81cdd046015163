// DESCRIBE: what the URL names (a file of a VOD application or a live channel), its sign-on check and
// the session description. Steps on the connection's line; the sign-on service's answer is waited for
// on the blocking pool, and a file is looked for, opened and preloaded on the disk threads. A channel's
// stream made on demand is made by a job, whose end resumes the line, and its tracks are looked for on
// the line's timer.
#include "outputs/rtsp/RTSPConnection.h"

#include <strings.h>

#include <atomic>
#include <exception>
#include <optional>

#include "common/Log.h"
#include "common/RateLimitedLog.h"
#include "common/RateLimitedLogPerKey.h"
#include "common/ReadRefusal.h"
#include "files/FLVReader.h"
#include "files/MP4Reader.h"
#include "http/HttpReplies.h"
#include "http/StreamOnDemandStep.h"
#include "outputs/rtsp/RtspSdp.h"
#include "outputs/rtsp/RtspVodFile.h"
#include "platform/Clock.h"
#include "server/config/LiveInfo.h"
#include "server/config/LiveInfoStore.h"
#include "server/remote/SsoCheck.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/PlayServices.h"
#include "streams/PresetBroadcastStream.h"
#include "streams/PullBroadcastStream.h"
#include "streams/PullFailureNotices.h"
#include "streams/PulledChannelFailures.h"
#include "vod/VodMockBroadcastStream.h"

namespace {

// The value of a query parameter ("" when absent).
std::string queryParameter(const std::string& query, const std::string& name) {
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        if (pair.compare(0, name.size() + 1, name + "=") == 0) {
            const std::string value = pair.substr(name.size() + 1);
            return value.substr(0, value.find('/'));  // a control name a player appended after the query
        }
        start = end + 1;
    }
    return "";
}

double fileDurationSeconds(const std::string& path) {
    if (strcasecmp(path.c_str() + path.size() - 4, ".flv") == 0) return FLVReader::getDuration(path, nullptr) / 1000.0;
    MP4Reader reader(path, false);
    const int scale = reader.getMovieTimescale();
    return reader.isOpen() && scale > 0 ? static_cast<double>(reader.getMovieDuration()) / scale : 0;
}

}  // namespace

void RTSPConnection::handleDescribe(const std::shared_ptr<RTSPPacket>& packet, const std::shared_ptr<Answered>& answered) {
    // A repeated DESCRIBE starts over: nothing of the earlier one keeps running.
    stopPlaying();
    releaseFileStream();
    m_described = false;
    const std::optional<std::string> candidate = rtspVodFileCandidate(packet->path, packet->streamName);
    if (!candidate) {
        describeFound(packet, std::nullopt, answered);
        return;
    }
    auto file = std::make_shared<std::optional<RtspVodFile>>();
    describeAfterDiskJob(
        *candidate, [packet, file] { *file = findRtspVodFile(packet->path, packet->streamName); },
        [this, packet, file, answered] { describeFound(packet, *file, answered); });
}

void RTSPConnection::describeFound(const std::shared_ptr<RTSPPacket>& packet, const std::optional<RtspVodFile>& file,
                                   const std::shared_ptr<Answered>& answered) {
    m_app = file ? file->app : packet->path;
    m_name = file ? file->name : packet->streamName;
    m_url = packet->url;
    bool sso = false;
    const char* what = "channel";
    const char* settings = "conf/liveinfo.xml";
    if (file) {
        logDebug("rtsp vod file is %s", file->path.c_str());
        IPlayVodApplications* applications = playServices().vodApplications;
        PlayVodApplication application;
        sso = applications != nullptr && applications->findApplication(m_app, &application) && application.sso;
        what = "vod app";
        settings = "conf/vodinfo.xml";
    } else {
        logDebug("the rtsp play type is LIVE");
        LiveInfo channel;
        sso = findLiveInfoByName(m_app, m_name, &channel) && channel.sso;
    }
    const std::string filePath = file ? file->path : std::string();
    if (!sso) {
        describeSignedOn(filePath, answered);
        return;
    }
    const std::string token = queryParameter(packet->query, "token");
    if (token.empty()) {
        refuseToken("no", what, settings);
        return;
    }
    // The sign-on service may take seconds: asked on the blocking pool, while the line holds no thread
    // and this connection's next request waits.
    auto accepted = std::make_shared<bool>(false);
    m_line.continueWith(HttpDeliveryLine::jobThen(
        [token, accepted] { *accepted = SsoCheck::checkSsoToken(token); },
        [this, packet, accepted, what, settings, filePath, answered] {
            guarded(packet->method, [&] {
                if (*accepted) {
                    describeSignedOn(filePath, answered);
                } else {
                    refuseToken("an invalid", what, settings);
                }
            });
        },
        BlockingJobPool::Kind::kSignOn, [this, packet] { guarded(packet->method, [&] { refuseBusy(); }); }));
}

void RTSPConnection::describeSignedOn(const std::string& filePath, const std::shared_ptr<Answered>& answered) {
    if (filePath.empty()) {
        describeLive(answered);
        return;
    }
    // Made by the job on the disk thread, and taken by the connection once the line goes on: a job its disk
    // did not answer in time leaves the connection as it was.
    struct Described {
        std::unique_ptr<VodMockBroadcastStream> stream;
        RtpMediaSetup setup;
        bool playable = false;
        double duration = 0;
    };
    auto described = std::make_shared<Described>();
    describeAfterDiskJob(
        filePath,
        [filePath, described, client = m_session->clientFiles()] {
            // A recording not finished yet is refused with its own line, as HTTP and RTMP refuse it.
            if (refuseUnfinishedRecording(filePath)) return;
            described->stream = openFileStream(filePath, client, &described->setup);
            described->playable = described->setup.video || described->setup.audio;
            if (described->playable) described->duration = fileDurationSeconds(filePath);
        },
        [this, described, answered] {
            if (described->stream) {
                m_fileStream = std::move(described->stream);
                m_fileMode = true;
                m_setup = described->setup;
            }
            if (!described->playable) {
                sendStatus("404 Stream Not Found");
                return;
            }
            answerDescribe(described->duration);
        });
}

void RTSPConnection::describeAfterDiskJob(std::string name, std::function<void()> job, std::function<void()> then) {
    // Thrown by the job on the disk thread, and again on the line, where DESCRIBE answers it.
    auto failure = std::make_shared<std::exception_ptr>();
    auto asked = std::make_shared<bool>(false);
    m_line.continueWith([this, name = std::move(name), job = std::move(job), then = std::move(then), failure, asked] {
        if (!*asked) {
            *asked = true;
            // The job holds the session, not the connection: one its disk does not answer in time may
            // return after the connection has gone.
            return HttpDeliveryLine::Next::afterDiskJob(
                name,
                [session = m_session, job, failure] {
                    if (session->isClosed()) return;
                    try {
                        job();
                    } catch (...) {
                        *failure = std::current_exception();
                    }
                },
                [this] { guarded("DESCRIBE", [&] { refuseDiskNotAnswering(); }); });
        }
        guarded("DESCRIBE", [&] {
            if (*failure) std::rethrow_exception(*failure);
            then();
        });
        return HttpDeliveryLine::Next::done();
    });
}

void RTSPConnection::describeLive(const std::shared_ptr<Answered>& answered) {
    const std::shared_ptr<ClientBroadcastStream> stream = playableStream();
    if (stream != nullptr && stream->knowsItsTracks()) {
        answerLive(stream.get());
        return;
    }
    // A stream just published, channel or not, may have sent its metadata and not yet each track's header.
    if (playRegistry().exists(m_app, m_name)) {
        waitForTracks(answered);
        return;
    }
    LiveInfo channel;
    if (!findLiveInfoByName(m_app, m_name, &channel)) {
        answerLive(stream.get());
        return;
    }
    // Made by a job while the line waits, holding no thread.
    m_line.continueWith(streamOnDemandStep(m_line, m_app, m_name, [this, answered](bool created) {
        guarded("DESCRIBE", [&] {
            if (created) {
                waitForTracks(answered);
            } else {
                answerLive(playableStream().get());
            }
        });
    }));
}

void RTSPConnection::waitForTracks(const std::shared_ptr<Answered>& answered) {
    // The line looks again a little later, holding no thread meanwhile, until the stream knows its
    // tracks or the wait is over; then it describes what the stream has. A failed attempt of the
    // channel's pull ends the wait at once: it resumes the line, and its source brings nothing to wait for.
    const int64_t start = platform::nowMs();
    auto pullFailed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<PullFailureNotices::Listening> listening =
        PullFailureNotices::getInstance().listen(m_app + "/" + m_name, "RTSP", [pullFailed, resume = m_line.resumer()] {
            pullFailed->store(true);
            resume();
        });
    m_line.continueWith([this, start, answered, pullFailed, listening] {
        const std::shared_ptr<ClientBroadcastStream> found = m_closed.load() ? nullptr : playableStream();
        const std::shared_ptr<ClientBroadcastStream> listed = playRegistry().holdStream(m_app, m_name);
        // A pull's tracks come after the transfer program's probe of its source.
        const bool pulled = dynamic_cast<PullBroadcastStream*>(listed.get()) != nullptr;
        // The transfer program probes the source (about a second, up to five on a silent track), and holds
        // each track's frames back until every track's codec header has gone (up to five seconds of media
        // for a track that does not come): a pull's tracks are waited for as long as its first media.
        const int64_t limitMs = pulled ? PullBroadcastStream::kMediaWaitMs : kFirstMediaWaitMs;
        const bool complete = found != nullptr && found->knowsItsTracks();
        // Nothing is left to wait for once the channel's stream has left the registry and no stand-by
        // stream stands in: a lazy pull that failed, and closed, before this wait began to listen.
        const bool gone = listed == nullptr && found == nullptr;
        if (!complete && !m_closed.load() && !pullFailed->load() && !gone && platform::nowMs() - start < limitMs) {
            return HttpDeliveryLine::Next::whenResumed(kFirstMediaLookMs);
        }
        if (!complete && pullFailed->load()) {
            // Counted in the line of the pull's failure, not one for each player.
            logDebug("RTSP DESCRIBE of %s/%s ends its wait: the channel's pull failed", m_app.c_str(), m_name.c_str());
        } else if (!complete && gone) {
            if (const auto why = pulledchannelfailures::refused(m_app + "/" + m_name, "RTSP")) {
                logDebug("RTSP DESCRIBE of %s/%s refused: %s", m_app.c_str(), m_name.c_str(), why->c_str());
            }
        }
        if (found != nullptr && found->awaitsParameterSets()) sayVideoLeftOut(platform::nowMs() - start);
        guarded("DESCRIBE", [&] { answerLive(found.get()); });
        return HttpDeliveryLine::Next::done();
    });
}

void RTSPConnection::sayVideoLeftOut(int64_t waitedMs) {
    // A player or a puller described now gets no video for its whole session, which nothing else would
    // tell the operator. A line a minute for each channel.
    static RateLimitedLogPerKey& lines = *new RateLimitedLogPerKey(60000);
    if (const std::optional<uint64_t> heldBack = lines.due(m_app + "/" + m_name)) {
        logWarn("RTSP DESCRIBE of %s/%s is answered without its video: the stream's H.264 sequence header holds "
                "no SPS and PPS, and no key frame has brought them in the %lld ms it waited; its encoder sends them "
                "in its key frames, and key frames closer together bring them sooner (%llu more since the last "
                "such line)",
                m_app.c_str(), m_name.c_str(), static_cast<long long>(waitedMs),
                static_cast<unsigned long long>(*heldBack));
    }
}

void RTSPConnection::answerLive(ClientBroadcastStream* stream) {
    if (stream == nullptr) {
        logDebug("no found client stream %s/%s", m_app.c_str(), m_name.c_str());
        sendStatus("404 Stream Not Found");
        return;
    }
    m_fileMode = false;
    m_setup = RtpMediaSetup::of(*stream);
    answerDescribe(-1);
}

void RTSPConnection::answerDescribe(double duration) {
    m_described = true;
    const std::string sdp = buildRtspSdp(m_setup, duration, localAddress());
    sendText("RTSP/1.0 200 OK\r\nCSeq: " + m_cseq + "\r\n" + dateLine() + "Content-Base: " + m_url +
             "/\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
}

std::unique_ptr<VodMockBroadcastStream> RTSPConnection::openFileStream(const std::string& path,
                                                                       std::shared_ptr<ClientFiles> client,
                                                                       RtpMediaSetup* setup) {
    auto stream = std::make_unique<VodMockBroadcastStream>(path, std::move(client));
    stream->openForPlayers();
    stream->preload();
    *setup = RtpMediaSetup::of(*stream);
    return stream;
}

std::shared_ptr<ClientBroadcastStream> RTSPConnection::playableStream() const {
    std::shared_ptr<ClientBroadcastStream> stream = playRegistry().holdStream(m_app, m_name);
    if (stream == nullptr) stream = lastingStream(PresetBroadcastStream::current());
    return stream != nullptr && stream->hasData() ? stream : nullptr;
}

void RTSPConnection::refuseToken(const char* token, const char* what, const char* file) {
    logWarn("RTSP play of %s/%s refused: %s token, and the %s's sso is \"true\" (%s)", m_app.c_str(), m_name.c_str(),
            token, what, file);
    sendStatus("401 Unauthorized");
}

void RTSPConnection::refuseDiskNotAnswering() {
    // The disk threads logged it, once for the file system. The line starts nothing more until the held job
    // returns, so the connection could answer nothing after this: it closes once the reply has gone, and
    // a player that keeps its connection asks again on a new one.
    sendText("RTSP/1.0 503 Service Unavailable\r\nCSeq: " + m_cseq + "\r\n" + dateLine() + diskRetryAfterField() +
             "\r\n");
    m_session->closeWhenSent();
}

void RTSPConnection::refuseBusy() {
    static RateLimitedLog busyLog(1000);
    if (const std::optional<uint64_t> heldBack = busyLog.due()) {
        logWarn("the blocking job queue is full: a DESCRIBE of %s is refused as busy (%llu more since the last such "
                "line)",
                m_session->getRemoteIpForLog().c_str(), static_cast<unsigned long long>(*heldBack));
    }
    sendStatus("503 Service Unavailable");
}
