/*
 * Converts rendezvous bodies between JSON text and the P2P structs. Parsing is lenient member by
 * member. QUERYRESULT and CREATEHOLE both build their ip and port through one address-object
 * helper, so they share that layout.
 */
#include "server/p2p/P2PMessages.h"

#include "common/JsonText.h"

#include <json/value.h>

namespace {

std::string stringMember(const Json::Value& object, const char* name) {
    // Indexing a const Json::Value yields a null value for a missing member, so a missing member
    // and a wrong type both become the empty string.
    const Json::Value& member = object[name];
    return member.isString() ? member.asString() : std::string();
}

bool parseObject(const std::string& text, Json::Value& out) { return parseJsonText(text, out) && out.isObject(); }

Json::Value addressObject(uint32_t ip, uint16_t port) {
    Json::Value object(Json::objectValue);
    object["ip"] = Json::UInt(ip);
    object["port"] = Json::UInt(port);
    return object;
}

}  // namespace

bool parseP2PUpdateBody(const std::string& text, P2PUpdateBody& out) {
    Json::Value body;
    if (!parseObject(text, body)) return false;
    out.app = stringMember(body, "app");
    out.live = stringMember(body, "live");
    // Cleared first so that a reused struct never keeps files from an earlier body.
    out.files.clear();
    const Json::Value& files = body["files"];
    if (files.isArray()) {
        for (const Json::Value& file : files) {
            if (file.isString()) out.files.push_back(file.asString());
        }
    }
    return true;
}

bool parseP2PQueryBody(const std::string& text, P2PQueryBody& out) {
    Json::Value body;
    if (!parseObject(text, body)) return false;
    out.app = stringMember(body, "app");
    out.live = stringMember(body, "live");
    out.file = stringMember(body, "file");
    return true;
}

std::string p2pQueryResultBody(bool found, uint32_t ip, uint16_t port) {
    Json::Value body = found ? addressObject(ip, port) : Json::Value(Json::objectValue);
    // Added after the address members; members are written in sorted order, giving ip, port,
    // result.
    body["result"] = found;
    return toJsonText(body);
}

std::string p2pCreateHoleBody(uint32_t ip, uint16_t port) { return toJsonText(addressObject(ip, port)); }
