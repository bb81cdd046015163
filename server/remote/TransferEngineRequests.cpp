/*
 * Sends two jobs to the transfer engine that the registry returns for kProtocol: reading a media
 * file's duration and cutting a piece out of a file. Each job builds its JSON body by hand, sends
 * it over a new SendCommandClient with the job's timeout, and reads the reply through
 * readEngineReply. A job counts as done only when the reply's state is "ok" or "finish". Every
 * failure is logged and comes back as -1 or false.
 */
#include "server/remote/TransferEngineRequests.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/SendCommandClient.h"
#include "common/UrlForLog.h"
#include "common/ConfigValues.h"
#include "common/TranscodeSettingsWriting.h"
#include "server/remote/TransferEngineText.h"

#include <json/value.h>

#include <utility>

namespace {

// parsed tells a reply that is not a JSON object apart from one that is but lacks a usable state.
// state stays "" and duration stays 0 when those members are missing or have another type.
struct EngineReply {
    bool parsed = false;
    std::string state;
    int duration = 0;
};

// A member of the wrong type keeps its default and does not fail the parse. For example,
// {"state":"ok","duration":"12"} gives parsed true, state "ok" and duration 0, so GetFileDuration
// returns 0.
EngineReply readEngineReply(const std::string& reply) {
    EngineReply result;
    Json::Value value;
    if (!parseJsonText(reply, value) || !value.isObject()) return result;
    result.parsed = true;
    if (value["state"].isString()) result.state = value["state"].asString();
    if (value["duration"].isInt()) result.duration = value["duration"].asInt();
    return result;
}

// An exact, case-sensitive match: "OK", "", or any other state counts as a failure.
bool finished(const EngineReply& reply) { return reply.state == "ok" || reply.state == "finish"; }

using configvalues::flagText;

}  // namespace

// Example: the URL a"b gives {"url": "a\"b"}.
std::string TransferEngineRequests::streamInfoBody(const std::string& url) {
    return "{\"url\": " + jsonQuoted(url) + "}";
}

// The registry's match is copied into engine, so the registry is not consulted again while the
// request is out.
int TransferEngineRequests::GetFileDuration(const std::string& url, RegisterManager& registry) {
    RegisterInfo engine;
    if (!registry.findByProtocol(kProtocol, engine)) {
        logWarnText("no transfer program (zelkrelay) is registered: the duration of " + urlForLog(url) +
                    " cannot be read");
        return -1;
    }
    // A new connection for each call, so concurrent calls share no client.
    const SendCommandClient client(engine.ip.c_str(), engine.commandPort);
    const EngineReply reply =
        readEngineReply(client.send("GetStreamInfo", streamInfoBody(url).c_str(), kStreamInfoTimeoutMs));
    if (!reply.parsed) {
        logDebug("parse json error in GetFileDuration");
        return -1;
    }
    // The reported duration is returned as it stands, without a range check.
    if (finished(reply)) return reply.duration;
    logDebugText("Get status error in getting " + urlForLog(url));
    return -1;
}

// Example with no profile: url "u", index 2, startTime 0, endTime 10000 gives {"async":
// <flagText(async)>,"url":
// "u","startTime":0,"endTime":10000,"index":2,"subDir":".vsplit","format":"flv"}. With a profile,
// the nine settings come between index and subDir.
std::string TransferEngineRequests::splitBody(const std::string& url, int index, int startTime, int endTime,
                                              const OutputStreamEntry* profile, bool async) {
    std::string body = std::string("{\"async\": ") + flagText(async) + ",\"url\": " + jsonQuoted(url) +
                       ",\"startTime\":" + std::to_string(startTime) + ",\"endTime\":" + std::to_string(endTime) +
                       ",\"index\":" + std::to_string(index);
    // Without a profile, no transcode settings are sent and the piece goes to the fixed ".vsplit"
    // folder.
    if (profile == nullptr) return body + ",\"subDir\":\".vsplit\",\"format\":\"flv\"}";
    // An empty profile name keeps ".vsplit". The name "hd" gives ".vsplit/hd", which is escaped
    // later through jsonQuoted.
    const std::string subDir = profile->name.empty() ? std::string(".vsplit") : ".vsplit/" + profile->name;
    // The settings with the separators the request has always had; the channel count is not sent.
    static constexpr std::pair<const char*, const char*> kMembers[] = {
        {", ", "vTransfer"}, {", ", "width"}, {", ", "height"},    {", ", "frameRate"}, {", ", "vBitRate"},
        {" , ", "gop"},      {",", "aTransfer"}, {" ,", "sampleRate"}, {",", "aBitRate"}};
    // Each member is written as separator, quoted name, colon, then transcodeSettingText's text.
    // That text is pasted as it is, without quoting here.
    for (const auto& [separator, name] : kMembers) {
        body += std::string(separator) + "\"" + name + "\":" + transcodeSettingText(*profile, name);
    }
    return body + ",\"subDir\":" + jsonQuoted(subDir) + ",\"format\":\"flv\"}";
}

bool TransferEngineRequests::SplitFile(const std::string& url, int index, int startTime, int endTime,
                                       const OutputStreamEntry* profile, bool async, RegisterManager& registry) {
    RegisterInfo engine;
    if (!registry.findByProtocol(kProtocol, engine)) {
        logWarnText("no transfer program (zelkrelay) is registered: " + urlForLog(url) + " cannot be cut into pieces");
        return false;
    }
    // The body that is sent carries the full URL. The logged copy is built separately from
    // urlForLog's version of it.
    const std::string body = splitBody(url, index, startTime, endTime, profile, async);
    // The log shows the body with the URL's user-info and query left out.
    logDebugText("Before Doing StartSplit body: " +
                 splitBody(urlForLog(url), index, startTime, endTime, profile, async));
    const SendCommandClient client(engine.ip.c_str(), engine.commandPort);
    // An asynchronous split waits 30000 ms for its immediate answer; a synchronous one waits
    // 300000 ms for the cut to end.
    const std::string replyText =
        client.send("StartSplit", body.c_str(), async ? kAsyncSplitTimeoutMs : kSplitTimeoutMs);
    // The raw reply is logged before it is parsed, so a reply that is not JSON is still visible.
    logDebugText("End Doing StartSplit result: " + replyText);
    const EngineReply reply = readEngineReply(replyText);
    if (!reply.parsed) {
        logDebug("parse json error in GetFileDuration");
        return false;
    }
    if (finished(reply)) return true;
    logDebugText("Get status error in SplitFile " + urlForLog(url));
    return false;
}
