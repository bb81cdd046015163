/*
 * Loads the settings files through loadXmlFile and sorts the outcome into Loaded, Missing and
 * Broken, which the two loaders treat differently. loadSettingsFile logs a broken file and lets
 * the caller go on without it; loadSettingsForRewrite also refuses a missing file unless it may
 * start a new root.
 */
#include "server/config/SettingsFile.h"

#include "common/Log.h"
#include "common/XmlFilePublish.h"

#include <tinyxml.h>

namespace {

// Loads the file; `reason` says why a broken one could not be read. A file that cannot be read now and
// one that does not parse are alike here: neither is ever rewritten.
SettingsFileLoad load(TiXmlDocument& document, const std::string& path, std::string& reason) {
    XmlFileLoad loaded = loadXmlFile(document, path);
    switch (loaded.state) {
        case XmlFileState::Loaded:
            return SettingsFileLoad::Loaded;
        case XmlFileState::Missing:
            return SettingsFileLoad::Missing;
        case XmlFileState::Unreadable:
        case XmlFileState::Damaged:
            break;
    }
    // Only Unreadable and Damaged get here; their reason is moved into the caller's text for the
    // log line.
    reason = std::move(loaded.reason);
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
                // Resetting the document drops whatever the failed load left in it before the new
                // root is added.
                document = TiXmlDocument();
                document.InsertEndChild(TiXmlElement(rootName));
                return true;
            }
            // Gives the log line the same "file reason" shape as a broken file.
            reason = "is missing";
            break;
        case SettingsFileLoad::Broken:
            break;
    }
    logError("%s: settings file %s %s: the change is refused and the file is not written", what, path.c_str(),
             reason.c_str());
    return false;
}
