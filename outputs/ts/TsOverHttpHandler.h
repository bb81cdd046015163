#pragma once

#include "http/HttpUrlHandler.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// The /ts/<application>/<stream> handler: answers with an endless MPEG-TS body and attaches an HTTP-TS
// client of the connection to the stream's TS engine, starting a configured channel on demand first (a
// job, while the request waits on its connection's line holding no thread; it answers 404 until the
// channel has media). A later request on the same connection replaces the
// connection's client; Close detaches it and the player leaves the user statistics. A player that asked
// to close the connection after the reply plays on all the same: the body has no end of its own
// (HttpConnection::replyIsLiveStream).
class TsOverHttpHandler : public HttpUrlHandler {
public:
    // A name of its own: the players of other handlers of the same connection keep theirs.
    static constexpr const char* kPlayerAttribute = "ts.player";
    static constexpr int kHttpTsUserType = 4;

    std::string getUrlPrefix() const override { return "/ts/"; }
    void handleRequest(HTTPPacket* request, IoSession* session) override;
    void Close(IoSession* session) override;

private:
    // The endless reply and the session's player of the stream app/name, or "404 Not Found" when the
    // stream is not there or has no media yet (its line says why: the camera's reason while the
    // channel's pull fails). A stream that closes as the player joins it refuses it,
    // and the channel's stream is looked for again (joinLookingAgain); nothing is sent before a stream
    // takes the player, which then holds it.
    void play(const std::string& app, const std::string& name, bool headOnly, IoSession* session);
    static void refuseUnpublished(const std::string& app, const std::string& name, IoSession* session);
    // Takes the session's player off its stream and out of the statistics; under m_playersMutex.
    // When the session had a player: the session's write mark where that player's stream began.
    std::optional<uint64_t> detachLocked(IoSession* session);

    // Attaching and detaching a session's player do not overlap, so a request still being answered
    // when its connection closes leaves nothing attached.
    std::mutex m_playersMutex;
};
