#include "outputs/flv/FLVOverHttpHandler.h"

#include "common/Log.h"
#include "http/HTTPPacket.h"
#include "http/HttpConnection.h"
#include "http/HttpParser.h"
#include "http/HttpRequestFramer.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "outputs/flv/FlvOverHttpPlayEngine.h"
#include "server/config/LiveInfo.h"
#include "server/config/LiveInfoStore.h"
#include "server/remote/SsoCheck.h"
#include "server/stats/StatisticManager.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/JoinLookingAgain.h"
#include "streams/PlayServices.h"
#include "streams/PulledChannelFailures.h"

namespace {

constexpr int kHttpFlvViewer = 3;

}  // namespace

void FLVOverHttpHandler::handleRequest(HTTPPacket* request, IoSession* session) {
    const HttpParser& parser = *request->parsed();
    const std::string path = HttpRequestFramer::decodeTarget(parser.getUrl());
    const std::string prefix = getUrlPrefix();
    const std::string rest = path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : "";
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        sendStatus(session, "404 Not Found");
        return;
    }
    Play play;
    play.app = rest.substr(0, slash);
    play.name = rest.substr(slash + 1);
    play.headOnly = request->head;
    LiveInfo channel;
    play.configured = findLiveInfoByName(play.app, play.name, &channel);
    if (!play.configured || !channel.sso) {
        startPlay(play, session);
        return;
    }
    const std::string token = parser.getParameter("token");
    if (token.empty()) {
        refuseToken(play, "no", session);
        return;
    }
    // The sign-on service may take seconds: it is asked on the blocking pool, and the play goes on on the
    // connection's line afterwards (a full pool's queue answers "503 Service Unavailable").
    auto accepted = std::make_shared<bool>(false);
    HttpConnection::continueAfterJob(
        session, [token, accepted] { *accepted = SsoCheck::checkSsoToken(token); },
        [this, play, accepted, session] {
            if (*accepted) {
                startPlay(play, session);
            } else {
                refuseToken(play, "an invalid", session);
            }
        },
        SsoCheck::kTimeoutMs, BlockingJobPool::Kind::kSignOn);
}

void FLVOverHttpHandler::refuseToken(const Play& play, const char* token, IoSession* session) {
    logWarn("FLV over http of %s/%s refused: %s token, and the channel's sso is \"true\" (conf/liveinfo.xml)",
            play.app.c_str(), play.name.c_str(), token);
    sendStatus(session, "401 Unauthorized");
}

void FLVOverHttpHandler::startPlay(const Play& play, IoSession* session) {
    if (playRegistry().exists(play.app, play.name)) {
        playStream(play, session);
        return;
    }
    if (!play.configured) {
        logInfo("no live stream %s/%s", play.app.c_str(), play.name.c_str());
        sendStatus(session, "404 Not Found");
        return;
    }
    // Made by a job while the connection's line waits, holding no thread; the play goes on once it ends.
    HttpConnection::continueAfterStreamOnDemand(session, play.app, play.name,
                                                [this, play, session](bool) { playStream(play, session); });
}

void FLVOverHttpHandler::playStream(const Play& play, IoSession* session) {
    const std::string& app = play.app;
    const std::string& name = play.name;
    const std::shared_ptr<ClientBroadcastStream> found = playRegistry().holdStream(app, name);
    if (found == nullptr) {
        refuseUnpublished(app, name, session);
        return;
    }
    if (!found->hasData()) {
        // While the channel's pull fails, what is true is why, and the refusal counts in its outage.
        pulledchannelfailures::logRefusal(app + "/" + name, "HTTP-FLV", "the channel has no media yet");
        sendStatus(session, "404 Not Found");
        return;
    }

    // An earlier /flv/ request of this connection ends before the new one starts.
    release(takeEngine(session));
    auto writeReplyHeader = [session] {
        IoBuffer* header = new IoBuffer(static_cast<int>(std::char_traits<char>::length(kReplyHeader)));
        header->putString(kReplyHeader);
        session->enqueueWrite(header);
    };
    if (play.headOnly) {
        // HEAD: the header of the endless body, and no player. Through the connection, which closes
        // after it when the request asked and says so in it.
        writeText(session, kReplyHeader);
        return;
    }

    ClientUserInfo record;
    record.ip = session->getRemoteIp();
    record.setConnectTime(LocalDateTime::now());
    record.appname = app;
    record.livename = name;
    record.liveId = found->liveId();
    record.type = kHttpFlvViewer;
    auto* engine = new FlvOverHttpPlayEngine(session, record);
    // The reply starts as a stream takes the engine; one that closes meanwhile refuses it, and the
    // channel's stream of then is looked for.
    const bool joined = joinLookingAgain(
        [&]() -> std::shared_ptr<ClientBroadcastStream> {
            std::shared_ptr<ClientBroadcastStream> stream = playRegistry().holdStream(app, name);
            return stream != nullptr && stream->hasData() ? stream : nullptr;
        },
        [&](const std::shared_ptr<ClientBroadcastStream>& stream) {
            return stream->subscribe(engine, [&] {
                writeReplyHeader();
                engine->writeStart(*stream);
            });
        });
    if (!joined) {
        delete engine;  // never listed anywhere, nothing sent
        refuseUnpublished(app, name, session);
        return;
    }
    StatisticManager::getInstance().addUserInfo(record);
    HttpConnection::replyIsLiveStream(session);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!session->isClosed()) {
            session->setAttribute(kEngineAttribute, engine);
            return;
        }
    }
    release(engine);  // the session closed meanwhile and Close has already run or finds nothing
}

void FLVOverHttpHandler::refuseUnpublished(const std::string& app, const std::string& name, IoSession* session) {
    // A lazy pull that failed has closed its stream.
    pulledchannelfailures::logRefusal(app + "/" + name, "HTTP-FLV", "the channel is not published");
    sendStatus(session, "404 Not Found");
}

void FLVOverHttpHandler::Close(IoSession* session) { release(takeEngine(session)); }

FlvOverHttpPlayEngine* FLVOverHttpHandler::takeEngine(IoSession* session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto* engine = static_cast<FlvOverHttpPlayEngine*>(session->getAttribute(kEngineAttribute));
    if (engine != nullptr) session->removeAttribute(kEngineAttribute);
    return engine;
}

void FLVOverHttpHandler::release(FlvOverHttpPlayEngine* engine) {
    if (engine == nullptr) return;
    try {
        // Once off the stream's list the engine is not called any more: the stream calls its consumers
        // under the lock that unlisting takes.
        ClientBroadcastStream::leaveAnyStream(engine);
    } catch (const std::exception& error) {
        logError("exception in FLV over http Connection.Close: %s", error.what());
    }
    StatisticManager::getInstance().removeUserInfo(engine->record());
    delete engine;
}
