/*
 * Implements MemberReader's lenient reads. Every scalar getter goes through present, which tells a
 * missing or null member (default value, no failure) from one that cannot be converted (default
 * value, and the failure flag cleared). The flag is never set back, so a caller can read every
 * member and check ok() once at the end.
 */
#include "server/config/JsonMemberReader.h"

#include <cstring>

std::string MemberReader::text(const Json::Value& object, const char* key) {
    const Json::Value* member = present(object, key, Json::stringValue);
    return member != nullptr ? member->asString() : std::string();
}

bool MemberReader::flag(const Json::Value& object, const char* key) {
    const Json::Value* member = present(object, key, Json::booleanValue);
    return member != nullptr && member->asBool();
}

int MemberReader::number(const Json::Value& object, const char* key) {
    const Json::Value* member = present(object, key, Json::intValue);
    return member != nullptr ? member->asInt() : 0;
}

const Json::Value* MemberReader::nested(const Json::Value& object, const char* key, Json::ValueType type) {
    // The key's length is given explicitly, so the lookup runs over exactly the characters up to
    // its terminator.
    const Json::Value* member = object.find(key, key + std::strlen(key));
    if (member == nullptr || member->isNull()) {
        return nullptr;
    }
    // The type must match exactly, with no conversion: asking for an array and finding an object
    // fails the request.
    if (member->type() != type) {
        ok_ = false;
        return nullptr;
    }
    return member;
}

const Json::Value* MemberReader::present(const Json::Value& object, const char* key, Json::ValueType type) {
    const Json::Value* member = object.find(key, key + std::strlen(key));
    if (member == nullptr || member->isNull()) {
        return nullptr;
    }
    // Arrays and objects are rejected even where a conversion check alone would let them through,
    // so a list never reads as a scalar.
    if (!member->isConvertibleTo(type) || member->isArray() || member->isObject()) {
        ok_ = false;
        return nullptr;
    }
    return member;
}

void readOutputEntry(MemberReader& read, const Json::Value& object, OutputStreamEntry& entry) {
    // A missing name reads as empty text and does not fail the request.
    entry.name = read.text(object, "name");
    readTranscodeMembers(read, object, entry);
}
