#pragma once

#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"

#include <memory>
#include <string>

namespace testsupport {

// Debian's nginx with its RTMP module (libnginx-mod-rtmp) in a folder of its own, one process (so that
// SIGSTOP freezes it), serving the application "live" on a free port. Started by the constructor,
// killed with the object.
class NginxRtmp {
public:
    // `application`: the body of the "live" application block, such as "live on;" or
    // "live on; pull rtmp://127.0.0.1:1935/live/stream;".
    explicit NginxRtmp(const std::string& application = "live on;");
    void start();
    void stop();
    void signal(int number) { program_->signal(number); }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + path; }
    std::string errors() const { return readWholeFile(folder_.file("error.log")); }

private:
    TempFolder folder_;
    int port_;
    std::unique_ptr<SpawnedProgram> program_;
};

}  // namespace testsupport
