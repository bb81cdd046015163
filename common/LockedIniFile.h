#pragma once

#include "common/IniFile.h"

#include <string>

// An INI file that several threads and processes change (the split list "<name>.ini" of a VOD file, which
// HTTP delivery, the administration and the transfer program all write), loaded and saved while an
// exclusive flock on "<path>.lock" is held. The lock file is never deleted (a deleted lock file would let
// two holders lock two different files) and nothing is written to it. Every object opens its own
// descriptor, so a second thread of the same process waits as another process does.
//
// The constructor waits for the lock and loads the file (a missing file reads as empty; its name is kept
// for the save); the destructor releases the lock. A lock file that cannot be opened is logged and the
// file is used without it. One thread uses an object; hold it only for the reading and writing, never
// across a wait for another program.
class LockedIniFile {
public:
    explicit LockedIniFile(const std::string& path);
    ~LockedIniFile();
    LockedIniFile(const LockedIniFile&) = delete;
    LockedIniFile& operator=(const LockedIniFile&) = delete;

    // The value of the key, "" when there is none.
    std::string value(const char* section, const std::string& key) const;
    // Saves the file; false (logged) when it cannot be written.
    [[nodiscard]] bool save();

    IniFile ini;

private:
    std::string path_;
    int fd_ = -1;
};
