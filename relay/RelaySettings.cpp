/*
 * Reads the server's startup.xml and the transfer program's own settings file with TinyXML, and
 * picks the address to register with. loadRelayStartupSettings takes the port and the thumbnail
 * templates. TransferSettings::load reads serverIp, serverPort and key. chooseServerAddress starts
 * from loopback at the startup port plus one and lets a loaded settings file override host, port
 * and key.
 */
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
    // Missing attributes fall back to jpg and 300x200; a size without "x" also keeps 300 by 200.
    const std::string size = sizeText != nullptr ? sizeText : "300x200";
    int width = 300;
    int height = 200;
    const size_t x = size.find('x');
    if (x != std::string::npos) {
        width = decimalPrefix(size.substr(0, x).c_str());
        // Example: "640x360" splits at index 3 into "640" and "360".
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
    const XmlFileLoad loaded = loadXmlFile(document, path);
    // Any state but Loaded, Missing included, is an ERROR here, unlike in TransferSettings::load.
    if (loaded.state != XmlFileState::Loaded) {
        logError("%s %s", path.c_str(), loaded.reason.c_str());
        return std::nullopt;
    }
    const TiXmlElement* root = document.RootElement();
    RelayStartupSettings settings;
    // Without a port element hasPort stays false, and chooseServerAddress then uses port 0.
    if (const TiXmlElement* port = root->FirstChildElement("port")) {
        settings.hasPort = true;
        settings.port = decimalPrefix(port->GetText());
    }
    if (const TiXmlElement* video = root->FirstChildElement("video")) readThumbnails(*video, settings);
    return settings;
}

XmlFileState TransferSettings::load(const std::string& path) {
    TiXmlDocument document;
    const XmlFileLoad loaded = loadXmlFile(document, path);
    // Only Unreadable is logged; Missing and Damaged return quietly and the caller decides what to
    // log.
    if (loaded.state == XmlFileState::Unreadable) {
        logError("%s %s: the server it names is not known", path.c_str(), loaded.reason.c_str());
    }
    if (loaded.state != XmlFileState::Loaded) return loaded.state;
    const TiXmlElement* root = document.RootElement();
    // Each value is set only when childText finds it; absent ones keep their defaults, so serverIp
    // may stay empty and become the host.
    if (const char* ip = childText(*root, "serverIp")) serverIp = ip;
    if (const char* port = childText(*root, "serverPort")) serverPort = decimalPrefix(port);
    if (serverIp != kLoopback) {
        if (const char* keyText = childText(*root, "key")) key = keyText;
    }
    return XmlFileState::Loaded;
}

std::optional<ServerAddress> chooseServerAddress(int argc, const RelayStartupSettings& startup,
                                                 const std::string& transferSettingsPath) {
    // Example: startup port 1935 gives 1936; without a port, 0.
    const int adminPort = startup.hasPort ? startup.port + 1 : 0;
    ServerAddress address{kLoopback, adminPort, ""};
    if (argc == 2) return address;  // started by the server's watchdog
    TransferSettings settings;
    switch (settings.load(transferSettingsPath)) {
        case XmlFileState::Loaded:
            break;
        case XmlFileState::Unreadable:
            return std::nullopt;
        case XmlFileState::Missing:
        case XmlFileState::Damaged:
            logInfo("no server in %s: registering at %s:%d", transferSettingsPath.c_str(), kLoopback, adminPort);
            return address;
    }
    address.host = settings.serverIp;
    // A loaded file without serverPort still registers at the startup port plus one.
    address.port = settings.serverPort.value_or(adminPort);
    address.key = settings.key;
    return address;
}
