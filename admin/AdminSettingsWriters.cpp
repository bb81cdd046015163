// AdminHandler: the writers and readers of conf/security.xml and the writer of conf/startup.xml.
#include "admin/AdminHandler.h"
#include "admin/AdminServices.h"
#include "common/JsonText.h"
#include "server/config/ConfigMutexes.h"
#include "server/config/ServerStartupInfo.h"
#include "server/config/SettingsFile.h"
#include "server/config/XmlFileChange.h"
#include "server/core/RootFolder.h"

#include <json/value.h>
#include <tinyxml.h>

#include <functional>

namespace {

const char* const kWhat = "security settings";

struct SectionAttribute {
    const char* name;
    bool flag;  // "true"/"false" in the file, a boolean in JSON
};

struct SecuritySection {
    const char* element;
    SectionAttribute text;
    SectionAttribute second;
    const char* defaultText;  // the reply without file or section: fixed, no newline
};

const SecuritySection kSso{"sso", {"url", false}, {"headerName", false}, "{\"url\":\"\",\"headerName\":\"\"}"};
const SecuritySection kCrossDomain{"cross-domain-access", {"allow", true}, {"domain", false},
                                   "{\"domain\":\"\",\"allow\":true}"};
const SecuritySection kAccessPolicy{"access-policy", {"allowIP", true}, {"domains", false},
                                    "{\"domains\":\"\",\"allowIP\":true}"};

std::string securityPath() { return rootFolder() + "conf/security.xml"; }

// Sets the section's two attributes in this order (an existing attribute keeps its place). The file,
// its root or the section is created when missing; a file that cannot be read is left as it is. Once
// the file is saved, `apply` changes the running values, under the same lock, so that the file and the
// running values change as one step; false, with neither changed, when the file cannot be written.
bool writeSection(const SecuritySection& section, const std::string& first, const std::string& second,
                  const std::function<void()>& apply = nullptr) {
    const std::string path = securityPath();
    std::lock_guard<std::mutex> lock(configMutex());
    TiXmlDocument document;
    if (!loadSettingsForRewrite(document, path, "security", kWhat)) return false;
    TiXmlElement* root = document.RootElement();
    TiXmlElement* element = root->FirstChildElement(section.element);
    if (element == nullptr) element = root->LinkEndChild(new TiXmlElement(section.element))->ToElement();
    element->SetAttribute(section.text.name, first.c_str());
    element->SetAttribute(section.second.name, second.c_str());
    if (!saveXmlAtomically(document, path, 0600, kWhat)) return false;
    if (apply) apply();
    return true;
}

std::string readSection(const SecuritySection& section) {
    TiXmlDocument document;
    if (loadSettingsFile(document, securityPath()) != SettingsFileLoad::Loaded) return section.defaultText;
    const TiXmlElement* element = document.RootElement()->FirstChildElement(section.element);
    if (element == nullptr) return section.defaultText;
    Json::Value value;
    for (const SectionAttribute& attribute : {section.text, section.second}) {
        const char* text = element->Attribute(attribute.name);
        const std::string stored = text != nullptr ? text : "";
        value[attribute.name] = attribute.flag ? Json::Value(stored == "true") : Json::Value(stored);
    }
    return toJsonText(value);
}

const char* flagText(bool flag) { return flag ? "true" : "false"; }

// Replaces the element's first child node with the text (adds it to an empty element).
void setElementText(TiXmlElement& element, const std::string& text) {
    TiXmlText node(text.c_str());
    if (TiXmlNode* first = element.FirstChild()) {
        element.ReplaceChild(first, node);
    } else {
        element.InsertEndChild(node);
    }
}

void writeThumbnails(TiXmlElement& video, const ServerStartupInfo& info) {
    video.SetAttribute("enable", flagText(info.thumb_enable));
    if (TiXmlElement* imgs = video.FirstChildElement("imgs")) video.RemoveChild(imgs);
    TiXmlElement* imgs = video.LinkEndChild(new TiXmlElement("imgs"))->ToElement();
    for (const Json::Value& entry : info.thumb) {
        auto* img = new TiXmlElement("img");
        img->SetAttribute("type", entry.get("type", "").asString().c_str());
        img->SetAttribute("size", entry.get("size", "").asString().c_str());
        imgs->LinkEndChild(img);
    }
}

}  // namespace

bool AdminHandler::setSSOConfiguration(const std::string& url, const std::string& headerName) {
    return writeSection(kSso, url, headerName);
}

std::string AdminHandler::getSSOConfiguration() { return readSection(kSso); }

bool AdminHandler::setCrossDomainAccessInfo(bool allow, const std::string& domain) {
    return writeSection(kCrossDomain, flagText(allow), domain,
                        [&] { adminSettings().setCrossDomainAccess(allow, domain); });
}

std::string AdminHandler::getCrossDomainAccessInfo() { return readSection(kCrossDomain); }

bool AdminHandler::setAccessPolicyInfo(bool allowIP, const std::string& domains) {
    return writeSection(kAccessPolicy, flagText(allowIP), domains,
                        [&] { adminSettings().setAccessPolicy(allowIP, domains); });
}

std::string AdminHandler::getAccessPolicyInfo() { return readSection(kAccessPolicy); }

bool AdminHandler::setStartupInfo(const ServerStartupInfo& info) {
    const std::string path = rootFolder() + "conf/startup.xml";
    std::lock_guard<std::mutex> lock(configMutex());
    TiXmlDocument document;
    // Without a file to change, a new one would lose every other setting the old one held.
    if (!loadSettingsForRewrite(document, path, nullptr, "SetStartupInfo")) return false;
    TiXmlElement* root = document.RootElement();
    const std::pair<const char*, int> numbers[] = {
        {"port", info.port},
        {"rtsp_port", info.rtsp_port},
        {"p2p_port", info.p2p_port},
        {"receiveMessageSize", info.receiveMessageSize},
        {"receiveBufferSize", info.receiveBufferSize},
        {"sendBufferSize", info.sendBufferSize},
    };
    for (const auto& [name, value] : numbers) {
        if (TiXmlElement* element = root->FirstChildElement(name)) setElementText(*element, std::to_string(value));
    }
    if (TiXmlElement* video = root->FirstChildElement("video")) writeThumbnails(*video, info);
    // The file holds the server's key and the security password.
    return saveXmlAtomically(document, path, 0600, "SetStartupInfo");
}
