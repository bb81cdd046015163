/*
 * Converts RegisterInfo records to and from JSON, for registration bodies and for node lists.
 * Readers tolerate badly typed input through the two helpers below, and writers emit all eight
 * members.
 */
#include "server/remote/RegisterInfo.h"

#include "common/JsonText.h"

namespace {

// Registration bodies come from other programs: a member of the wrong type reads as absent instead of
// letting jsoncpp throw.
std::string textMember(const Json::Value& object, const char* name) {
    const Json::Value& member = object[name];
    return member.isString() ? member.asString() : std::string();
}

int32_t intMember(const Json::Value& object, const char* name) {
    const Json::Value& member = object[name];
    // isInt is false for a number outside int range or for a number written as a string, so a
    // quoted "8081" reads as 0.
    return member.isInt() ? member.asInt() : 0;
}

}  // namespace

void RegisterInfo::fromJsonText(const std::string& text) {
    Json::Value parsed;
    if (!parseJsonText(text, parsed) || !parsed.isObject()) return;
    fromJson(parsed);
}

void RegisterInfo::fromJson(const Json::Value& value) {
    // Guard needed because jsoncpp's member lookup throws on any value that is neither an object
    // nor null.
    if (!value.isObject()) return;
    protocol = textMember(value, "protocol");
    commandPort = intMember(value, "commandPort");
    httpPort = intMember(value, "httpPort");
    ip = textMember(value, "ip");
    data = textMember(value, "data");
    key = textMember(value, "key");
    id = intMember(value, "id");
    name = textMember(value, "name");
}

Json::Value RegisterInfo::toJson() const {
    Json::Value value(Json::objectValue);
    value["protocol"] = protocol;
    value["commandPort"] = commandPort;
    value["httpPort"] = httpPort;
    value["ip"] = ip;
    value["data"] = data;
    value["key"] = key;
    value["id"] = id;
    value["name"] = name;
    return value;
}

std::string registerInfosToJson(const std::vector<RegisterInfo>& list) {
    Json::Value array;  // stays null when nothing is appended, as the node lists have always been written
    // The first append turns the null value into an array, so one record is written as a
    // one-element array.
    for (const RegisterInfo& info : list) array.append(info.toJson());
    return toJsonText(array);
}

void registerInfosFromJson(const std::string& text, std::vector<RegisterInfo>& out) {
    Json::Value parsed;
    if (!parseJsonText(text, parsed) || !parsed.isArray()) return;
    for (const Json::Value& element : parsed) {
        RegisterInfo info;
        // An element that is not an object leaves a default record (id 0, empty texts), and that
        // record is still appended.
        info.fromJson(element);
        out.push_back(info);
    }
}
