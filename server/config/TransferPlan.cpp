#include "server/config/TransferPlan.h"

#include "common/JsonText.h"
#include "server/config/TranscodeSettingsFields.h"

#include <json/value.h>

bool TransferPlan::fromJson(const std::string& text) {
    Json::Value body;
    if (!parseJsonText(text, body) || !body.isObject()) return false;
    // jsoncpp converts between compatible types (a number to text, a number to a flag) and throws on
    // the rest; a body that cannot be read is refused as a whole rather than half applied.
    try {
        TransferPlan parsed;
        parsed.id = body["id"].asString();
        parsed.name = body["name"].asString();
        parsed.vTransfer = body["vTransfer"].asBool();
        parsed.aTransfer = body["aTransfer"].asBool();
        parsed.width = body["width"].asInt();
        parsed.height = body["height"].asInt();
        parsed.frameRate = body["frameRate"].asInt();
        parsed.vBitRate = body["vBitRate"].asInt();
        parsed.gop = body["gop"].asInt();
        parsed.sampleRate = body["sampleRate"].asInt();
        parsed.aBitRate = body["aBitRate"].asInt();
        parsed.channel = body["channel"].asInt();
        *this = parsed;
        return true;
    } catch (const Json::Exception&) {
        return false;
    }
}

Json::Value TransferPlan::toJson() const {
    Json::Value value(Json::objectValue);
    value["id"] = id;
    value["name"] = name;
    addTranscodeSettings(value, *this);
    return value;
}
