#pragma once

#include <memory>
#include <string>

#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"

// The built zelkhub in a program folder of its own: a copy of the binary and a conf/ folder with free
// ports, two live channels (live/stream with id 1, live/second with id 2) and the settings a test asks
// for. The program is started by the constructor and killed with the object.
class RtmpTestServer {
public:
    struct Options {
        bool loginRequired = false;
        int maxBufferSize = 5242880;  // per-session send-queue limit
        int sendBufferSize = 1048576;
    };
    static constexpr const char* kUser = "enc";
    static constexpr const char* kPassword = "secret";

    explicit RtmpTestServer(const Options& options);
    // Waits until the RTMP port is open.
    bool started();
    int port() const { return port_; }
    std::string url(const std::string& path) const;
    std::string file(const std::string& name) const { return folder_.file(name); }
    std::string log() const;
    bool waitForLog(const std::string& text, int timeoutMs);
    bool running() { return program_ && program_->running(); }

private:
    testsupport::TempFolder folder_;
    int port_ = 0;
    std::unique_ptr<testsupport::SpawnedProgram> program_;
};
