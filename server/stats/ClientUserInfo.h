#pragma once

#include "server/stats/ClientConnection.h"

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The local date and time at which a client connected.
struct LocalDateTime {
    int16_t year = 0;
    int16_t month = 0;
    int16_t dayOfWeek = 0;
    int16_t day = 0;
    int16_t hour = 0;
    int16_t minute = 0;
    int16_t second = 0;
    int16_t millisecond = 0;

    static LocalDateTime now();
};

// One connected client (player, publisher, HTTP or HLS viewer) as the statistics list it. A value type;
// the protocol that accepts the client fills it, stamps its connect time and adds it.
class ClientUserInfo {
public:
    static constexpr int kHlsViewer = 7;

    ClientUserInfo() = default;
    virtual ~ClientUserInfo() = default;
    ClientUserInfo(const ClientUserInfo&) = default;
    ClientUserInfo& operator=(const ClientUserInfo&) = default;

    // Stores the time and stamps the connect tick: the 32-bit millisecond tick plus a process-wide
    // counter running 1 to 100, so that clients stamped in the same millisecond get different ids.
    void setConnectTime(const LocalDateTime& time);
    const LocalDateTime& getConnectTime() const { return connectTime_; }

    // ip + "-" + the connect tick in decimal.
    std::string getId() const;
    std::string getAppName() const { return appname; }
    std::string getStreamName() const { return livename; }

    // {"appname","id","ip","liveId","livename","startTime","type"}; startTime is the number of whole
    // seconds since the client connected.
    Json::Value toJson() const;

    // Ends the client's connection, when the record has one and its session has not ended.
    void closeConnection() const;

    std::string ip;
    int type = 0;
    std::string appname;
    std::string session;  // the HTTP or HLS session of the client
    std::string livename;
    int liveId = 0;
    std::shared_ptr<ClientConnection> connection;  // null: the record cannot end its client's connection
    uint64_t lastActivity = 0;  // kept by StatisticManager

private:
    LocalDateTime connectTime_;
    uint64_t connectTick_ = 0;
};

// The compact JSON array text of the records ("null" when there is none).
std::string clientUserInfosToJson(const std::vector<ClientUserInfo>& users);
