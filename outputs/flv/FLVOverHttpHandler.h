#pragma once

#include <mutex>
#include <string>

#include "http/HttpUrlHandler.h"

class FlvOverHttpPlayEngine;

// The URL handler of "/flv/<application>/<stream>": answers with an endless FLV body of the live stream
// (header without length) and subscribes a FlvOverHttpPlayEngine for the session. A configured channel
// that is not running is started on demand, by a job while the request waits on its connection's line
// (the request that starts it gets 404 until it has media); a channel with single sign-on needs a valid
// "token" query parameter.
//
// The session's engine is kept in its attribute "PLAY_ENGINE". A later /flv/ request on the same
// connection replaces it; Close takes it off its stream and then deletes it. A player that asked to
// close the connection after the reply ("Connection: close", as ffmpeg does) plays on all the same: the
// body has no end of its own (HttpConnection::replyIsLiveStream).
//
// The sign-on service is asked as a job of the blocking pool (it may take seconds): the play goes on on
// the connection's line once it has answered, and a full pool's queue answers "503 Service Unavailable".
//
// Threads: handleRequest on the connection's delivery line, Close on the thread that ends the session
// (after the session was marked closed); the mutex makes sure an engine subscribed while the session
// closes is released by one of the two.
class FLVOverHttpHandler : public HttpUrlHandler {
public:
    static constexpr const char* kEngineAttribute = "PLAY_ENGINE";
    static constexpr const char* kReplyHeader =
        "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nCache-Control: no-cache\r\n\r\n";

    std::string getUrlPrefix() const override { return "/flv/"; }
    void handleRequest(HTTPPacket* request, IoSession* session) override;
    void Close(IoSession* session) override;

private:
    // What a request asks to play.
    struct Play {
        std::string app;
        std::string name;
        bool configured = false;  // a channel of conf/liveinfo.xml
        bool headOnly = false;    // HEAD: the header alone
    };

    // The play once its sign-on (if any) passed: the stream, started on demand when configured (the
    // connection's line waits for it, holding no thread), then playStream.
    void startPlay(const Play& play, IoSession* session);
    // The endless reply's header and the engine, or "404 Not Found" when the stream is not there or has
    // no media yet (its line says why: the camera's reason while the channel's pull fails). A stream that closes as the engine joins it refuses it, and the channel's stream is
    // looked for again (joinLookingAgain); nothing is sent before a stream takes the engine.
    void playStream(const Play& play, IoSession* session);
    static void refuseUnpublished(const std::string& app, const std::string& name, IoSession* session);
    // "401 Unauthorized", logged with what the token was ("no", "an invalid").
    static void refuseToken(const Play& play, const char* token, IoSession* session);
    // Takes the session's engine out of its attribute (null when it has none).
    FlvOverHttpPlayEngine* takeEngine(IoSession* session);
    // Unsubscribes the engine from whichever stream lists it, ends its statistics record, deletes it.
    static void release(FlvOverHttpPlayEngine* engine);

    std::mutex m_mutex;
};
