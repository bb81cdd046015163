#pragma once

#include <functional>
#include <string>

class IRtmpConnection;
class IoSession;

// What a play engine needs of the RTMP connection it plays to.
class IPlayConnection {
public:
    // Runs a task soon among the connection's own callbacks (on its session's loop, under the
    // connection's lock). Safe from any thread for as long as it is held, also after the connection has
    // ended: the task is then dropped unrun.
    using Poster = std::function<void(std::function<void()> task)>;

    virtual ~IPlayConnection() = default;
    virtual IRtmpConnection* getRtmpConnection() = 0;
    // The application name from connect (without its query).
    virtual std::string getAppName() = 0;
    // The network session, whose send-queue stamps tell how far the client lags; null in tests.
    virtual IoSession* getSession() = 0;
    // The client's id in the connected-user statistics.
    virtual std::string getClientId() = 0;
    // How work that ends on another thread (a stream made on demand) goes on among the connection's own
    // callbacks. Any thread, while the connection lives.
    virtual Poster poster() = 0;
    // A live play that was answered as played (its client told so, the play logged and counted as a
    // viewer) while it waited for its stream's first media has been refused after all, its client told
    // StreamNotFound, because of `why`: the connection says so and no longer counts it. Among the
    // connection's own callbacks.
    virtual void playRefusedAfterAll(const std::string& path, const std::string& why) = 0;
};
