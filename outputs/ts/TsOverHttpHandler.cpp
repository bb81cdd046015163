#include "outputs/ts/TsOverHttpHandler.h"

#include "common/Log.h"
#include "http/HTTPPacket.h"
#include "http/HttpConnection.h"
#include "http/HttpParser.h"
#include "netlib/IoSession.h"
#include "outputs/ts/TsClient.h"
#include "server/config/LiveInfo.h"
#include "server/config/LiveInfoStore.h"
#include "server/stats/ClientConnection.h"
#include "server/stats/ClientUserInfo.h"
#include "server/stats/StatisticManager.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/JoinLookingAgain.h"
#include "streams/PulledChannelFailures.h"

#include <memory>
#include <optional>

namespace {

// What the handler keeps in the session for the connection's player.
class TsHttpPlayer : public BaseObject {
public:
    const char* getClassName() const override { return "TsHttpPlayer"; }

    std::shared_ptr<ClientBroadcastStream> stream;  // held until the client is off its engine
    std::unique_ptr<TsClient> client;
    ClientUserInfo user;
    std::shared_ptr<ClientConnection> connection;
    // The session's write mark once the reply's header was queued: what follows is the player's stream.
    uint64_t streamMark = 0;
};

}  // namespace

void TsOverHttpHandler::handleRequest(HTTPPacket* request, IoSession* session) {
    const HttpParser& parser = *request->parsed();
    const std::string path = parser.getUrl().substr(getUrlPrefix().size());
    const size_t slash = path.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) {
        sendStatus(session, "404 Not Found");
        return;
    }
    const std::string app = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    const bool headOnly = request->head;
    if (ClientBroadcastStreamManager::getInstance().exists(app, name)) {
        play(app, name, headOnly, session);
        return;
    }
    LiveInfo channel;
    if (!findLiveInfoByName(app, name, &channel)) {
        logInfoText("no live stream " + app + "/" + name);
        sendStatus(session, "404 Not Found");
        return;
    }
    // Made by a job while the connection's line waits, holding no thread; the play goes on once it ends.
    HttpConnection::continueAfterStreamOnDemand(
        session, app, name, [this, app, name, headOnly, session](bool) { play(app, name, headOnly, session); });
}

void TsOverHttpHandler::play(const std::string& app, const std::string& name, bool headOnly, IoSession* session) {
    ClientBroadcastStreamManager& registry = ClientBroadcastStreamManager::getInstance();
    const std::shared_ptr<ClientBroadcastStream> found = registry.holdStream(app, name);
    if (found == nullptr) {
        refuseUnpublished(app, name, session);
        return;
    }
    if (!found->hasData()) {
        // While the channel's pull fails, what is true is why, and the refusal counts in its outage.
        pulledchannelfailures::logRefusal(app + "/" + name, "HTTP-TS", "the channel has no media yet");
        sendStatus(session, "404 Not Found");
        return;
    }

    std::lock_guard<std::mutex> lock(m_playersMutex);
    if (session->isClosed()) return;
    // The connection's earlier player goes first, so that nothing of its stream follows the new reply's
    // header, and what its stream still has queued goes with it. Only its own bytes, though: everything
    // queued before its stream began (earlier replies, its header) goes out whole.
    if (const std::optional<uint64_t> earlierStream = detachLocked(session)) {
        session->clearWriteQueueAfter(*earlierStream);
    }
    auto writeReplyHeader = [session] {
        writeText(session, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n\r\n");
    };
    if (headOnly) {
        writeReplyHeader();  // HEAD: the header of the endless body, and no player
        return;
    }

    auto player = std::make_unique<TsHttpPlayer>();
    player->connection = std::make_shared<ClientConnection>([session] { session->close(); });
    player->user.ip = session->getRemoteIp();
    player->user.type = kHttpTsUserType;
    player->user.appname = app;
    player->user.livename = name;
    player->user.liveId = found->liveId();
    player->user.connection = player->connection;
    player->user.setConnectTime(LocalDateTime::now());
    player->client = std::make_unique<TsClient>(session, player->user.getId());
    // The reply starts as a stream takes the client; one that closes meanwhile refuses it, and the
    // channel's stream of then is looked for.
    const bool joined = joinLookingAgain(
        [&]() -> std::shared_ptr<ClientBroadcastStream> {
            std::shared_ptr<ClientBroadcastStream> stream = registry.holdStream(app, name);
            return stream != nullptr && stream->hasData() ? stream : nullptr;
        },
        [&](const std::shared_ptr<ClientBroadcastStream>& stream) {
            if (!stream->addHttpTsClient(player->client.get(), [&] {
                    // Before its header, which then goes out as a live stream's, whatever the request
                    // said of the connection.
                    HttpConnection::replyIsLiveStream(session);
                    writeReplyHeader();
                    player->streamMark = session->writeMark();
                })) {
                return false;
            }
            player->stream = stream;
            return true;
        });
    if (!joined) {
        refuseUnpublished(app, name, session);
        return;
    }
    StatisticManager::getInstance().addUserInfo(player->user);
    session->setAttribute(kPlayerAttribute, player.release());
}

void TsOverHttpHandler::refuseUnpublished(const std::string& app, const std::string& name, IoSession* session) {
    // A lazy pull that failed has closed its stream.
    pulledchannelfailures::logRefusal(app + "/" + name, "HTTP-TS", "the channel is not published");
    sendStatus(session, "404 Not Found");
}

void TsOverHttpHandler::Close(IoSession* session) {
    std::lock_guard<std::mutex> lock(m_playersMutex);
    detachLocked(session);
}

std::optional<uint64_t> TsOverHttpHandler::detachLocked(IoSession* session) {
    std::unique_ptr<TsHttpPlayer> player(static_cast<TsHttpPlayer*>(session->getAttribute(kPlayerAttribute)));
    if (!player) return std::nullopt;
    const uint64_t streamMark = player->streamMark;
    session->removeAttribute(kPlayerAttribute);
    // Off the stream's engine, or its engine gone with the stream's close: either way no mux step reaches
    // the client once this returns (the engine lets go of its clients under the lock its steps send
    // under), so the player goes here, and its hold on the stream with it.
    try {
        player->stream->removeHttpTsClient(player->client.get());
    } catch (const std::exception& error) {
        logError("exception in TS over http Connection.Close: %s", error.what());
    }
    player->connection->sessionEnded();
    StatisticManager::getInstance().removeUserInfo(player->user);
    return streamMark;
}
