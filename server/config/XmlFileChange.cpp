/*
 * Loading, the caller's edit and the atomic save of one configuration file all happen under a
 * single hold of configMutex, so no other rewrite can run between the read and the save.
 */
#include "server/config/XmlFileChange.h"

#include "server/config/ConfigMutexes.h"
#include "server/config/SettingsFile.h"

#include <tinyxml.h>

bool changeConfigFile(const std::string& path, const char* rootName, const char* what,
                      const std::function<bool(TiXmlElement& root)>& change) {
    std::lock_guard<std::mutex> lock(configMutex());
    TiXmlDocument document;
    if (!loadSettingsForRewrite(document, path, rootName, what)) return false;
    if (!change(*document.RootElement())) return false;
    return saveXmlAtomically(document, path, 0644, what);
}
