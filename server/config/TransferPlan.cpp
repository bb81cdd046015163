#include "server/config/TransferPlan.h"

#include "common/JsonText.h"
#include "server/config/JsonMemberReader.h"
#include "common/TranscodeSettingsWriting.h"

#include <json/value.h>

bool TransferPlan::fromJson(const std::string& text) {
    Json::Value body;
    if (!parseJsonText(text, body) || !body.isObject()) return false;
    // Compatible types are converted (a number to text, a number to a flag); a body with any other
    // value is refused as a whole rather than half applied.
    MemberReader read;
    TransferPlan parsed;
    parsed.id = read.text(body, "id");
    parsed.name = read.text(body, "name");
    readTranscodeMembers(read, body, parsed);
    if (!read.ok()) return false;
    *this = parsed;
    return true;
}

Json::Value TransferPlan::toJson() const {
    Json::Value value(Json::objectValue);
    value["id"] = id;
    value["name"] = name;
    addTranscodeSettings(value, *this);
    return value;
}
