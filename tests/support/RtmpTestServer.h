#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ProgramUnderTest.h"
#include "tests/support/TempFolder.h"

// The built zelkhub in a program folder of its own: a copy of the binary and a conf/ folder with free
// ports (the RTMP port with the admin port above it), two live channels (live/stream with id 1,
// live/second with id 2), the channels (file-fed, always-on, play-list, ...) and VOD applications a
// test adds, the security and advertisement settings, the preset stand-by file and the other settings
// it asks for. The program is started by the constructor and stopped with the object, as stop() does: a
// leak its leak check finds then fails the test (testsupport::ProgramUnderTest).
class RtmpTestServer {
public:
    // The default security user and password.
    static constexpr const char* kUser = "enc";
    static constexpr const char* kPassword = "secret";
    // Security settings that let an IPv4 address pass as the Host of an HTTP request.
    static constexpr const char* kOpenSecurityXml =
        "<security><access-policy allowIP=\"true\" domains=\"\" /></security>";
    struct Options {
        bool loginRequired = false;
        int maxBufferSize = 5242880;  // per-session send-queue limit
        int sendBufferSize = 1048576;
        int httpBufferSize = 1048576;  // the HTTP send-queue limit
        // The whole conf/security.xml. By default an IPv4 Host passes (the shipped file refuses it), so
        // that clients can ask for http://127.0.0.1:port/.
        std::string securityXml = kOpenSecurityXml;
        // More `live` elements of conf/liveinfo.xml (ids from 3 on), such as channels that record.
        std::string extraChannels;
        // The whole conf/vodinfo.xml; none when empty.
        std::string vodInfo;
        // A file copied into the program folder as "preset.flv", the stand-by stream; none when empty.
        std::string presetFlv;
        // The whole conf/advertisement.xml; none when empty.
        std::string advertisementXml;
        // The program's TZ (a POSIX time-zone text such as "<X>-0:25"); the test's own when empty.
        std::string timeZone;
        // More variables of the program's environment ("NAME=value"), which the programs it starts inherit:
        // the shortened periods of the tests (ZELK_TEST_..._MS).
        std::vector<std::string> environment;
        // The admin port's key, and the cluster role (0 stand-alone, 1 node, 2 centre) with the centre's
        // admin address ("127.0.0.1:port") and key for a node.
        std::string key;
        int runType = 0;
        std::string clusterCenterNode;
        std::string clusterCenterNodeKey;
        // More elements of conf/startup.xml, as XML text.
        std::string extraStartup;
        // The built zelkrelay beside zelkhub, which the watchdog then starts (it looks only for the copy
        // in this folder, so other servers' programs do not stand in for it).
        bool withTransferProgram = false;
        // The built zelkarchive beside zelkhub, likewise.
        bool withRecordingManager = false;
        // The security user and password of conf/startup.xml (encoder logins and the admin API).
        std::string securityUser = kUser;
        std::string securityPassword = kPassword;
        // The program runs in its own folder instead of the test's working folder, which other servers
        // share (for what the server does relative to its working folder).
        bool runInItsFolder = false;
        // The command line of a program that runs zelkhub in its own process, with limits of its own
        // (such as {"prlimit", "--nofile=100:100"} or {"taskset", "-c", "0,1"}); the program's path follows.
        std::vector<std::string> launcher;
        // The log from DEBUG on, which most tests follow the server by. A test that times the server's
        // answers keeps the shipped level (INFO): a DEBUG line per request is queued under the log's lock,
        // which every loop then takes, and on a crowded machine a loop that holds it while the scheduler
        // lets it wait keeps all the others waiting too.
        bool debugLog = true;
    };

    // The options of a cluster centre (runType 2, key "centre-key").
    static Options clusterCentre();
    // The options of a cluster node of this server as its centre (runType 1, key "node-key", registering
    // at this server's admin port with the centre's key).
    Options clusterNode() const;

    explicit RtmpTestServer(const Options& options);
    // Waits until the RTMP port is open.
    bool started();
    // Waits until the HTTP port (opened after the RTMP port) is open too.
    bool httpStarted();
    int port() const { return port_; }
    // The admin port: port() + 1, free when the server was made.
    int adminPort() const { return port_ + 1; }
    int httpPort() const { return httpPort_; }
    int rtspPort() const { return rtspPort_; }
    // "rtsp://127.0.0.1:<rtsp port>/" followed by the path.
    std::string rtspUrl(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(rtspPort_) + "/" + path; }
    // "http://127.0.0.1:<http port>" followed by the target.
    std::string httpUrl(const std::string& target) const;
    // The folder the program runs in, ending with '/'.
    const std::string& folder() const { return folder_.path(); }
    std::string url(const std::string& path) const;
    std::string file(const std::string& name) const { return folder_.file(name); }
    std::string log() const;
    bool waitForLog(const std::string& text, int timeoutMs);
    bool running() { return program_ && program_->running(); }
    // The program's process id, -1 when it does not run.
    int pid() const { return program_ ? program_->pid() : -1; }
    // Kills the program with the signal and waits for its end.
    void kill(int signalNumber);
    // Stops the program with SIGTERM, as an operator does, and waits for its end: its exit status, or -1
    // when it had to be killed.
    int stop();
    // Sends the signal and returns.
    void signal(int signalNumber);
    // Waits for the program's end: its exit status (128 + the signal that ended it), or -1 when it still
    // ran after timeoutMs (it is then killed).
    int wait(int timeoutMs);
    // Starts the program again in the same folder (after kill).
    void restart();

private:
    testsupport::TempFolder folder_;
    std::vector<std::string> environment_;
    std::string workingFolder_;  // empty: the test's own
    std::vector<std::string> launcher_;
    int port_ = 0;
    int httpPort_ = 0;
    int rtspPort_ = 0;
    std::unique_ptr<testsupport::ProgramUnderTest> program_;
};
