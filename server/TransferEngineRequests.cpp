#include "server/TransferEngineRequests.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "server/SsoCheckLogText.h"
#include "common/SendCommandClient.h"

#include <json/value.h>

namespace {

// A text as a JSON string literal. The bodies keep their historical spacing, so they are assembled
// by hand, but every value pasted into them goes through the JSON writer: a quote or a backslash in
// a URL can no longer break the body.
std::string jsonQuoted(const std::string& text) {
    std::string quoted = toJsonText(Json::Value(text));
    quoted.pop_back();  // the writer's closing newline
    return quoted;
}

struct EngineReply {
    bool parsed = false;
    std::string state;
    int duration = 0;
};

EngineReply readEngineReply(const std::string& reply) {
    EngineReply result;
    Json::Value value;
    if (!parseJsonText(reply, value) || !value.isObject()) return result;
    result.parsed = true;
    if (value["state"].isString()) result.state = value["state"].asString();
    if (value["duration"].isInt()) result.duration = value["duration"].asInt();
    return result;
}

bool finished(const EngineReply& reply) { return reply.state == "ok" || reply.state == "finish"; }

}  // namespace

std::string TransferEngineRequests::streamInfoBody(const std::string& url) {
    return "{\"url\": " + jsonQuoted(url) + "}";
}

int TransferEngineRequests::GetFileDuration(const std::string& url, RegisterManager& registry) {
    RegisterInfo engine;
    if (!registry.findByProtocol(kProtocol, engine)) {
        logWarn("Can't find a TransferEngine");
        return -1;
    }
    const SendCommandClient client(engine.ip.c_str(), engine.commandPort);
    const EngineReply reply =
        readEngineReply(client.send("GetStreamInfo", streamInfoBody(url).c_str(), kStreamInfoTimeoutMs));
    if (!reply.parsed) {
        logDebug("parse json error in GetFileDuration");
        return -1;
    }
    if (finished(reply)) return reply.duration;
    logDebugText("Get status error in getting " + urlForLog(url));
    return -1;
}
