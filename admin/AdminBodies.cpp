/*
 * Reads the settings commands' JSON bodies into output arguments. Each reader parses the body once
 * through bodyObject, reads every member into locals with readTextMember or readFlagMember, and
 * moves the locals to the outputs only after every read passed, so a refused body leaves the
 * outputs as they were. The member readers treat an absent member and a null one alike and refuse
 * only a present member of another type. hasControlCharacter is a separate byte check on any text.
 */
#include "admin/AdminBodies.h"

#include "common/JsonText.h"

#include <json/value.h>

namespace {

// The object of a body, or false.
bool bodyObject(const std::string& body, Json::Value& object) {
    return parseJsonText(body, object) && object.isObject();
}

// A flag and a text of one body, both or neither.
bool readFlagAndText(const std::string& body, const char* flagKey, const char* textKey, bool& flag, std::string& text) {
    Json::Value object;
    bool readFlag = false;
    std::string readText;
    // Short-circuit order: a body that does not parse never reaches the member reads, and the flag
    // is read before the text.
    if (!bodyObject(body, object) || !readFlagMember(object, flagKey, readFlag) || !readTextMember(object, textKey, readText)) {
        return false;
    }
    flag = readFlag;
    text = std::move(readText);
    return true;
}

}  // namespace

bool readSsoBody(const std::string& body, std::string& url, std::string& headerName) {
    Json::Value object;
    std::string readUrl;
    std::string readHeader;
    if (!bodyObject(body, object) || !readTextMember(object, "url", readUrl) ||
        !readTextMember(object, "headerName", readHeader)) {
        return false;
    }
    url = std::move(readUrl);
    headerName = std::move(readHeader);
    return true;
}

bool readCrossDomainBody(const std::string& body, bool& allow, std::string& domain) {
    return readFlagAndText(body, "allow", "domain", allow, domain);
}

bool readAccessPolicyBody(const std::string& body, bool& allowIP, std::string& domains) {
    return readFlagAndText(body, "allowIP", "domains", allowIP, domains);
}

bool readTimeUploadBody(const std::string& body, std::string& dateAndTime) {
    Json::Value object;
    std::string date;
    std::string time;
    if (!bodyObject(body, object) || !readTextMember(object, "date", date) || !readTextMember(object, "time", time)) {
        return false;
    }
    // Example: date "d" and time "t" give "d t"; a body {} gives a single space, since both
    // members read as empty.
    dateAndTime = date + " " + time;
    return true;
}

bool readTextMember(const Json::Value& object, const char* key, std::string& out) {
    // Absent and null are the same here, so {"url":null} reads like {}.
    if (!object.isMember(key) || object[key].isNull()) {
        out.clear();
        return true;
    }
    if (!object[key].isString()) return false;
    out = object[key].asString();
    return true;
}

bool readFlagMember(const Json::Value& object, const char* key, bool& out) {
    if (!object.isMember(key) || object[key].isNull()) {
        out = false;
        return true;
    }
    if (!object[key].isBool()) return false;
    out = object[key].asBool();
    return true;
}

bool hasControlCharacter(const std::string& text) {
    // Bytes are taken unsigned, so UTF-8 bytes of 0x80 and above pass; only 0x00 to 0x1F and 0x7F
    // count.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}
