#include "server/remote/TransferEngineText.h"

#include "common/JsonText.h"

#include <json/value.h>

std::string urlForLog(const std::string& url) {
    std::string shown = url.substr(0, url.find('?'));
    const size_t authority = shown.find("//");
    if (authority == std::string::npos) return shown;
    const size_t hostStart = authority + 2;
    const size_t at = shown.find('@', hostStart);
    if (at != std::string::npos && at < shown.find('/', hostStart)) shown.erase(hostStart, at + 1 - hostStart);
    return shown;
}

std::string jsonQuoted(const std::string& text) {
    std::string quoted = toJsonText(Json::Value(text));
    quoted.pop_back();  // the writer's closing newline
    return quoted;
}
