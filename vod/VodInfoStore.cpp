// The process-wide store of VOD applications, read from rootFolder + "conf/vodinfo.xml".
#include "vod/VodInfo.h"

#include "common/ResolvedFolders.h"
#include "common/ServerUtil.h"
#include "common/SharedSettings.h"
#include "server/config/ConfigMutexes.h"
#include "server/config/SettingsFile.h"
#include "server/core/RootFolder.h"

#include <strings.h>
#include <tinyxml.h>

#include <atomic>

namespace {

// The file as last read, published whole: requests read it without a lock.
struct Catalog {
    std::vector<VodInfo> list;
    // Starts as the defaults, which stay when the file is not loaded or has no "format" element
    // with a type.
    std::vector<std::string> formats = VodInfo::defaultFormats();
};

struct Store {
    SharedSettings<Catalog> catalog;
    // Set only after the catalog is published, so a reader that sees true finds one.
    std::atomic<bool> loaded{false};  // written under configMutex
};

Store& store() {
    static Store* instance = new Store;  // never destroyed: readers may run while the process exits
    return *instance;
}

// Called with configMutex held. The new catalog is built whole and published in one step, so
// readers see the old one or the new one, never a half. A file that cannot be loaded publishes an
// empty list with the default endings, replacing what was there.
void loadLocked(Store& current) {
    Catalog read;
    TiXmlDocument document;
    const std::string path = rootFolder() + "conf/vodinfo.xml";
    if (loadSettingsFile(document, path) == SettingsFileLoad::Loaded) {
        const TiXmlElement* root = document.RootElement();
        VodInfo::readApplications(*root, &read.list);
        const TiXmlElement* format = root->FirstChildElement("format");
        if (format != nullptr && format->Attribute("type") != nullptr) {
            // The type attribute is ";"-separated, e.g. ".flv;.mp4".
            ServerUtil::split(format->Attribute("type"), ";", &read.formats);
        }
    }
    // The applications' folders, counted under the disks they really are on.
    std::vector<std::string> folders;
    for (const VodInfo& application : read.list) folders.push_back(application.datapath);
    ResolvedFolders::instance().resolve("vod", folders);
    current.catalog.publish(std::move(read));
    current.loaded.store(true);
}

// The catalog, read from the file on first use.
const SharedSettings<Catalog>& catalog() {
    Store& current = store();
    // Checked again under configMutex: of two first callers that both see false, one loads and the
    // other finds loaded set and skips. A caller already holding configMutex would block here.
    if (!current.loaded.load()) {
        std::lock_guard<std::mutex> lock(configMutex());
        if (!current.loaded.load()) loadLocked(current);
    }
    return current.catalog;
}

}  // namespace

const std::vector<std::string>& VodInfo::defaultFormats() {
    static const std::vector<std::string> formats = {".flv", ".mp4", ".asf", ".avi", ".wmv",
                                                     ".rmvb", ".mpg", ".ifox", ".mkv"};
    return formats;
}

// Reads the file again even when it is already loaded.
void VodInfo::load() {
    std::lock_guard<std::mutex> lock(configMutex());
    loadLocked(store());
}

std::vector<VodInfo> VodInfo::getVodInfos() {
    return catalog().read([](const Catalog& current) { return current.list; });
}

std::vector<std::string> VodInfo::getSupportedFormats() {
    return catalog().read([](const Catalog& current) { return current.formats; });
}

bool VodInfo::supportsEnding(std::string_view ending) {
    return catalog().read([ending](const Catalog& current) {
        for (const std::string& format : current.formats) {
            // Equal length plus a case-insensitive compare makes this an exact match that ignores
            // case: ".MP4" matches ".mp4", but ".mp" does not.
            if (format.size() == ending.size() && strncasecmp(format.data(), ending.data(), ending.size()) == 0) return true;
        }
        return false;
    });
}

bool VodInfo::findByName(const std::string& appName, VodInfo& out) {
    return catalog().read([&](const Catalog& current) {
        // Exact, case-sensitive comparison; `out` is left untouched when no name matches.
        for (const VodInfo& record : current.list) {
            if (record.appname != appName) continue;
            out = record;
            return true;
        }
        return false;
    });
}

void VodInfo::forEachApplication(const std::function<void(const VodInfo&)>& each) {
    catalog().read([&each](const Catalog& current) {
        for (const VodInfo& record : current.list) each(record);
    });
}
