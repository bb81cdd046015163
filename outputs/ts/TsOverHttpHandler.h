#pragma once

#include "http/HttpUrlHandler.h"

#include <cstdint>
#include <mutex>
#include <optional>

// The /ts/<application>/<stream> handler: answers with an endless MPEG-TS body and attaches an HTTP-TS
// client of the connection to the stream's TS engine, starting a configured channel on demand first
// (which answers 404 until the channel has media). A later request on the same connection replaces the
// connection's client; Close detaches it and the player leaves the user statistics.
class TsOverHttpHandler : public HttpUrlHandler {
public:
    // A name of its own: the players of other handlers of the same connection keep theirs.
    static constexpr const char* kPlayerAttribute = "ts.player";
    static constexpr int kHttpTsUserType = 4;

    std::string getUrlPrefix() const override { return "/ts/"; }
    void handleRequest(HTTPPacket* request, IoSession* session) override;
    void Close(IoSession* session) override;

private:
    // Takes the session's player off its stream and out of the statistics; under m_playersMutex.
    // When the session had a player: the session's write mark where that player's stream began.
    std::optional<uint64_t> detachLocked(IoSession* session);

    // Attaching and detaching a session's player do not overlap, so a request still being answered
    // when its connection closes leaves nothing attached.
    std::mutex m_playersMutex;
};
