#include "relay/RelaySettings.h"

#include "common/ConfigValues.h"
#include "common/Log.h"
#include "common/XmlFilePublish.h"

#include <tinyxml.h>

namespace {

using configvalues::childText;
using configvalues::decimalPrefix;

const char kLoopback[] = "127.0.0.1";

// One thumbnail template; width and height are the numbers before and after the first "x" of the size.
Json::Value thumbnailTemplate(const TiXmlElement& img) {
    const char* typeText = img.Attribute("type");
    const char* sizeText = img.Attribute("size");
    const std::string type = typeText != nullptr ? typeText : "jpg";
    const std::string size = sizeText != nullptr ? sizeText : "300x200";
    int width = 300;
    int height = 200;
    const size_t x = size.find('x');
    if (x != std::string::npos) {
        width = decimalPrefix(size.substr(0, x).c_str());
        height = decimalPrefix(size.c_str() + x + 1);
    }
    Json::Value entry;
    entry["url"] = "";
    entry["outFile"] = type;
    entry["width"] = width;
    entry["height"] = height;
    return entry;
}

void readThumbnails(const TiXmlElement& video, RelayStartupSettings& settings) {
    settings.thumbnailsEnabled = configvalues::exactlyTrue(video, "enable");
    const TiXmlElement* imgs = video.FirstChildElement("imgs");
    const TiXmlElement* first = imgs != nullptr ? imgs->FirstChildElement("img") : nullptr;
    // From the first `img` on, every following element counts, whatever its name.
    for (const TiXmlElement* img = first; img != nullptr; img = img->NextSiblingElement()) {
        settings.thumbnailTemplates.append(thumbnailTemplate(*img));
    }
}

}  // namespace

std::optional<RelayStartupSettings> loadRelayStartupSettings(const std::string& path) {
    TiXmlDocument document;
    if (!loadXmlFile(document, path)) return std::nullopt;
    const TiXmlElement* root = document.FirstChildElement();
    if (root == nullptr) return std::nullopt;
    RelayStartupSettings settings;
    if (const TiXmlElement* port = root->FirstChildElement("port")) {
        settings.hasPort = true;
        settings.port = decimalPrefix(port->GetText());
    }
    if (const TiXmlElement* video = root->FirstChildElement("video")) readThumbnails(*video, settings);
    return settings;
}

bool TransferSettings::load(const std::string& path) {
    TiXmlDocument document;
    if (!loadXmlFile(document, path)) return false;
    const TiXmlElement* root = document.FirstChildElement();
    if (root == nullptr) return false;
    if (const char* ip = childText(*root, "serverIp")) serverIp = ip;
    if (const char* port = childText(*root, "serverPort")) serverPort = decimalPrefix(port);
    if (serverIp != kLoopback) {
        if (const char* keyText = childText(*root, "key")) key = keyText;
    }
    return true;
}

ServerAddress chooseServerAddress(int argc, const RelayStartupSettings& startup, const std::string& transferSettingsPath) {
    const int adminPort = startup.hasPort ? startup.port + 1 : 0;
    ServerAddress address{kLoopback, adminPort, ""};
    if (argc == 2) return address;  // started by the server's watchdog
    TransferSettings settings;
    if (!settings.load(transferSettingsPath)) {
        logInfo("no server in %s: registering at %s:%d", transferSettingsPath.c_str(), kLoopback, adminPort);
        return address;
    }
    address.host = settings.serverIp;
    address.port = settings.serverPort.value_or(adminPort);
    address.key = settings.key;
    return address;
}
