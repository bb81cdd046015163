/*
 * Reads the media server's startup file into ArchiveSettings. A file that does not load, or a port
 * that is bad, gives nullopt with one log line. The admin port is one above the configured port.
 */
#include "archive/ArchiveSettings.h"

#include "common/Log.h"
#include "common/XmlFilePublish.h"

#include <tinyxml.h>

#include <strings.h>

namespace {

// A missing child and a child without text both give "".
std::string childText(const TiXmlElement& root, const char* name) {
    const TiXmlElement* child = root.FirstChildElement(name);
    const char* text = child == nullptr ? nullptr : child->GetText();
    return text == nullptr ? "" : text;
}

// A port number in decimal, with nothing else; 0 otherwise.
int portNumber(const std::string& text) {
    // The length limit keeps stoi from overflowing; "8080" gives 8080, while "99999" passes the
    // digit check but exceeds 65534 and gives 0, so port + 1 never passes 65535.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    const int port = std::stoi(text);
    return port >= 1 && port <= 65534 ? port : 0;
}

}  // namespace

std::optional<ArchiveSettings> loadArchiveSettings(const std::string& rootFolder) {
    const std::string path = rootFolder + "conf/startup.xml";
    TiXmlDocument document;
    const XmlFileLoad loaded = loadXmlFile(document, path);
    if (loaded.state != XmlFileState::Loaded) {
        // One that cannot be read now is tried again when the watchdog starts the program again.
        logError("cannot read %s: it %s", path.c_str(), loaded.reason.c_str());
        return std::nullopt;
    }
    const TiXmlElement& root = *document.RootElement();
    const int port = portNumber(childText(root, "port"));
    if (port == 0) {
        logWarn("%s names no port", path.c_str());
        return std::nullopt;
    }
    ArchiveSettings settings;
    settings.rootFolder = rootFolder;
    settings.adminPort = port + 1;
    // strcasecmp makes "TRUE" or "True" count as well.
    settings.shareData = strcasecmp(childText(root, "share_data").c_str(), "true") == 0;
    const TiXmlElement* url = root.FirstChildElement("webservice_url");
    const char* enable = url == nullptr ? nullptr : url->Attribute("enable");
    // Unlike share_data, enable must be lower-case "true".
    if (enable != nullptr && std::string(enable) == "true") settings.webServiceUrl = childText(root, "webservice_url");
    return settings;
}
