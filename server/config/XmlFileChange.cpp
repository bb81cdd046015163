#include "server/config/XmlFileChange.h"

#include "server/config/ConfigMutexes.h"

#include <tinyxml.h>

void changeConfigFile(const std::string& path, const char* rootName, const char* what,
                      const std::function<void(TiXmlElement& root)>& change) {
    std::lock_guard<std::mutex> lock(configMutex());
    TiXmlDocument document;
    if (!loadXmlForChange(document, path, rootName, what)) return;
    change(*document.RootElement());
    (void)saveXmlAtomically(document, path, 0644, what);
}
