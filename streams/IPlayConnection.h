#pragma once

#include <string>

class IRtmpConnection;
class IoSession;

// What a play engine needs of the RTMP connection it plays to.
class IPlayConnection {
public:
    virtual ~IPlayConnection() = default;
    virtual IRtmpConnection* getRtmpConnection() = 0;
    // The application name from connect (without its query).
    virtual std::string getAppName() = 0;
    // The network session, whose send-queue stamps tell how far the client lags; null in tests.
    virtual IoSession* getSession() = 0;
    // The client's id in the connected-user statistics.
    virtual std::string getClientId() = 0;
};
