#pragma once

#include <optional>
#include <string>

// The settings that the recording manager takes from the media server's conf/startup.xml.
struct ArchiveSettings {
    std::string rootFolder;  // the program folder, ending with '/'
    int adminPort = 0;       // `port` + 1: the server's admin port on 127.0.0.1
    bool shareData = false;  // `share_data` is "true" in any case: the service reads the files itself
    std::string webServiceUrl;  // `webservice_url` when its `enable` is exactly "true"; "" otherwise
};

// Reads rootFolder + "conf/startup.xml"; nullopt, with one log line (naming why the file could not be
// read, when it could not), when the file does not load or has no `port` holding a port number.
std::optional<ArchiveSettings> loadArchiveSettings(const std::string& rootFolder);
