#include "server/stats/ClientUserInfo.h"

#include "common/JsonText.h"
#include "platform/Clock.h"

#include <atomic>

namespace {

// Runs 1 to 100 and starts again; shared by every protocol thread that stamps a client.
int nextConnectCounter() {
    static std::atomic<int> counter{0};
    int current = counter.load();
    int next;
    do {
        next = current >= 100 ? 1 : current + 1;
    } while (!counter.compare_exchange_weak(current, next));
    return next;
}

uint32_t tick32() { return static_cast<uint32_t>(platform::nowMs()); }

// The local time of `seconds`. The C library takes its time-zone lock for every conversion, and every
// client that connects is stamped: each thread converts the start of a minute once and counts the
// seconds within it, since offsets change only at whole minutes. An offset with seconds of its own
// (none in use today) is converted every time.
std::tm localTimeOf(std::time_t seconds) {
    thread_local std::time_t minute = -1;
    thread_local std::tm atMinute{};
    const std::time_t start = seconds - ((seconds % 60) + 60) % 60;
    if (start != minute) {
        atMinute = platform::localTime(start);
        minute = start;
    }
    if (atMinute.tm_sec != 0) return platform::localTime(seconds);
    std::tm local = atMinute;
    local.tm_sec = static_cast<int>(seconds - start);
    return local;
}

}  // namespace

LocalDateTime LocalDateTime::now() {
    int64_t wallMs = platform::wallNowMs();
    std::tm local = localTimeOf(static_cast<std::time_t>(wallMs / 1000));
    LocalDateTime time;
    time.year = static_cast<int16_t>(local.tm_year + 1900);
    time.month = static_cast<int16_t>(local.tm_mon + 1);
    time.dayOfWeek = static_cast<int16_t>(local.tm_wday);
    time.day = static_cast<int16_t>(local.tm_mday);
    time.hour = static_cast<int16_t>(local.tm_hour);
    time.minute = static_cast<int16_t>(local.tm_min);
    time.second = static_cast<int16_t>(local.tm_sec);
    time.millisecond = static_cast<int16_t>(wallMs % 1000);
    return time;
}

void ClientUserInfo::setConnectTime(const LocalDateTime& time) {
    connectTime_ = time;
    connectTick_ = static_cast<uint64_t>(tick32()) + static_cast<uint64_t>(nextConnectCounter());
}

std::string ClientUserInfo::getId() const { return ip + "-" + std::to_string(connectTick_); }

Json::Value ClientUserInfo::toJson() const {
    Json::Value value;
    value["id"] = getId();
    value["ip"] = ip;
    // The tick is 32 bits wide; the difference stays right across its wrap. The connect tick includes
    // the id counter, so it may lie up to 100 ms ahead of now: that counts as 0 s, not as a wrapped
    // difference of 49 days.
    int32_t elapsedMs = static_cast<int32_t>(tick32() - static_cast<uint32_t>(connectTick_));
    value["startTime"] = elapsedMs > 0 ? elapsedMs / 1000 : 0;
    value["type"] = type;
    value["livename"] = livename;
    value["appname"] = appname;
    value["liveId"] = liveId;
    return value;
}

void ClientUserInfo::closeConnection() const {
    if (connection) connection->close();
}

std::string clientUserInfosToJson(const std::vector<ClientUserInfo>& users) {
    Json::Value array;
    for (const ClientUserInfo& user : users) {
        array.append(user.toJson());
    }
    return toJsonText(array);
}
