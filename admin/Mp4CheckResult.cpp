/*
 * Serializes the check outcome as a JSON object holding its code and message.
 */
#include "admin/Mp4CheckResult.h"

#include "common/JsonText.h"

std::string Mp4CheckResult::toJson() const {
    Json::Value value(Json::objectValue);
    value["code"] = code;
    value["message"] = message;
    return toJsonText(value);
}
