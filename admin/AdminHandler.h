#pragma once

#include <string>

// The administration commands of the media server. Stateless: the command line, and later the admin
// port and the HTTP APIs, each make one where they need it. Every operation runs on its caller's thread.
//
// The MP4 operations print their progress and results on standard output (not to the log), since the
// command line is one of their callers.
class AdminHandler {
public:
    // Whether the MP4 file can be streamed as it is; prints the result's JSON text and returns its code
    // (Mp4CheckResult).
    int CheckMp4File(const std::string& path);
    // Rewrites the MP4 file with its media data last. The old file is replaced only once the new one is
    // complete: it is kept as path + ".bak" (never replacing an existing backup) while the new file
    // takes its name, and the backup is deleted at the end. True when the rewritten file has replaced
    // the old one; otherwise both are as they were.
    bool RepairMp4File(const std::string& path);
};
