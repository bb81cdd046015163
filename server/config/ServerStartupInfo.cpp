/*
 * Loads the server's settings from three XML files into one ServerStartupInfo, converts some of
 * them to and from the administration's JSON, and rewrites single values of conf/startup.xml. The
 * loading constructor hands each loaded file's root element to its reader (readStartup,
 * readSecurity, readAdvertisement), which mostly leave a field as it is when its element or
 * attribute is absent. The savers take configMutex, load the file for a rewrite, edit one element,
 * write it through writeFileAtomically and only then change the running field; the timer and
 * atrm_record getters take the same mutex. The access filters are built whole and published
 * through SharedSettings.
 */
#include "server/config/ServerStartupInfo.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/AtomicFileWrite.h"
#include "server/config/ConfigMutexes.h"
#include "server/config/SettingsFile.h"
#include "common/ConfigValues.h"
#include "server/core/RootFolder.h"

#include <tinyxml.h>

#include <cstring>
#include <strings.h>

const ServerStartupInfo* startupInfo = nullptr;

namespace {

using configvalues::childText;
using configvalues::decimalPrefix;

// An absent child keeps the field's default; a present one is replaced by the decimalPrefix of its
// text.
void readIntChild(const TiXmlElement& root, const char* name, int& field) {
    if (const char* text = childText(root, name)) {
        field = decimalPrefix(text);
    }
}

// An absent child keeps the field; a present one is copied as it is.
void readTextChild(const TiXmlElement& root, const char* name, std::string& field) {
    if (const char* text = childText(root, name)) {
        field = text;
    }
}

// A thumbnail template: width and height are the numbers before and after the first "x" of the size.
Json::Value thumbTemplate(const std::string& type, const std::string& size, int width, int height) {
    Json::Value job;
    job["url"] = "";
    job["outFile"] = type;
    // With "640x360", "640" and "360" go to decimalPrefix and replace the passed width and height;
    // the passed values count only when there is no "x".
    size_t x = size.find('x');
    if (x != std::string::npos) {
        width = decimalPrefix(size.substr(0, x).c_str());
        height = decimalPrefix(size.c_str() + x + 1);
    } else if (width < 0) {
        return job;  // a size without "x" from a request gives no width and height
    }
    job["width"] = width;
    job["height"] = height;
    return job;
}

void readThumbnails(const TiXmlElement& video, ServerStartupInfo& info) {
    const TiXmlElement* imgs = video.FirstChildElement("imgs");
    // first is null when there is no imgs element or it has no img child, and then both loops add
    // nothing.
    const TiXmlElement* first = imgs != nullptr ? imgs->FirstChildElement("img") : nullptr;
    // Job templates are built only when enable is exactly true, but the reported thumb list below
    // is built either way.
    if (configvalues::exactlyTrue(video, "enable")) {
        info.thumb_enable = true;
        // From the first `img` on, every following element counts, whatever its name.
        for (const TiXmlElement* img = first; img != nullptr; img = img->NextSiblingElement()) {
            const char* type = img->Attribute("type");
            const char* size = img->Attribute("size");
            // A missing type gives "jpg" and a missing size "300x200".
            info.thumbJobTemplates.append(thumbTemplate(type != nullptr ? type : "jpg",
                                                        size != nullptr ? size : "300x200", 300, 200));
        }
    }
    // The reported list keeps only the attributes the element has, so an img with neither gives an
    // empty object.
    for (const TiXmlElement* img = first; img != nullptr; img = img->NextSiblingElement()) {
        Json::Value entry(Json::objectValue);
        if (const char* type = img->Attribute("type")) {
            entry["type"] = type;
        }
        if (const char* size = img->Attribute("size")) {
            entry["size"] = size;
        }
        info.thumb.append(entry);
    }
}

void readStartup(const TiXmlElement& root, ServerStartupInfo& info) {
    readIntChild(root, "port", info.port);
    readIntChild(root, "p2p_port", info.p2p_port);
    readIntChild(root, "rtsp_port", info.rtsp_port);
    readIntChild(root, "http_port", info.http_port);
    readIntChild(root, "receiveMessageSize", info.receiveMessageSize);
    readIntChild(root, "receiveBufferSize", info.receiveBufferSize);
    readIntChild(root, "sendBufferSize", info.sendBufferSize);
    // Duration and slicenum are attributes of the hls element, not children; without the element
    // they keep 10 and 3.
    if (const TiXmlElement* hls = root.FirstChildElement("hls")) {
        configvalues::readInt(*hls, "duration", info.hlsDuration);
        configvalues::readInt(*hls, "slicenum", info.hlsSliceNum);
    }
    if (const char* text = childText(root, "folder_type")) {
        // strcasecmp makes "TRUE" or "True" count as true here; any other present text makes the
        // flag false.
        info.folder_type = ::strcasecmp(text, "true") == 0;
    }
    readTextChild(root, "key", info.key);
    readIntChild(root, "max_buffer_size", info.max_buffer_size);
    readIntChild(root, "rtmp_input_memory_mb", info.rtmp_input_memory_mb);
    readIntChild(root, "recording_hold_memory_mb", info.recording_hold_memory_mb);
    readIntChild(root, "write_merge_ms", info.write_merge_ms);
    readIntChild(root, "event_loops", info.event_loops);
    readIntChild(root, "http_buffer_size", info.http_buffer_size);
    readIntChild(root, "runType", info.runType);
    readIntChild(root, "splitFileSeconds", info.splitFileSeconds);
    readTextChild(root, "clusterCenterNode", info.clusterCenterNode);
    readTextChild(root, "clusterCenterNodeKey", info.clusterCenterNodeKey);
    readIntChild(root, "share_disk", info.share_disk);
    if (const TiXmlElement* security = root.FirstChildElement("security")) {
        readTextChild(*security, "user", info.securityUser);
        readTextChild(*security, "password", info.securityPassword);
    }
    readIntChild(root, "atrm_record", info.atrm_record);
    if (const TiXmlElement* video = root.FirstChildElement("video")) {
        readThumbnails(*video, info);
    }
    if (const TiXmlElement* pool = root.FirstChildElement("memory_pool")) {
        const char* text = pool->GetText();
        // Only the exact text "true" enables the pool, and chunk and size are read only then; any
        // other text leaves memory_pool as it was.
        if (text != nullptr && std::strcmp(text, "true") == 0) {
            info.memory_pool = true;
            configvalues::readInt(*pool, "chunk", info.memoryPoolChunk);
            configvalues::readInt(*pool, "size", info.memoryPoolSize);
        }
    }
    if (const char* text = childText(root, "rtmp_auth_enable")) {
        // Exact, case-sensitive "true"; any other present text sets the flag false.
        info.rtmp_auth_enable = std::strcmp(text, "true") == 0;
    }
    if (const TiXmlElement* scan = root.FirstChildElement("lan_scan")) {
        configvalues::readText(*scan, "user", info.lanScanUser);
        configvalues::readText(*scan, "password", info.lanScanPassword);
        configvalues::readText(*scan, "broadcast", info.lanScanBroadcast);
    }
}

void readSecurity(const TiXmlElement& root, ServerStartupInfo& info) {
    if (const TiXmlElement* sso = root.FirstChildElement("sso")) {
        configvalues::readText(*sso, "url", info.ssoUrl);
        configvalues::readText(*sso, "headerName", info.ssoHeaderName);
    }
    // Starts from the AccessFilters defaults, so an absent element gives false and an empty text
    // for its pair rather than keeping what was published before.
    ServerStartupInfo::AccessFilters filters;
    if (const TiXmlElement* cross = root.FirstChildElement("cross-domain-access")) {
        configvalues::readText(*cross, "domain", filters.crossDomainDomain);
        filters.crossDomainAllow = configvalues::exactlyTrue(*cross, "allow");
    }
    if (const TiXmlElement* policy = root.FirstChildElement("access-policy")) {
        configvalues::readText(*policy, "domains", filters.domains);
        filters.allowIP = configvalues::exactlyTrue(*policy, "allowIP");
    }
    // The whole set replaces what accessFilters held, in one publish.
    info.accessFilters.publish(std::move(filters));
}

void readAdvertisement(const TiXmlElement& root, ServerStartupInfo& info) {
    if (const TiXmlElement* adv = root.FirstChildElement("get_adv_file")) {
        configvalues::readText(*adv, "url", info.advUrl);
        configvalues::readText(*adv, "user", info.advUser);
        configvalues::readText(*adv, "password", info.advPassword);
    }
}

std::string startupPath() { return rootFolder() + "conf/startup.xml"; }

// Republishes the settings file; it holds the server's key and the security password. False (logged)
// when it could not be written.
bool saveStartup(const TiXmlDocument& document, const std::string& path) {
    TiXmlPrinter printer;
    // Printed with a four-space indent; mode 0600 keeps the written file to its owner.
    printer.SetIndent("    ");
    document.Accept(&printer);
    if (!writeFileAtomically(path, printer.Str(), 0600)) {
        logError("cannot save the settings file %s", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

ServerStartupInfo::ServerStartupInfo(const std::string& startupFile, const std::string& securityFile,
                                     const std::string& advertisementFile) {
    TiXmlDocument startup;
    switch (loadSettingsFile(startup, startupFile)) {
        case SettingsFileLoad::Loaded:
            // Loaded means the document has a root element (one without it counts as Broken), so
            // RootElement is dereferenced without a check.
            readStartup(*startup.RootElement(), *this);
            break;
        case SettingsFileLoad::Missing:
            logWarn("settings file %s is missing: using the defaults", startupFile.c_str());
            break;
        case SettingsFileLoad::Broken:
            break;  // logged as an error by the load
    }
    // Missing security and advertisement files leave their defaults silently.
    TiXmlDocument security;
    if (loadSettingsFile(security, securityFile) == SettingsFileLoad::Loaded) {
        readSecurity(*security.RootElement(), *this);
    }
    TiXmlDocument advertisement;
    if (loadSettingsFile(advertisement, advertisementFile) == SettingsFileLoad::Loaded) {
        readAdvertisement(*advertisement.RootElement(), *this);
    }
}

// Only these seven numbers are set to 0; every other field keeps its in-class default, such as the
// HLS 10 and 3.
ServerStartupInfo::ServerStartupInfo()
    : port(0),
      rtsp_port(0),
      p2p_port(0),
      http_port(0),
      receiveBufferSize(0),
      sendBufferSize(0),
      receiveMessageSize(0) {}

std::string ServerStartupInfo::toJsonText() const {
    Json::Value value;
    value["port"] = port;
    value["http_port"] = http_port;
    value["rtsp_port"] = rtsp_port;
    value["receiveBufferSize"] = receiveBufferSize;
    value["receiveMessageSize"] = receiveMessageSize;
    value["sendBufferSize"] = sendBufferSize;
    value["p2p_port"] = p2p_port;
    // Copied as it stands, so it is null when no img was ever read.
    value["thumb"] = thumb;
    value["thumb_enable"] = thumb_enable;
    value["rtmp_auth_enable"] = rtmp_auth_enable;
    return ::toJsonText(value);
}

bool ServerStartupInfo::fromJsonText(const std::string& text) {
    Json::Value value;
    if (!parseJsonText(text, value) || !value.isObject()) {
        return false;
    }
    // Changes go into a copy that reaches *this only at the end, so a wrong member found after
    // earlier ones were taken still leaves the record untouched.
    ServerStartupInfo updated(*this);
    // A table of pointers to members lets one loop check and store all seven numbers.
    const struct {
        const char* key;
        int ServerStartupInfo::*field;
    } numbers[] = {
        {"port", &ServerStartupInfo::port},
        {"rtsp_port", &ServerStartupInfo::rtsp_port},
        {"http_port", &ServerStartupInfo::http_port},
        {"receiveBufferSize", &ServerStartupInfo::receiveBufferSize},
        {"receiveMessageSize", &ServerStartupInfo::receiveMessageSize},
        {"sendBufferSize", &ServerStartupInfo::sendBufferSize},
        {"p2p_port", &ServerStartupInfo::p2p_port},
    };
    for (const auto& number : numbers) {
        if (value.isMember(number.key)) {
            // A member of another type, such as the string "1935", refuses the whole request.
            if (!value[number.key].isInt()) {
                return false;
            }
            updated.*number.field = value[number.key].asInt();
        }
    }
    for (const auto& [member, field] : {std::make_pair("thumb_enable", &ServerStartupInfo::thumb_enable),
                                        std::make_pair("rtmp_auth_enable", &ServerStartupInfo::rtmp_auth_enable)}) {
        if (value.isMember(member)) {
            if (!value[member].isBool()) {
                return false;
            }
            updated.*field = value[member].asBool();
        }
    }
    // A null thumb clears both lists, an array replaces them entry by entry, and any other type is
    // refused.
    if (value.isMember("thumb")) {
        const Json::Value& list = value["thumb"];
        if (!list.isNull() && !list.isArray()) {
            return false;
        }
        // Both lists are reset to null first, so an empty array leaves them null, not empty
        // arrays.
        updated.thumb = Json::Value();
        updated.thumbJobTemplates = Json::Value();
        for (const Json::Value& entry : list) {
            if (!entry.isObject() || (entry.isMember("type") && !entry["type"].isString()) ||
                (entry.isMember("size") && !entry["size"].isString())) {
                return false;
            }
            updated.thumb.append(entry);
            // Templates get -1 for width and height, so a size without "x" gives a template
            // without them; a missing type gives an empty outFile.
            updated.thumbJobTemplates.append(
                thumbTemplate(entry.get("type", "").asString(), entry.get("size", "").asString(), -1, -1));
        }
    }
    *this = updated;
    return true;
}

bool ServerStartupInfo::setAtrmRecord(int value) {
    const std::string path = startupPath();
    // The lock covers load, edit and save, so two savers cannot each rewrite the file from the
    // same old copy and lose the other's change.
    std::lock_guard<std::mutex> lock(configMutex());
    TiXmlDocument document;
    // A null root name refuses a missing file instead of starting a new one.
    if (!loadSettingsForRewrite(document, path, nullptr, "SetAtrmRecord")) return false;
    TiXmlElement* element = document.RootElement()->FirstChildElement("atrm_record");
    if (element != nullptr) {
        // Clear drops the old text before the new number is linked; LinkEndChild hands the new
        // node to the document.
        element->Clear();
        element->LinkEndChild(new TiXmlText(std::to_string(value).c_str()));
    }
    if (!saveStartup(document, path)) return false;
    // The running value follows the file only: a refused change leaves both as they were.
    if (element != nullptr) atrm_record = value;
    return true;
}

bool ServerStartupInfo::setTimeRecord(int type, const std::string& text) {
    const std::string path = startupPath();
    std::lock_guard<std::mutex> lock(configMutex());
    TiXmlDocument document;
    if (!loadSettingsForRewrite(document, path, nullptr, "SetTimeUploadRecord")) return false;
    // Type 1 names time_delete and 2 time_upload; any other type leaves name null, and the
    // unchanged file is still saved.
    const char* name = type == 1 ? "time_delete" : type == 2 ? "time_upload" : nullptr;
    if (name != nullptr) {
        TiXmlElement* root = document.RootElement();
        TiXmlElement* element = root->FirstChildElement(name);
        if (element == nullptr) {
            // A missing element is appended as the root's last child.
            element = root->LinkEndChild(new TiXmlElement(name))->ToElement();
        }
        element->Clear();
        element->LinkEndChild(new TiXmlText(text.c_str()));
    }
    if (!saveStartup(document, path)) return false;
    // The conditional chooses which member receives the text.
    if (name != nullptr) (type == 1 ? timeDelete : timeUpload) = text;
    return true;
}

std::string ServerStartupInfo::getTimeDelete() const {
    // setTimeRecord assigns these texts under this same mutex, so the copy returned is never taken
    // mid-assignment.
    std::lock_guard<std::mutex> lock(configMutex());
    return timeDelete;
}

std::string ServerStartupInfo::getTimeUpload() const {
    std::lock_guard<std::mutex> lock(configMutex());
    return timeUpload;
}

int ServerStartupInfo::getAtrmRecord() const {
    std::lock_guard<std::mutex> lock(configMutex());
    return atrm_record;
}

ServerStartupInfo::AccessFilter ServerStartupInfo::getCrossDomainAccess() const {
    // Both fields are taken in one readAccessFilters call, so they come from the same published
    // set.
    return readAccessFilters([](const AccessFilters& filters) {
        return AccessFilter{filters.crossDomainAllow, filters.crossDomainDomain};
    });
}

void ServerStartupInfo::setCrossDomainAccess(bool allow, const std::string& domain) {
    // Both fields are set in one update call, so they change together for readers.
    accessFilters.update([&](AccessFilters& filters) {
        filters.crossDomainAllow = allow;
        filters.crossDomainDomain = domain;
    });
}

ServerStartupInfo::AccessFilter ServerStartupInfo::getAccessPolicy() const {
    return readAccessFilters([](const AccessFilters& filters) { return AccessFilter{filters.allowIP, filters.domains}; });
}

void ServerStartupInfo::setAccessPolicy(bool allowIP, const std::string& domains) {
    accessFilters.update([&](AccessFilters& filters) {
        filters.allowIP = allowIP;
        filters.domains = domains;
    });
}
