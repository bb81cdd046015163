/*
 * Turns any text into a JSON string literal, quotes and escapes included, by writing it through
 * the JSON writer and dropping the writer's trailing character.
 */
#include "server/remote/TransferEngineText.h"

#include "common/JsonText.h"

#include <json/value.h>

std::string jsonQuoted(const std::string& text) {
    std::string quoted = toJsonText(Json::Value(text));
    quoted.pop_back();  // the writer's closing newline
    return quoted;
}
