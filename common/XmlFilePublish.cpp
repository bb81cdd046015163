#include "common/XmlFilePublish.h"

#include "common/AtomicFileWrite.h"
#include "common/Log.h"

#include <tinyxml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

bool loadXmlFile(TiXmlDocument& document, const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return false;
    return document.LoadFile(path.c_str());
}

bool loadXmlForChange(TiXmlDocument& document, const std::string& path, const char* rootName, const char* what) {
    if (::access(path.c_str(), F_OK) == 0) {
        if (loadXmlFile(document, path) && document.RootElement() != nullptr) return true;
        const std::string backup = path + ".bak";
        if (std::rename(path.c_str(), backup.c_str()) != 0) {
            logError("%s: cannot keep the damaged %s as %s: %s", what, path.c_str(), backup.c_str(),
                     std::strerror(errno));
            return false;
        }
        logWarn("%s: %s does not parse, kept as %s", what, path.c_str(), backup.c_str());
    }
    document = TiXmlDocument();
    document.InsertEndChild(TiXmlElement(rootName));
    return true;
}

bool saveXmlAtomically(const TiXmlDocument& document, const std::string& path, mode_t mode, const char* what) {
    TiXmlPrinter printer;
    document.Accept(&printer);
    if (writeFileAtomically(path, printer.Str(), mode)) return true;
    logError("%s: cannot write %s: %s", what, path.c_str(), std::strerror(errno));
    return false;
}
