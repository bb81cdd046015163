#pragma once

#include "common/TranscodeSettingsReading.h"
#include "server/config/OutputStreamEntry.h"

#include <json/value.h>

#include <string>

// Reads request members: a missing or null member reads as false, 0 or empty text; a member that the
// JSON library cannot convert to the field's type marks the whole request as failed instead of throwing.
// The readers of the configuration records' JSON forms share it.
class MemberReader {
public:
    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

    std::string text(const Json::Value& object, const char* key);
    bool flag(const Json::Value& object, const char* key);
    int number(const Json::Value& object, const char* key);
    // An array or object member, or null when it is missing or null; another type fails the request.
    const Json::Value* nested(const Json::Value& object, const char* key, Json::ValueType type);

private:
    const Json::Value* present(const Json::Value& object, const char* key, Json::ValueType type);

    bool ok_ = true;
};

// The ten transcoding settings of an object, each by the rule of flag or number.
template <class Settings>
void readTranscodeMembers(MemberReader& read, const Json::Value& object, Settings& settings) {
    visitTranscodeSettings(
        settings, [&](const char* key, bool& field) { field = read.flag(object, key); },
        [&](const char* key, int& field) { field = read.number(object, key); });
}

// The name and the ten transcoding settings of an output entry.
void readOutputEntry(MemberReader& read, const Json::Value& object, OutputStreamEntry& entry);
