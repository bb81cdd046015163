#pragma once

#include "streams/PlayServices.h"
#include "tests/support/TempFolder.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

// Media "files" for the streams that play files (file-fed, replacement, play-list, advert): each name is
// an empty file in a temporary folder (the streams check that it exists) whose messages the installed
// VOD source gives from a script; a source counts as a file its play item's client holds, as a reader's
// does (ClientFileCharge). Installs itself into the play services for its lifetime.
class ScriptedFiles {
public:
    // One message of a script: 'K' video key frame, 'I' inter frame, 'A' audio, 'D' data (onMetaData).
    struct Frame {
        char kind;
        int timestamp;
    };

    ScriptedFiles();
    ~ScriptedFiles();
    ScriptedFiles(const ScriptedFiles&) = delete;
    ScriptedFiles& operator=(const ScriptedFiles&) = delete;

    // Creates the file `name` with that script; its full path.
    std::string add(const std::string& name, std::vector<Frame> frames);
    std::string path(const std::string& name) const { return folder_.file(name); }
    // How often a file was opened for reading.
    int opened(const std::string& name);

    // A key frame every `keyEveryMs`, inter frames every `frameMs`, audio halfway between them.
    static std::vector<Frame> clip(int durationMs, int frameMs = 100, int keyEveryMs = 1000);

private:
    testsupport::TempFolder folder_;
    PlayServices previous_;
    std::mutex mutex_;
    std::map<std::string, std::vector<Frame>> scripts_;  // by full path
    std::map<std::string, int> opened_;
};
