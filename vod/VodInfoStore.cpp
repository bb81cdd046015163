// The process-wide store of VOD applications, read from rootFolder + "conf/vodinfo.xml".
#include "vod/VodInfo.h"

#include "common/ServerUtil.h"
#include "server/config/ConfigMutexes.h"
#include "server/config/SettingsFile.h"
#include "server/core/RootFolder.h"

#include <tinyxml.h>

namespace {

// Guarded by configMutex.
struct Store {
    std::vector<VodInfo> list;
    std::vector<std::string> formats = VodInfo::defaultFormats();
    bool loaded = false;
};

Store& store() {
    static Store* instance = new Store;  // never destroyed: readers may run while the process exits
    return *instance;
}

void loadLocked(Store& current) {
    current.loaded = false;
    current.list.clear();
    current.formats = VodInfo::defaultFormats();
    TiXmlDocument document;
    const std::string path = rootFolder() + "conf/vodinfo.xml";
    if (loadSettingsFile(document, path) == SettingsFileLoad::Loaded) {
        const TiXmlElement* root = document.RootElement();
        VodInfo::readApplications(*root, &current.list);
        const TiXmlElement* format = root->FirstChildElement("format");
        if (format != nullptr && format->Attribute("type") != nullptr) {
            ServerUtil::split(format->Attribute("type"), ";", &current.formats);
        }
    }
    current.loaded = true;
}

}  // namespace

const std::vector<std::string>& VodInfo::defaultFormats() {
    static const std::vector<std::string> formats = {".flv", ".mp4", ".asf", ".avi", ".wmv",
                                                     ".rmvb", ".mpg", ".ifox", ".mkv"};
    return formats;
}

void VodInfo::load() {
    std::lock_guard<std::mutex> lock(configMutex());
    loadLocked(store());
}

std::vector<VodInfo> VodInfo::getVodInfos() {
    std::lock_guard<std::mutex> lock(configMutex());
    if (!store().loaded) loadLocked(store());
    return store().list;
}

std::vector<std::string> VodInfo::getSupportedFormats() {
    std::lock_guard<std::mutex> lock(configMutex());
    if (!store().loaded) loadLocked(store());
    return store().formats;
}

bool VodInfo::findByName(const std::string& appName, VodInfo& out) {
    for (const VodInfo& record : getVodInfos()) {
        if (record.appname != appName) continue;
        out = record;
        return true;
    }
    return false;
}
