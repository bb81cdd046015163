#pragma once

#include "common/XmlFilePublish.h"

#include <json/value.h>

#include <optional>
#include <string>

// What zelkrelay reads at start-up: a subset of the media server's conf/startup.xml, and, when started
// by hand, its own conf/zelkrelay.xml naming the server to register with.

// The part of conf/startup.xml the transfer program uses. Read-only once loaded.
struct RelayStartupSettings {
    bool hasPort = false;
    int port = 0;                 // the server's RTMP port; its admin port is port + 1
    bool thumbnailsEnabled = false;
    // One object per configured picture: "url" "" , "outFile" the image type, "width", "height".
    Json::Value thumbnailTemplates = Json::Value(Json::arrayValue);
};

// Reads conf/startup.xml (the document's first element is the root, whatever its name); nullopt, with an
// ERROR line naming the file and why, when the file cannot be loaded or holds no element.
std::optional<RelayStartupSettings> loadRelayStartupSettings(const std::string& path);

// conf/zelkrelay.xml: the server to register with when zelkrelay is started by hand.
struct TransferSettings {
    std::string serverIp;
    std::optional<int> serverPort;
    std::string key;  // read only when serverIp is not "127.0.0.1": towards loopback no key is sent

    // Loaded when the values were read; otherwise nothing is set: Missing, Damaged (it does not parse or
    // has no element) or Unreadable (it cannot be opened or read now; one ERROR line says why).
    [[nodiscard]] XmlFileState load(const std::string& path);
};

// The media server's admin port that zelkrelay registers with, and the key sent there.
struct ServerAddress {
    std::string host;  // dotted IPv4 text, never looked up
    int port = 0;
    std::string key;
};

// The server of this run: watchdog mode (exactly one argument besides the program) registers at
// 127.0.0.1 on startup.xml's port + 1 without a key; any other command line reads conf/zelkrelay.xml
// at `transferSettingsPath`. Without that file (or without a root element) the server is 127.0.0.1 at
// port + 1 as in watchdog mode, logged; a file without serverPort means port + 1 too. Nullopt when the
// file is there but cannot be read now: the server it names is not known, and no other is taken for it.
std::optional<ServerAddress> chooseServerAddress(int argc, const RelayStartupSettings& startup,
                                                 const std::string& transferSettingsPath);
