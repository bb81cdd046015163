#include "server/config/SettingsFile.h"

#include "common/Log.h"

#include <tinyxml.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// Loads the file; `reason` says why a broken one could not be read.
SettingsFileLoad load(TiXmlDocument& document, const std::string& path, std::string& reason) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return SettingsFileLoad::Missing;
    } else if (!S_ISREG(status.st_mode)) {
        // TinyXML sizes its buffer by seeking to the end of what it opened: for a folder that is the
        // largest offset there is, and the allocation ends the process.
        reason = "is not a regular file";
        return SettingsFileLoad::Broken;
    }
    if (document.LoadFile(path.c_str())) {
        if (document.RootElement() != nullptr) return SettingsFileLoad::Loaded;
        reason = "has no root element";
        return SettingsFileLoad::Broken;
    }
    const int error = errno;
    if (document.ErrorId() == TiXmlBase::TIXML_ERROR_OPENING_FILE) {
        reason = std::string("cannot be opened: ") + std::strerror(error);
    } else if (document.ErrorId() == TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY) {
        reason = "is empty";
    } else if (document.ErrorRow() == 0) {
        // TinyXML knows no place for an error where the text ran out.
        reason = std::string("does not parse (at its end: ") + document.ErrorDesc() + ")";
    } else {
        reason = "does not parse (line " + std::to_string(document.ErrorRow()) + ", column " +
                 std::to_string(document.ErrorCol()) + ": " + document.ErrorDesc() + ")";
    }
    return SettingsFileLoad::Broken;
}

}  // namespace

SettingsFileLoad loadSettingsFile(TiXmlDocument& document, const std::string& path) {
    std::string reason;
    const SettingsFileLoad result = load(document, path, reason);
    if (result == SettingsFileLoad::Broken) {
        logError("settings file %s %s: none of its settings are used, and the commands that rewrite it are refused "
                 "until it is mended",
                 path.c_str(), reason.c_str());
    }
    return result;
}

bool loadSettingsForRewrite(TiXmlDocument& document, const std::string& path, const char* rootName,
                            const char* what) {
    std::string reason;
    switch (load(document, path, reason)) {
        case SettingsFileLoad::Loaded:
            return true;
        case SettingsFileLoad::Missing:
            if (rootName != nullptr) {
                document = TiXmlDocument();
                document.InsertEndChild(TiXmlElement(rootName));
                return true;
            }
            reason = "is missing";
            break;
        case SettingsFileLoad::Broken:
            break;
    }
    logError("%s: settings file %s %s: the change is refused and the file is not written", what, path.c_str(),
             reason.c_str());
    return false;
}
