#include "common/JsonText.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

std::string toJsonText(const Json::Value& value) {
    // jsoncpp keeps object members in a sorted map, so the key order comes for free.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
}

bool parseJsonText(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return false;
    out = std::move(parsed);
    return true;
}
